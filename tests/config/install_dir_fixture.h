#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/global_option_manager.h"
#include "config/system_log.h"
#include "core/io_service.h"
#include "support/installation_dir.h"

// A fresh installation directory as the working directory, since the installation directory is
// the working directory. The process-wide managers a test created are released inside it.
class InstallDirTest : public ::testing::Test, protected InstallationFiles {
protected:
    void SetUp() override { dir_ = installation_.Enter("tulf-config", {"Data"}); }

    void TearDown() override {
        // The option stores log their failures, so the logs go last.
        CSingletonBase<CGlobalOptionManager>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        // Lets the cancelled waits of the released managers finish.
        RunIo(std::chrono::milliseconds(0));
        installation_.Leave();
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

    TemporaryInstallation installation_;
    boost::filesystem::path dir_;
};
