#pragma once

#include "core/std_string.h"

// What the daemon's command line asks for. It serves when started without arguments; the one
// option sets an administrator's password while it is stopped.
struct DaemonArguments {
    enum class Action { Serve, ResetAdminPassword, Usage };
    Action action = Action::Usage;
    // The administrator of ResetAdminPassword; the text of Usage names what was not understood.
    CStdStr value;
};

// The exit status of a command line that is not understood, as with other Unix programs.
constexpr int kUsageStatus = 2;

DaemonArguments g_ReadDaemonArguments(int argc, const char* const* argv);

// The lines printed for Usage: what was not understood, then the accepted forms.
CStdStr g_DaemonUsage(const DaemonArguments& arguments);
