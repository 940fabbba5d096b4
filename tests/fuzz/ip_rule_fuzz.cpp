// The address rule grammar: the input is "<pattern>\n<address>"; the rule is tried against that
// address and a few fixed ones of both families, alone and in lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/ip_rule.h"
#include "core/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const CStdStr pattern = text.substr(0, cut);
    const CStdStr address = cut == std::string::npos ? CStdStr() : CStdStr(text.substr(cut + 1));
    const CStdStr addresses[] = {address,           pattern, "127.0.0.1",        "10.1.2.3",
                                 "255.255.255.255", "::1",   "::ffff:192.0.2.7", "2001:db8::ff"};
    const std::vector<CBlockedIp> refuse = {{pattern, "", true}};
    const std::vector<CBlockedIp> allow = {{pattern, "", false}};
    const std::vector<CWhitelistIp> white = {{pattern, ""}};
    for (const CStdStr& candidate : addresses) {
        g_CheckIpMask(pattern, true, candidate);
        g_IsIpInRange(candidate, pattern);
        g_IsIpAdmitted(refuse, candidate);
        g_IsIpAdmitted(allow, refuse, candidate);
        g_IsIpWhitelisted(white, candidate);
        g_IPIsLAN(candidate);
        g_IsIPInSameSubNet(candidate, pattern);
    }
    return 0;
}
