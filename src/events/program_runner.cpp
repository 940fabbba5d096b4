#include "events/program_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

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

std::vector<std::string> g_ProgramArguments(
    const CStdStr& program, const CStdStr& parameters,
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

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

bool g_RunProgram(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // Listening and client sockets, database and log files stay with the server.
    SpawnActions spawn;
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    pid_t child = 0;
    const int code = posix_spawnp(&child, argv[0], &spawn.actions, nullptr, argv.data(), environ);
    if (code != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // posix_spawnp reports a program that cannot be executed as exit status 127.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}
