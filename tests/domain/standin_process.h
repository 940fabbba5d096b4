/*
 * Runs a Python helper process for a test and keeps what it reported at startup. The constructor
 * creates the directory first, because the log path and the options refer to it, then starts the
 * script and sorts its output into a map. The accessors read that map, while the log is read from
 * disk on each call.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_process.h"

// One of the Python stand-ins of tests/e2e for the platform services (relay gateway, public
// address service), run on loopback. It prints "KEY value" lines and then "READY"; the values
// are kept. A directory of its own holds its files and its log. Stopped on destruction.
class StandinProcess {
public:
    StandinProcess(const std::string& script, std::vector<std::string> options) {
        // The process id separates test programs running at once, the counter separates instances
        // within one program.
        dir_ = std::filesystem::temp_directory_path() /
               ("tulf_standin_" + std::to_string(::getpid()) + "_" + std::to_string(++ms_count));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"--log", LogPath(), "--max-seconds", "300"};
        args.insert(args.end(), options.begin(), options.end());
        // Only an argument that is exactly "{dir}" is replaced; "{dir}/x" passes through
        // unchanged.
        for (std::string& arg : args) {
            if (arg == "{dir}") {
                arg = dir_.string();
            }
        }
        process_ = std::make_unique<PythonProcess>(script, args, "READY\n");
        std::istringstream lines(process_->output());
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first blank, so "KEY a b" stores "a b". "READY" has no blank and is
            // skipped.
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                values_[line.substr(0, blank)] = line.substr(blank + 1);
            }
        }
        ready_ = !process_->output().empty();
    }
    ~StandinProcess() {
        // The process ends before its directory goes, since its log lies there.
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    bool ready() const { return ready_; }
    // An unknown key gives an empty string, which port() turns into 0.
    std::string value(const std::string& key) const {
        const auto found = values_.find(key);
        return found == values_.end() ? std::string() : found->second;
    }
    int port() const { return std::atoi(value("PORT").c_str()); }
    std::string dir() const { return dir_.string(); }
    void Signal(int number) const { process_->Signal(number); }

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

    static inline int ms_count = 0;
    std::filesystem::path dir_;
    std::unique_ptr<PythonProcess> process_;
    bool ready_ = false;
    std::map<std::string, std::string> values_;
};
