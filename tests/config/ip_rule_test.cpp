/*
 * Exercises IP admission with small hand-built rule lists passed to free functions, so no server
 * or files are needed. Each table row is one list with its expected answer, and the row's name is
 * traced so a failure shows which case broke. The expectations build on each other: one list
 * first, then the server's loopback addresses run against such a list, then a domain list ahead of
 * a server list. The whitelist is checked separately, since its entries carry no refuse flag.
 */
#include "config/ip_rule.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

CBlockedIp Rule(const char* ip, bool refuse) {
    CBlockedIp rule;
    rule.Ip = ip;
    rule.Refuse = refuse;
    return rule;
}

// A record with only its address filled in is a refusing rule, because Refuse starts out true.
TEST(IpRule, DefaultRecords) {
    const CBlockedIp rule;
    EXPECT_TRUE(rule.Refuse);
    EXPECT_TRUE(rule.Ip.empty());
    EXPECT_TRUE(rule.Comment.empty());
    const CWhitelistIp entry;
    EXPECT_TRUE(entry.Ip.empty());
    EXPECT_TRUE(entry.Comment.empty());
}

TEST(IpRule, FirstMatchingRuleDecides) {
    struct Case {
        const char* name;
        std::vector<CBlockedIp> rules;
        const char* address;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, "10.0.0.5", true},
        {"refusing rule, named", {Rule("10.0.0.*", true)}, "10.0.0.5", false},
        {"refusing rule, not named", {Rule("10.0.0.*", true)}, "10.0.1.5", true},
        {"allow rule, named", {Rule("192.168.1.*", false)}, "192.168.1.7", true},
        {"allow rule, not named", {Rule("192.168.1.*", false)}, "10.0.0.5", false},
        {"refuse before allow, refused one",
         {Rule("192.168.1.7", true), Rule("192.168.1.*", false)},
         "192.168.1.7",
         false},
        {"refuse before allow, other one",
         {Rule("192.168.1.7", true), Rule("192.168.1.*", false)},
         "192.168.1.8",
         true},
        {"allow before refuse",
         {Rule("192.168.1.*", false), Rule("192.168.1.7", true)},
         "192.168.1.7",
         true},
        {"unparsable address with allow rule", {Rule("10.0.0.*", false)}, "nonsense", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsIpAdmitted(row.rules, row.address), row.admitted);
    }
}

TEST(IpRule, LoopbackRefusedByNamesTheServersOwnAddressesTheRulesKeepOut) {
    struct Case {
        const char* name;
        std::vector<CBlockedIp> rules;
        std::vector<CStdStr> refused;
    };
    const std::vector<Case> cases = {
        {"no rules", {}, {}},
        {"deny 127.0.0.1", {Rule("127.0.0.1", true)}, {"127.0.0.1"}},
        {"deny ::1", {Rule("::1", true)}, {"::1"}},
        {"a block holding 127.0.0.1", {Rule("127.0.0.0/8", true)}, {"127.0.0.1"}},
        {"only other addresses allowed", {Rule("10.0.0.*", false)}, {"127.0.0.1", "::1"}},
        {"127.0.0.1 allowed, nothing else", {Rule("127.0.0.1", false)}, {"::1"}},
        {"allowed before denied",
         {Rule("127.0.0.1", false), Rule("127.0.0.1", true), Rule("::1", false)},
         {}},
        {"other addresses denied", {Rule("10.0.0.*", true)}, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_LoopbackRefusedBy(row.rules), row.refused);
    }
    EXPECT_TRUE(g_IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(g_IsLoopbackAddress("::1"));
    EXPECT_FALSE(g_IsLoopbackAddress("127.0.0.2"));
}

TEST(IpRule, DomainListGoesBeforeServerList) {
    const std::vector<CBlockedIp> domain = {Rule("10.0.0.7", false)};
    const std::vector<CBlockedIp> server = {Rule("10.0.0.*", true)};
    EXPECT_TRUE(g_IsIpAdmitted(domain, server, "10.0.0.7"));
    EXPECT_FALSE(g_IsIpAdmitted(domain, server, "10.0.0.8"));
    // An allow rule in either list refuses the addresses that no rule names.
    EXPECT_FALSE(g_IsIpAdmitted({}, {Rule("192.168.1.*", false)}, "172.16.0.1"));
    EXPECT_TRUE(g_IsIpAdmitted({}, {}, "172.16.0.1"));
}

// An empty whitelist matches no address, whereas an empty rule list admits every one.
TEST(IpRule, WhiteList) {
    CWhitelistIp entry;
    entry.Ip = "192.168.1.*";
    EXPECT_TRUE(g_IsIpWhitelisted({entry}, "192.168.1.20"));
    EXPECT_FALSE(g_IsIpWhitelisted({entry}, "192.168.2.20"));
    EXPECT_FALSE(g_IsIpWhitelisted({}, "192.168.1.20"));
}

}  // namespace
