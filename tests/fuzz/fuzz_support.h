#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/domain_names.h"
#include "core/registry.h"

// The pieces every fuzz program shares. A program sets its world up once, on the first input,
// and leaves it in place until the process ends: the objects stay reachable, so the leak check
// at the end reports only what one input lost.

// A fresh temporary installation directory made the working directory, as the server serves from
// its working directory; removed when the program ends normally.
class FuzzInstallation {
public:
    explicit FuzzInstallation(std::initializer_list<const char*> folders) {
        namespace fs = boost::filesystem;
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-fuzz-%%%%-%%%%-%%%%");
        fs::create_directories(dir_);
        for (const char* folder : folders) {
            fs::create_directories(dir_ / folder);
        }
        fs::current_path(dir_);
    }
    ~FuzzInstallation() {
        boost::system::error_code ignored;
        boost::filesystem::current_path(dir_.parent_path(), ignored);
        boost::filesystem::remove_all(dir_, ignored);
    }
    FuzzInstallation(const FuzzInstallation&) = delete;
    FuzzInstallation& operator=(const FuzzInstallation&) = delete;

    const boost::filesystem::path& dir() const { return dir_; }

private:
    boost::filesystem::path dir_;
};

// One loaded domain with its option manager and domain log inside a temporary installation.
class FuzzDomain {
public:
    static constexpr const char* kName = "fuzzdomain";

    FuzzDomain() : installation_({"Data", "Data/fuzzdomain", "Data/_ADMINISTRATOR"}) {
        g_SetDomainNames(&names_);
        CGlobalOptionManager::instance();
        CMultiBase<COptionManager>::createinstance(kName);
        CMultiBase<CDomainLog>::createinstance(kName);
        // Nothing on the screen: a log line per input would only slow the run down.
        for (int category = DOMAIN_LOG_MESSAGE; category <= DOMAIN_LOG_OTHER_ERROR; ++category) {
            SetOption(DomainOption::Message_Log_Scrn_Enable + 2 * (category - 1), 0);
            SetOption(DomainOption::Message_Log_File_Enable + 2 * (category - 1), 0);
        }
        SetOption(DomainOption::Anti_Hammer_Enable, 0);
    }

    static void SetOption(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kName));
        options->SetOption(index, std::move(value));
    }

    std::string Path(const std::string& relative) const {
        return (installation_.dir() / relative).string();
    }

private:
    class Names : public IDomainNames {
    public:
        std::vector<CStdStr> LoadedDomainNames() const override { return {kName}; }
    };

    FuzzInstallation installation_;
    Names names_;
};

// Cuts the input into the reads of a connection: the first byte sets the read size (1 to 64
// bytes), so that the fuzzer also explores lines and packets split across reads.
inline std::vector<std::string> SplitIntoReads(const uint8_t* data, size_t size) {
    std::vector<std::string> reads;
    if (size == 0) {
        return reads;
    }
    const size_t step = static_cast<size_t>(data[0] % 64) + 1;
    for (size_t at = 1; at < size; at += step) {
        reads.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
    }
    return reads;
}

// The world above stays until the process ends and its registry maps go before the sanitizer's
// exit check, so that check would report the world itself. libFuzzer's own check after each
// input still finds what an input loses.
extern "C" const char* __lsan_default_options() { return "leak_check_at_exit=0"; }
