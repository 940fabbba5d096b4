#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/domain_log.h"
#include "config/option_manager.h"
#include "core/domain_names.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "support/installation_dir.h"

// One installation directory as the working directory for a whole suite, with one loaded domain
// that has its option manager and domain log. Each test starts with empty users and groups
// directories and an empty screen log.
class DomainTest : public ::testing::Test {
public:
    static constexpr const char* kDomain = "testdomain";

protected:
    class LoadedDomains : public IDomainNames {
    public:
        std::vector<CStdStr> LoadedDomainNames() const override { return {kDomain}; }
    };

    static void SetUpTestSuite() {
        install_dir_ = installation_.Enter("tulf-accounts", {"Data"});
        g_SetDomainNames(&domains_);
        CMultiBase<COptionManager>::createinstance(kDomain);
        CMultiBase<CDomainLog>::createinstance(kDomain);
    }

    static void TearDownTestSuite() {
        CMultiBase<CDomainLog>::uninstance(kDomain);
        CMultiBase<COptionManager>::uninstance(kDomain);
        // Both delete themselves from a timer once their handlers are done.
        g_io_service().restart();
        g_io_service().run_for(std::chrono::milliseconds(500));
        g_SetDomainNames(nullptr);
        installation_.Leave();
    }

    void SetUp() override {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(DomainPath("users"), ignored);
        boost::filesystem::remove_all(DomainPath("groups"), ignored);
        boost::filesystem::remove(DomainPath("bookings-kept.xml"), ignored);
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        log->ClearScreenLog();
    }

    static std::string DomainPath(const std::string& relative) {
        return (install_dir_ / "Data" / kDomain / relative).string();
    }

    static std::string DomainLogText() {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        return log->GetAllLog();
    }

    // A value that did not reach the store would leave the test running on the one before.
    static void SetOption(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        EXPECT_TRUE(options->SetOption(index, std::move(value))) << "domain option " << index;
    }

    static std::string ReadFile(const std::string& path) {
        return InstallationFiles::ReadFile(path);
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        InstallationFiles::WriteFile(path, text);
    }

    static inline TemporaryInstallation installation_;
    static inline boost::filesystem::path install_dir_;
    static inline LoadedDomains domains_;
};
