/*
 * Settles whether a client address is let in by walking address rules in order, with g_CheckIpMask
 * judging each pattern. The one-list form passes an empty second list to the two-list form, and
 * the loopback check goes through it too, so a single walk decides admission. The white list is a
 * separate test in which one matching entry is enough.
 */
#include "config/ip_rule.h"

#include "core/ip_address.h"

namespace {

enum class Verdict { Refuse, Admit, None };

// Sets has_allow_rule but never clears it, so the caller can carry it from one list into the next.
Verdict first_match(const std::vector<CBlockedIp>& rules, const CStdStr& address,
                    bool& has_allow_rule) {
    for (const CBlockedIp& rule : rules) {
        if (!rule.Refuse) {
            has_allow_rule = true;
        }
        const int match = g_CheckIpMask(rule.Ip, rule.Refuse, address);
        if (match == 2) {
            return Verdict::Refuse;
        }
        if (match == 1) {
            return Verdict::Admit;
        }
    }
    return Verdict::None;
}

}  // namespace

bool g_IsIpAdmitted(const std::vector<CBlockedIp>& rules, const CStdStr& address) {
    static const std::vector<CBlockedIp> none;
    return g_IsIpAdmitted(rules, none, address);
}

bool g_IsIpAdmitted(const std::vector<CBlockedIp>& first, const std::vector<CBlockedIp>& second,
                    const CStdStr& address) {
    bool has_allow_rule = false;
    for (const auto* rules : {&first, &second}) {
        const Verdict verdict = first_match(*rules, address, has_allow_rule);
        if (verdict != Verdict::None) {
            return verdict == Verdict::Admit;
        }
    }
    // An allow rule in either list turns the default to refusal: one unmatched allow rule in
    // second refuses the address even if first holds only block rules, while two empty lists admit
    // it.
    return !has_allow_rule;
}

namespace {

const char* const kLoopbackAddresses[] = {"127.0.0.1", "::1"};

}  // namespace

bool g_IsLoopbackAddress(const CStdStr& address) {
    for (const char* loopback : kLoopbackAddresses) {
        if (address == loopback) {
            return true;
        }
    }
    return false;
}

std::vector<CStdStr> g_LoopbackRefusedBy(const std::vector<CBlockedIp>& rules) {
    std::vector<CStdStr> refused;
    for (const char* loopback : kLoopbackAddresses) {
        if (!g_IsIpAdmitted(rules, loopback)) {
            refused.emplace_back(loopback);
        }
    }
    return refused;
}

bool g_IsIpWhitelisted(const std::vector<CWhitelistIp>& entries, const CStdStr& address) {
    for (const CWhitelistIp& entry : entries) {
        if (g_CheckIpMask(entry.Ip, false, address) != 0) {
            return true;
        }
    }
    return false;
}
