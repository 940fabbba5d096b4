#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

// The loopback SMTP server of tests/e2e/smtp_server.py: STARTTLS required, AUTH LOGIN as
// mailer/secret only over TLS, a self-signed certificate for localhost, each mail kept in its
// directory. Stopped on destruction.
class PythonSmtpServer {
public:
    explicit PythonSmtpServer(std::vector<std::string> options = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("smtp_record_" + std::to_string(::getpid()) + "_" + std::to_string(++ms_count));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"/usr/bin/python3", ScriptPath(),    "--dir",
                                         dir_.string(),      "--max-seconds", "120"};
        args.insert(args.end(), options.begin(), options.end());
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
        port_ = ReadPort(output[0]);
        ::close(output[0]);
    }
    ~PythonSmtpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PythonSmtpServer(const PythonSmtpServer&) = delete;
    PythonSmtpServer& operator=(const PythonSmtpServer&) = delete;

    // 0 when the server did not start.
    int port() const { return port_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    // The summary of the n-th mail as key and value.
    std::map<std::string, std::string> summary(int number) const {
        std::map<std::string, std::string> values;
        std::ifstream in(file("msg" + std::to_string(number) + ".txt"));
        for (std::string line; std::getline(in, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return values;
    }

private:
    static std::string ScriptPath() {
        const char* source = std::getenv("TULF_TEST_SOURCE");
        if (source != nullptr) {
            return std::string(source) + "/tests/e2e/smtp_server.py";
        }
        return (std::filesystem::path(__FILE__).parent_path().parent_path() / "e2e" /
                "smtp_server.py")
            .string();
    }

    static int ReadPort(int fd) {
        std::string text;
        char buffer[256];
        while (text.find('\n') == std::string::npos) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1) {
                return 0;
            }
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                return 0;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text.rfind("PORT ", 0) == 0 ? std::atoi(text.c_str() + 5) : 0;
    }

    static inline int ms_count = 0;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};
