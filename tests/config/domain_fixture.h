#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem.hpp>

#include "core/domain_names.h"
#include "core/io_service.h"

// A fresh installation directory as the working directory, a set of loaded domain names, and the
// process I/O service running on a thread of its own, as the worker threads run it in the daemon.
// A test releases every per-domain object it made; TearDown then waits until the service has run
// out of work, which fails when an object left a wait armed.
class DomainInstallTest : public ::testing::Test, public IDomainNames {
protected:
    static constexpr const char* kDomain = "example";

    void SetUp() override {
        namespace fs = boost::filesystem;
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-domain-%%%%-%%%%-%%%%");
        fs::create_directories(dir_ / "Data");
        fs::current_path(dir_);
        loaded_ = {kDomain};
        g_SetDomainNames(this);
        g_io_service().restart();
        work_.emplace(g_io_service().get_executor());
        finished_ = false;
        runner_ = std::thread([this] {
            g_io_service().run();
            finished_ = true;
        });
    }

    void TearDown() override {
        work_.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(finished_) << "a timer was still armed after every object was released";
        if (!finished_) {
            g_io_service().stop();
        }
        runner_.join();
        g_SetDomainNames(nullptr);
        boost::filesystem::current_path(previous_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    std::vector<CStdStr> LoadedDomainNames() const override {
        return std::vector<CStdStr>(loaded_.begin(), loaded_.end());
    }

    std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }
    std::string SettingsPath() const {
        return Path(std::string("Data/") + kDomain + "/settings.xml");
    }
    std::string LogDir() const { return Path(std::string("Log/Domains/") + kDomain); }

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

    // Polls until the condition holds or the time is up.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::set<CStdStr> loaded_;
    boost::filesystem::path previous_;
    boost::filesystem::path dir_;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<bool> finished_{false};
    std::thread runner_;
};
