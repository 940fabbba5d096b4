/*
 * Starts a Python helper script for a test and keeps what it printed on standard output. The
 * constructor blocks until the marker arrives, the output ends or the time runs out, and it
 * reports no error: a caller learns of a failure from an empty output(). The pipe is closed once
 * the constructor returns, so the script can't print more to it, while the process may run on
 * until the destructor.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// A Python helper script of tests/e2e run with Debian's interpreter. Its standard output is read
// until the marker appears (at most 30 s); the process is stopped and reaped on destruction.
class PythonProcess {
public:
    PythonProcess(const std::string& script, std::vector<std::string> options,
                  const std::string& marker) {
        std::vector<std::string> args = {"/usr/bin/python3", ScriptPath(script)};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers refer into args, which must not change from here on.
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int output[2];
        if (::pipe(output) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // The parent has closed its own write end by now, so a script that exits without printing
        // the marker brings end of file instead of a 30 s wait.
        ReadUntil(output[0], marker);
        ::close(output[0]);
    }
    ~PythonProcess() {
        // The check matters: kill with a pid of -1 would signal every process this one may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PythonProcess(const PythonProcess&) = delete;
    PythonProcess& operator=(const PythonProcess&) = delete;

    // What the script printed up to the marker; empty when the marker never came.
    const std::string& output() const { return output_; }
    void Signal(int number) const {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

private:
    static std::string ScriptPath(const std::string& script) {
        const char* source = std::getenv("TULF_TEST_SOURCE");
        if (source != nullptr) {
            return std::string(source) + "/tests/e2e/" + script;
        }
        return (std::filesystem::path(__FILE__).parent_path().parent_path() / "e2e" / script)
            .string();
    }

    // The deadline is fixed once: after 12 s of output, poll waits at most 18 s more. Searching
    // the whole text finds a marker split between two reads. output_ is set only when the marker
    // was found.
    void ReadUntil(int fd, const std::string& marker) {
        std::string text;
        char buffer[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return;
            }
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                return;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        output_ = text;
    }

    pid_t pid_ = -1;
    std::string output_;
};
