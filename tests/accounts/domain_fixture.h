#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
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
        namespace fs = boost::filesystem;
        previous_dir_ = fs::current_path();
        install_dir_ = fs::temp_directory_path() / fs::unique_path("tulf-accounts-%%%%-%%%%-%%%%");
        fs::create_directories(install_dir_ / "Data");
        fs::current_path(install_dir_);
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
        boost::filesystem::current_path(previous_dir_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(install_dir_, ignored);
    }

    void SetUp() override {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(DomainPath("users"), ignored);
        boost::filesystem::remove_all(DomainPath("groups"), ignored);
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

    static void SetOption(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(index, std::move(value));
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static inline boost::filesystem::path previous_dir_;
    static inline boost::filesystem::path install_dir_;
    static inline LoadedDomains domains_;
};
