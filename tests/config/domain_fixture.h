#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/domain_names.h"
#include "core/io_service.h"
#include "support/installation_dir.h"

// A fresh installation directory as the working directory, a set of loaded domain names, and the
// process I/O service running on a thread of its own, as the worker threads run it in the daemon.
// A test releases every per-domain object it made; TearDown then waits until the service has run
// out of work, which fails when an object left a wait armed.
class DomainInstallTest : public ::testing::Test, public IDomainNames, protected InstallationFiles {
protected:
    static constexpr const char* kDomain = "example";

    void SetUp() override {
        dir_ = installation_.Enter("tulf-domain", {"Data"});
        loaded_ = {kDomain};
        g_SetDomainNames(this);
        io_thread_.Start(g_io_service());
    }

    void TearDown() override {
        EXPECT_TRUE(io_thread_.FinishWhenIdle())
            << "a timer was still armed after every object was released";
        g_SetDomainNames(nullptr);
        installation_.Leave();
    }

    std::vector<CStdStr> LoadedDomainNames() const override {
        return std::vector<CStdStr>(loaded_.begin(), loaded_.end());
    }

    std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }
    std::string SettingsPath() const {
        return Path(std::string("Data/") + kDomain + "/settings.xml");
    }
    std::string LogDir() const { return Path(std::string("Log/Domains/") + kDomain); }

    std::set<CStdStr> loaded_;
    TemporaryInstallation installation_;
    boost::filesystem::path dir_;

private:
    IoServiceThread io_thread_;
};
