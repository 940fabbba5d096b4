/*
 * Turns a configured command line into an argument vector and runs it as a child process, waiting
 * for its end. The parameters are split into words before expansion, so blanks or quotes in an
 * expanded value cannot split it further.
 */
#include "events/program_runner.h"

#include <sys/wait.h>

#include "core/child_process.h"

std::vector<std::string> g_SplitCommandWords(const CStdStr& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (const char c : text) {
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            // A quote starts a word even if nothing stands inside it, so -m "" gives two words,
            // the second empty. Quotes may also open mid-word: a"b c"d is the single word ab cd.
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> g_ProgramArguments(const CStdStr& program, const CStdStr& parameters,
                                            const std::function<CStdStr(const CStdStr&)>& expand) {
    std::vector<std::string> arguments;
    const CStdStr path = expand(program);
    if (path.empty()) {
        return arguments;
    }
    arguments.push_back(path);
    for (const std::string& word : g_SplitCommandWords(parameters)) {
        arguments.push_back(expand(CStdStr(word)));
    }
    return arguments;
}

bool g_RunProgram(const std::vector<std::string>& arguments) {
    ChildSetup setup;
    setup.search_path = true;
    const pid_t child = g_StartChild(arguments, setup);
    if (child < 0) {
        return false;
    }
    // An exit status of 1 or an end by signal still gives true, because the program did start.
    const int status = g_WaitChild(child);
    // posix_spawnp reports a program that cannot be executed as exit status 127.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}
