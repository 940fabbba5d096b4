/*
 * Sorts the command line into serving, a password reset or usage by argument count and exact
 * option text, and builds the text shown for usage.
 */
#include "core/daemon_arguments.h"

#include <string>

namespace {

constexpr const char* kResetOption = "--reset-admin-password";

}  // namespace

DaemonArguments g_ReadDaemonArguments(int argc, const char* const* argv) {
    DaemonArguments arguments;
    if (argc <= 1) {
        arguments.action = DaemonArguments::Action::Serve;
    } else if (std::string(argv[1]) != kResetOption) {
        // The action keeps its default, Usage, in each branch that sets only the value.
        arguments.value = "unknown argument: " + std::string(argv[1]);
    } else if (argc == 2) {
        arguments.value = std::string(kResetOption) + " needs the administrator's name";
    } else if (argc == 3) {
        arguments.action = DaemonArguments::Action::ResetAdminPassword;
        arguments.value = argv[2];
    } else {
        // With "--reset-admin-password bob x" argc is 4 and x is named; arguments after it go
        // unmentioned.
        arguments.value = "unknown argument: " + std::string(argv[3]);
    }
    return arguments;
}

CStdStr g_DaemonUsage(const DaemonArguments& arguments) {
    CStdStr text;
    // An empty value leaves out the complaint, so the text starts at the accepted forms.
    if (!arguments.value.empty()) {
        text = "tulfserver: " + arguments.value + "\n";
    }
    text +=
        "usage: tulfserver\n"
        "       tulfserver --reset-admin-password NAME\n"
        "Without arguments, started in its installation directory, the server runs there as a\n"
        "daemon. --reset-admin-password gives the administrator NAME a new random password and\n"
        "prints it (an unknown NAME becomes a new full administrator); it refuses while the\n"
        "server runs.\n";
    return text;
}
