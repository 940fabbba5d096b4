#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/global_option_manager.h"
#include "config/system_log.h"
#include "core/io_service.h"

// A fresh installation directory as the working directory, since the installation directory is
// the working directory. The process-wide managers a test created are released inside it.
class InstallDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = boost::filesystem;
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-config-%%%%-%%%%-%%%%");
        fs::create_directories(dir_ / "Data");
        fs::current_path(dir_);
    }

    void TearDown() override {
        // The option stores log their failures, so the logs go last.
        CSingletonBase<CGlobalOptionManager>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        // Lets the cancelled waits of the released managers finish.
        RunIo(std::chrono::milliseconds(0));
        boost::filesystem::current_path(previous_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    static void RunIo(std::chrono::milliseconds duration) {
        g_io_service().restart();
        if (duration.count() == 0) {
            g_io_service().poll();
        } else {
            g_io_service().run_for(duration);
        }
    }

    std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }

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

    // Moves the file's modification time forward, so a change check sees an outside edit.
    static void TouchLater(const std::string& path, int seconds = 10) {
        boost::filesystem::last_write_time(path,
                                           boost::filesystem::last_write_time(path) + seconds);
    }

    boost::filesystem::path previous_;
    boost::filesystem::path dir_;
};
