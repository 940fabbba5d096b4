#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/python_process.h"

// The loopback SMTP server of tests/e2e/smtp_server.py: STARTTLS required, AUTH LOGIN as
// mailer/secret only over TLS, a self-signed certificate for localhost, each mail kept in its
// directory. Stopped on destruction.
class PythonSmtpServer {
public:
    explicit PythonSmtpServer(std::vector<std::string> options = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("smtp_record_" + std::to_string(::getpid()) + "_" + std::to_string(++ms_count));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"--dir", dir_.string(), "--max-seconds", "120"};
        args.insert(args.end(), options.begin(), options.end());
        process_ = std::make_unique<PythonProcess>("smtp_server.py", args, "\n");
        const std::string& text = process_->output();
        port_ = text.rfind("PORT ", 0) == 0 ? std::atoi(text.c_str() + 5) : 0;
    }
    ~PythonSmtpServer() {
        process_.reset();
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
    static inline int ms_count = 0;
    std::filesystem::path dir_;
    std::unique_ptr<PythonProcess> process_;
    int port_ = 0;
};
