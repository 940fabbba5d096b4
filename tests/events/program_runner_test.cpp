/*
 * Checks how a program and its parameter text become an argument list, and what a started program
 * inherits. The first test feeds g_ProgramArguments a table of inputs with a small expander in
 * place of the real one. The second lets a shell started by g_RunProgram report which descriptors
 * it holds, by leaving marker files in a temporary folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/program_runner.h"

TEST(ProgramArguments, WordsAreSplitBeforeExpansion) {
    struct Case {
        const char* name;
        std::string program;
        std::string parameters;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"no parameters", "/bin/prog", "", {"/bin/prog"}},
        {"blanks and tabs separate words", "/bin/prog", " a \t b ", {"/bin/prog", "a", "b"}},
        {"quotes group and are dropped",
         "/bin/prog",
         "\"one two\" 'three four'x",
         {"/bin/prog", "one two", "three fourx"}},
        {"an empty quoted word is a word", "/bin/prog", "a \"\" b", {"/bin/prog", "a", "", "b"}},
        {"a value with blanks stays one word",
         "/bin/prog",
         "--file=%V",
         {"/bin/prog", "--file=x y; z"}},
        {"a value never adds words", "/bin/prog", "%V", {"/bin/prog", "x y; z"}},
        {"no program, no command", "", "a b", {}},
    };
    // Stands in for the real expansion: the first %V in a word becomes "x y; z". The value holds
    // blanks and a semicolon, so a split made after expansion would show up as extra words.
    const auto expand = [](const CStdStr& word) {
        CStdStr text = word;
        const size_t at = text.find("%V");
        if (at != std::string::npos) {
            text.replace(at, 2, "x y; z");
        }
        return text;
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_ProgramArguments(row.program, row.parameters, expand), row.arguments);
    }
}

TEST(RunProgram, ProgramGetsOnlyStandardDescriptors) {
    char folder[] = "/tmp/run-program-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // A descriptor of this process without close-on-exec, as a library might leave one.
    const int open_file = ::open("/dev/null", O_RDONLY);
    // Three or more keeps this descriptor apart from the standard ones, which the other row
    // expects to be held.
    ASSERT_GE(open_file, 3);
    struct Case {
        const char* name;
        int descriptor;
        bool held;
    };
    const Case cases[] = {
        {"standard error", 2, true},
        {"a descriptor of the server", open_file, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string marker = std::string(folder) + "/" + std::to_string(row.descriptor);
        // $$ is the shell's own process number, so the shell looks into its own descriptor table.
        // The closing "true" makes it exit with 0 whether or not the descriptor exists; only the
        // marker tells the two apart.
        EXPECT_TRUE(g_RunProgram({"sh", "-c",
                                  "[ -e /proc/$$/fd/" + std::to_string(row.descriptor) +
                                      " ] && touch '" + marker + "'; true"}));
        EXPECT_EQ(std::filesystem::exists(marker), row.held);
    }
    ::close(open_file);
    // A program that cannot be started has to give false.
    EXPECT_FALSE(g_RunProgram({std::string(folder) + "/missing"}));
    std::filesystem::remove_all(folder);
}
