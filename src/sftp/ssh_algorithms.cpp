/*
 * Picks the weak names out of comma-separated algorithm lists by fixed tables of whole names,
 * endings and beginnings, and reports them. The warning gathers the names from three server-wide
 * options into one line, then adds that same line to the log of each given domain whose log can be
 * obtained.
 */
#include "sftp/ssh_algorithms.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"

namespace {

// Matched whole, since a shorter pattern would miss or overreach: diffie-hellman-group14-sha256
// must not match, and the rijndael name does not end in -cbc.
constexpr const char* kWeakNames[] = {
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1",
    "3des-cbc",
    "blowfish-cbc",
    "cast128-cbc",
    "arcfour",
    "arcfour128",
    "arcfour256",
    "rijndael-cbc@lysator.liu.se",
};
constexpr const char* kWeakSuffixes[] = {"-cbc"};
constexpr const char* kWeakPrefixes[] = {"hmac-sha1", "hmac-md5"};

bool IsWeak(const std::string& name) {
    const auto starts = [&name](const std::string& prefix) {
        return name.compare(0, prefix.size(), prefix) == 0;
    };
    const auto ends = [&name](const std::string& suffix) {
        // The size check comes first, because for a shorter name the subtraction would wrap and
        // compare would throw.
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return std::any_of(std::begin(kWeakNames), std::end(kWeakNames),
                       [&name](const char* weak) { return name == weak; }) ||
           std::any_of(std::begin(kWeakSuffixes), std::end(kWeakSuffixes), ends) ||
           std::any_of(std::begin(kWeakPrefixes), std::end(kWeakPrefixes), starts);
}

}  // namespace

std::vector<CStdStr> g_WeakSshAlgorithms(const CStdStr& list) {
    std::vector<CStdStr> weak;
    std::istringstream names(list);
    std::string name;
    while (std::getline(names, name, ',')) {
        // A blank entry becomes empty: the first erase removes everything, and in the second npos
        // + 1 wraps to 0. An empty name matches no table entry.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (IsWeak(name)) {
            weak.emplace_back(name);
        }
    }
    return weak;
}

void g_WarnOfWeakSshAlgorithms(const std::vector<CStdStr>& domains) {
    CGlobalOptionManager* global = CSingletonBase<CGlobalOptionManager>::instance();
    std::vector<CStdStr> weak;
    for (const int option :
         {GlobalOption::SFTPKexAlgos, GlobalOption::SFTPEncAlgos, GlobalOption::SFTPMacAlgos}) {
        for (CStdStr& name : g_WeakSshAlgorithms(global->GetOptionStr(option))) {
            weak.push_back(std::move(name));
        }
    }
    // With nothing weak offered, no log is touched.
    if (weak.empty()) {
        return;
    }
    CStdStr line = "The SSH settings still offer weak algorithms:";
    for (size_t i = 0; i < weak.size(); ++i) {
        line += (i == 0 ? " " : ", ") + weak[i];
    }
    line += ". Remove them from SFTPKexAlgos, SFTPEncAlgos and SFTPMacAlgos.";
    for (const CStdStr& domain : domains) {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
        if (log.valid()) {
            log->AddLog(DOMAIN_LOG_SECURITY, line);
        }
    }
}
