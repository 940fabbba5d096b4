/*
 * Runs a table of command lines through g_ReadDaemonArguments and compares the action and value
 * that come back. When a row expects Usage, the same result goes on to g_DaemonUsage, whose text
 * must open with the complaint and also show the reset form.
 */
#include "core/daemon_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Action = DaemonArguments::Action;

TEST(DaemonArguments, OnlyTheTwoFormsAreUnderstood) {
    struct Row {
        const char* name;
        std::vector<const char*> argv;
        Action action;
        // The administrator's name for ResetAdminPassword, the complaint without the program's
        // name for Usage, empty for Serve.
        std::string value;
    };
    const Row rows[] = {
        {"no arguments", {"tulfserver"}, Action::Serve, ""},
        {"reset",
         {"tulfserver", "--reset-admin-password", "admin"},
         Action::ResetAdminPassword,
         "admin"},
        {"help", {"tulfserver", "--help"}, Action::Usage, "unknown argument: --help"},
        {"stray word", {"tulfserver", "start"}, Action::Usage, "unknown argument: start"},
        {"reset without a name",
         {"tulfserver", "--reset-admin-password"},
         Action::Usage,
         "--reset-admin-password needs the administrator's name"},
        {"reset with an equals sign",
         {"tulfserver", "--reset-admin-password=admin"},
         Action::Usage,
         "unknown argument: --reset-admin-password=admin"},
        {"reset with two names",
         {"tulfserver", "--reset-admin-password", "a", "b"},
         Action::Usage,
         "unknown argument: b"},
        {"name before the option",
         {"tulfserver", "admin", "--reset-admin-password"},
         Action::Usage,
         "unknown argument: admin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The count includes the program name, so the first row passes 1. The vectors hold no
        // closing null pointer, so the reader has to stop at the count.
        const DaemonArguments arguments =
            g_ReadDaemonArguments(static_cast<int>(row.argv.size()), row.argv.data());
        EXPECT_EQ(arguments.action, row.action);
        EXPECT_EQ(std::string(arguments.value), row.value);
        if (row.action == Action::Usage) {
            const std::string usage = g_DaemonUsage(arguments);
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the text begins this way.
            EXPECT_EQ(usage.rfind("tulfserver: " + row.value + "\nusage: tulfserver\n", 0), 0u)
                << usage;
            EXPECT_NE(usage.find("tulfserver --reset-admin-password NAME\n"), std::string::npos);
        }
    }
}

}  // namespace
