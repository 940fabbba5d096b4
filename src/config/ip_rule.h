#pragma once

#include <vector>

#include "core/std_string.h"

// One rule of an address list. Ip is a pattern as g_CheckIpMask reads it; Refuse false makes the
// rule an allow rule.
struct CBlockedIp {
    CStdStr Ip;
    CStdStr Comment;
    bool Refuse = true;
};

// One entry of a domain's white list.
struct CWhitelistIp {
    CStdStr Ip;
    CStdStr Comment;
};

// Applies a list of rules to a client address: the first rule that matches decides; when none
// matches, the client is refused if the list holds an allow rule and admitted otherwise.
bool g_IsIpAdmitted(const std::vector<CBlockedIp>& rules, const CStdStr& address);

// The same for two lists walked as one, the first in front of the second (the domain's block list
// before the server-wide one).
bool g_IsIpAdmitted(const std::vector<CBlockedIp>& first, const std::vector<CBlockedIp>& second,
                    const CStdStr& address);

// The server's own addresses, 127.0.0.1 and ::1. The administration site and administrators'
// sign-ins let them in whatever their address rules say, so no rule locks the site out for good.
bool g_IsLoopbackAddress(const CStdStr& address);
// The server's own addresses that the rules alone would refuse, 127.0.0.1 before ::1.
std::vector<CStdStr> g_LoopbackRefusedBy(const std::vector<CBlockedIp>& rules);

// True when the address matches an entry of the white list.
bool g_IsIpWhitelisted(const std::vector<CWhitelistIp>& entries, const CStdStr& address);
