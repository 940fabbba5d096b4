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
        {"quotes group and are dropped", "/bin/prog", "\"one two\" 'three four'x",
         {"/bin/prog", "one two", "three fourx"}},
        {"an empty quoted word is a word", "/bin/prog", "a \"\" b", {"/bin/prog", "a", "", "b"}},
        {"a value with blanks stays one word", "/bin/prog", "--file=%V",
         {"/bin/prog", "--file=x y; z"}},
        {"a value never adds words", "/bin/prog", "%V", {"/bin/prog", "x y; z"}},
        {"no program, no command", "", "a b", {}},
    };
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
