#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

// A fresh temporary installation directory made the working directory, since the server serves
// from its working directory. Leave() goes back and removes it.
class TemporaryInstallation {
public:
    // Creates "<tag>-<random>" in the temporary directory with the given folders inside it.
    const boost::filesystem::path& Enter(const std::string& tag,
                                         std::initializer_list<const char*> folders) {
        namespace fs = boost::filesystem;
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path(tag + "-%%%%-%%%%-%%%%");
        fs::create_directories(dir_);
        for (const char* folder : folders) {
            fs::create_directories(dir_ / folder);
        }
        fs::current_path(dir_);
        return dir_;
    }

    void Leave() {
        boost::filesystem::current_path(previous_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    const boost::filesystem::path& dir() const { return dir_; }

private:
    boost::filesystem::path previous_;
    boost::filesystem::path dir_;
};

// File and waiting helpers of the installation fixtures.
struct InstallationFiles {
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static unsigned FileMode(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return 0;
        }
        return info.st_mode & 07777;
    }

    // Moves the file's modification time forward, so a change check sees an outside edit.
    static void TouchLater(const std::string& path, int seconds = 10) {
        boost::filesystem::last_write_time(path,
                                           boost::filesystem::last_write_time(path) + seconds);
    }

    // Polls until the condition holds or the time is up. The limit only bounds a wait for
    // something that must happen: generous, so that a busy machine slows a test down instead of
    // failing it.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// Runs an I/O service on a thread of its own, as the daemon's workers run the process service.
class IoServiceThread {
public:
    void Start(boost::asio::io_context& io) {
        io_ = &io;
        io.restart();
        work_.emplace(io.get_executor());
        finished_ = false;
        runner_ = std::thread([this] {
            io_->run();
            finished_ = true;
        });
    }

    // Lets the service run out of work and joins the thread; false when work was still pending
    // after the limit (the service is then stopped).
    bool FinishWhenIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        work_.reset();
        const bool finished =
            InstallationFiles::WaitFor([this] { return finished_.load(); }, limit);
        if (!finished) {
            io_->stop();
        }
        runner_.join();
        return finished;
    }

private:
    boost::asio::io_context* io_ = nullptr;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<bool> finished_{false};
    std::thread runner_;
};

// Runs each test inside a fresh temporary installation directory and removes it afterwards.
class InstallationDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = installation_.Enter("tulf", {"Data", "lua"}); }
    void TearDown() override { installation_.Leave(); }

    boost::filesystem::path Path(const std::string& relative) const { return dir_ / relative; }

    void WriteFile(const std::string& relative, const std::string& content) const {
        boost::filesystem::create_directories(Path(relative).parent_path());
        InstallationFiles::WriteFile(Path(relative).string(), content);
    }

    std::string ReadFile(const std::string& relative) const {
        return InstallationFiles::ReadFile(Path(relative).string());
    }

    TemporaryInstallation installation_;
    boost::filesystem::path dir_;
};
