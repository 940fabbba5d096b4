#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// One of the Python stand-ins of tests/e2e for the platform services (relay gateway, public
// address service), run on loopback. It prints "KEY value" lines and then "READY"; the values
// are kept. A directory of its own holds its files and its log. Stopped on destruction.
class StandinProcess {
public:
    StandinProcess(const std::string& script, std::vector<std::string> options) {
        dir_ = std::filesystem::temp_directory_path() /
               ("tulf_standin_" + std::to_string(::getpid()) + "_" + std::to_string(++ms_count));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"/usr/bin/python3", ScriptPath(script), "--log",
                                         LogPath(),          "--max-seconds",    "300"};
        args.insert(args.end(), options.begin(), options.end());
        for (std::string& arg : args) {
            if (arg == "{dir}") {
                arg = dir_.string();
            }
        }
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
        ReadValues(output[0]);
        ::close(output[0]);
    }
    ~StandinProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    bool ready() const { return ready_; }
    std::string value(const std::string& key) const {
        const auto found = values_.find(key);
        return found == values_.end() ? std::string() : found->second;
    }
    int port() const { return std::atoi(value("PORT").c_str()); }
    std::string dir() const { return dir_.string(); }
    void Signal(int number) const {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    std::string Log() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string LogPath() const { return (dir_ / "messages.log").string(); }

    static std::string ScriptPath(const std::string& script) {
        const char* source = std::getenv("TULF_TEST_SOURCE");
        if (source != nullptr) {
            return std::string(source) + "/tests/e2e/" + script;
        }
        return (std::filesystem::path(__FILE__).parent_path().parent_path() / "e2e" / script)
            .string();
    }

    void ReadValues(int fd) {
        std::string text;
        char buffer[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find("READY\n") == std::string::npos) {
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
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                values_[line.substr(0, blank)] = line.substr(blank + 1);
            }
        }
        ready_ = true;
    }

    static inline int ms_count = 0;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::map<std::string, std::string> values_;
};
