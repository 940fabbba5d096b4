/*
 * Pins how address rules given as text are matched against client addresses, through tables of
 * input and expected answer. The mask table serves two tests: one checks what the matcher answers,
 * the other requires the rule checker to take the patterns that matched, apart from the listed
 * forms it must refuse. The later tests cover range keys, the key a client is counted under,
 * private ranges and classful subnets, each with its own table. The interface list is checked
 * exactly against a hand-built chain, then only by its shape against the host's real interfaces.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "core/ip_address.h"

namespace {

// One call of g_CheckIpMask and its answer. A row with a non-zero answer also says that its
// pattern is a usable rule, which AcceptsEveryRuleThatMatchesAndRefusesTheRest relies on.
struct MaskCase {
    const char* name;
    const char* pattern;
    // Chooses the value a match returns: 1 when false, 2 when true. A client that does not match
    // gets 0 either way.
    bool flag;
    const char* address;
    int expected;
};

const MaskCase kMaskCases[] = {
    // Exact IPv4 rules.
    {"exact equal", "192.168.1.10", false, "192.168.1.10", 1},
    {"exact other", "192.168.1.10", false, "192.168.1.11", 0},
    {"exact with flag", "192.168.1.10", true, "192.168.1.10", 2},
    {"no match ignores flag", "192.168.1.10", true, "192.168.1.11", 0},
    {"exact with leading blank", " 192.168.1.10", false, "192.168.1.10", 0},
    {"exact against IPv6 client", "192.168.1.10", false, "::1", 0},
    {"exact against garbage client", "192.168.1.10", false, "host.example", 0},

    // Stars and per-part ranges.
    {"bare star", "*", false, "1.2.3.4", 0},
    {"all stars low", "*.*.*.*", false, "0.0.0.0", 1},
    {"all stars high", "*.*.*.*", true, "255.255.255.255", 2},
    {"all stars IPv6 client", "*.*.*.*", false, "::1", 0},
    {"last part star", "192.168.1.*", false, "192.168.1.255", 1},
    {"last part star outside", "192.168.1.*", false, "192.168.2.0", 0},
    {"blank before star", "192.168.1. *", false, "192.168.1.77", 1},
    {"three parts", "192.168.*", false, "192.168.0.1", 0},
    {"part range top", "10.0.0.1-50", false, "10.0.0.50", 1},
    {"part range past top", "10.0.0.1-50", false, "10.0.0.51", 0},
    {"part range numeric", "10.0.0.9-10", false, "10.0.0.10", 1},
    {"range spans parts low", "10.1-3.*.*", false, "10.1.0.0", 1},
    {"range spans parts high", "10.1-3.*.*", false, "10.3.255.255", 1},
    {"range spans parts one interval", "10.1-3.*.*", false, "10.2.7.7", 1},
    {"range spans parts outside", "10.1-3.*.*", false, "10.4.0.0", 0},

    // Address-to-address ranges.
    {"address range last", "10.0.0.1-10.0.0.9", false, "10.0.0.9", 1},
    {"address range past end", "10.0.0.1-10.0.0.9", false, "10.0.0.10", 0},
    {"address range below", "10.0.0.1-10.0.0.9", false, "10.0.0.0", 0},
    {"address range star is top", "1.2.3.*-1.2.4.*", false, "1.2.3.254", 0},
    {"address range star low end", "1.2.3.*-1.2.4.*", false, "1.2.3.255", 1},
    {"address range star high end", "1.2.3.*-1.2.4.*", false, "1.2.4.255", 1},
    {"seven parts without dash", "1.2.3.4.5.6.*", false, "1.2.3.4", 0},

    // Prefix lengths.
    {"prefix 16 top", "192.168.0.0/16", false, "192.168.255.255", 1},
    {"prefix 16 outside", "192.168.0.0/16", false, "192.169.0.0", 0},
    {"prefix unaligned base", "10.0.0.5/24", false, "10.0.1.4", 1},
    {"prefix unaligned below base", "10.0.0.5/24", false, "10.0.0.4", 0},
    {"prefix unaligned past end", "10.0.0.5/24", false, "10.0.1.5", 0},
    {"prefix in second part", "10.0/8.0.0", false, "10.0.0.0", 0},
    {"prefix not a number is 24", "10.0.0.0/x", false, "10.0.0.255", 1},
    {"prefix not a number is 24 outside", "10.0.0.0/x", false, "10.0.1.0", 0},
    {"prefix below 4 is 4", "10.0.0.0/2", false, "25.255.255.255", 1},
    {"prefix below 4 is 4 outside", "10.0.0.0/2", false, "26.0.0.0", 0},
    {"prefix above 32 is 32", "10.0.0.0/40", false, "10.0.0.0", 1},
    {"prefix above 32 is 32 outside", "10.0.0.0/40", false, "10.0.0.1", 0},
    {"prefix base not a number", "10.0.0.a/24", false, "10.0.0.200", 1},
    {"prefix base too large", "10.0.0.300/24", false, "10.0.1.100", 0},

    // A range running past the last address stops there instead of wrapping to low addresses.
    {"prefix past top keeps base", "255.255.255.0/16", false, "255.255.255.0", 1},
    {"prefix past top reaches top", "255.255.255.0/16", false, "255.255.255.255", 1},
    {"prefix past top no wrap", "255.255.255.0/16", false, "0.0.0.1", 0},
    {"prefix past top below base", "255.255.255.0/16", false, "255.255.254.255", 0},
    {"short prefix past top", "250.0.0.0/4", true, "255.255.255.255", 2},
    {"short prefix past top no wrap", "250.0.0.0/4", false, "9.255.255.255", 0},

    // IPv4 clients seen through a dual-stack listener meet the IPv4 rules.
    {"mapped exact", "10.0.0.1", false, "::ffff:10.0.0.1", 1},
    {"mapped exact upper case", "10.0.0.1", true, "::FFFF:10.0.0.1", 2},
    {"mapped exact other", "10.0.0.1", false, "::ffff:10.0.0.2", 0},
    {"mapped star", "192.168.1.*", false, "::ffff:192.168.1.7", 1},
    {"mapped part range", "10.0.0.1-50", false, "::ffff:10.0.0.50", 1},
    {"mapped address range", "10.0.0.1-10.0.0.9", false, "::ffff:10.0.0.5", 1},
    {"mapped prefix", "192.168.0.0/16", false, "::ffff:192.168.3.4", 1},
    {"mapped prefix outside", "192.168.0.0/16", false, "::ffff:192.169.0.0", 0},
    {"mapped in hex", "10.0.0.1", false, "::ffff:a00:1", 1},
    {"mapped is not IPv6", "*:*:*:*:*:*:*:*", false, "::ffff:1.2.3.4", 0},
    {"compatible form is not mapped", "10.0.0.1", false, "::10.0.0.1", 0},

    // IPv6 rules.
    {"v6 exact", "2001:db8::1", false, "2001:DB8:0::1", 1},
    {"v6 exact other", "2001:db8::1", false, "2001:db8::2", 0},
    {"v6 star low", "fe80::*", false, "fe80::", 1},
    {"v6 star high", "fe80::*", true, "fe80::ffff", 2},
    {"v6 star outside", "fe80::*", false, "fe80::1:0", 0},
    {"v6 part range hex", "2001:db8::1-9", false, "2001:db8::a", 0},
    {"v6 part range inside", "2001:db8::1-9", false, "2001:db8::9", 1},
    {"v6 all parts", "*:*:*:*:*:*:*:*", false, "::1", 1},
    {"v6 rule IPv4 client", "fe80::*", false, "10.0.0.1", 0},
    {"v6 prefix is not a grammar", "fe80::/64", false, "fe80::", 0},
    {"v6 garbage client", "fe80::*", false, "fe80::zz", 0},
    {"empty pattern", "", false, "10.0.0.1", 0},
};

TEST(CheckIpMask, Grammar) {
    for (const MaskCase& row : kMaskCases) {
        // The expectation below is one statement for the whole table, so without the row's name a
        // failure would be hard to place.
        SCOPED_TRACE(row.name);
        // Compares the exact number and not just whether it is zero, so a match that returned 1
        // where the flag asks for 2 fails too.
        EXPECT_EQ(g_CheckIpMask(row.pattern, row.flag, row.address), row.expected)
            << row.pattern << " vs " << row.address;
    }
}

// Stored rules in these forms still match as above; written anew they are refused, since they
// match other than they say (see OtherThanWritten below).
const char* const kReadButNotTaken[] = {"10.0.0.0/x",      "10.0.0.0/2",  "10.0.0.0/40",
                                        "10.0.0.5/24",     "10.0.0.a/24", "250.0.0.0/4",
                                        "255.255.255.0/16"};

// Whatever the grammar matches a client with as written is a rule; what matches no client is
// refused.
TEST(AddressRuleProblem, AcceptsEveryRuleThatMatchesAndRefusesTheRest) {
    for (const MaskCase& row : kMaskCases) {
        // The lookup is by the exact text of the pattern. Another spelling of a refused form, such
        // as a different prefix below 4, needs its own entry in the list once a row here matches
        // with it.
        const bool refused_anew = std::find_if(std::begin(kReadButNotTaken),
                                               std::end(kReadButNotTaken), [&](const char* rule) {
                                                   // One side has to be a std::string: comparing two
                                                   // const char* would compare pointers, and equal
                                                   // literals need not share an address.
                                                   return std::string(rule) == row.pattern;
                                               }) != std::end(kReadButNotTaken);
        if (row.expected != 0 && !refused_anew) {
            SCOPED_TRACE(row.name);
            // An empty answer means the rule is taken; a refusal returns the message to show.
            EXPECT_EQ(g_AddressRuleProblem(row.pattern), "") << row.pattern;
        }
    }
    struct Refused {
        const char* name;
        const char* rule;
    };
    // Several of these, such as the bare star, the three parts, the leading blank and the IPv6
    // prefix length, also stand in kMaskCases with answer 0, so the checker and the matcher are
    // held to the same view of them.
    const Refused refused[] = {
        {"keyword in front", "deny 127.0.23.17"},
        {"keyword alone", "deny"},
        {"host name", "host.example"},
        {"empty", ""},
        {"bare star", "*"},
        {"three parts", "192.168.*"},
        {"part out of range", "10.0.0.300"},
        {"part range backwards", "10.0.0.9-1"},
        {"address range backwards", "10.0.0.9-10.0.0.1"},
        {"leading blank", " 192.168.1.10"},
        {"prefix in second part", "10.0/8.0.0"},
        {"IPv6 prefix length", "fe80::/64"},
        {"IPv6 prefix past 128", "fe80::/129"},
        {"IPv6 part not hex", "fe80::zz"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        const std::string problem = g_AddressRuleProblem(row.rule);
        // rfind with position 0 can only find the text at the very start, which makes this a
        // prefix test. The rule must be quoted back unchanged, blanks included; the reason after
        // it is left open here.
        EXPECT_EQ(problem.rfind("\"" + std::string(row.rule) + "\" is not an address rule", 0), 0u)
            << problem;
    }
}

// Rules the grammar reads otherwise than they are written: refused, saying what they would match.
TEST(AddressRuleProblem, OtherThanWritten) {
    // A rule with the two pieces of text its refusal must contain: why it is refused, and which
    // addresses it would really cover.
    struct Row {
        const char* name;
        const char* rule;
        const char* reason;  // empty: taken
        // Not looked at when the reason is empty, since a taken rule has no message.
        const char* matches;
    };
    const Row rows[] = {
        {"prefix past 32", "127.0.0.0/33", "from 4 to 32", "127.0.0.0 only"},
        {"prefix far past 32", "10.0.0.0/40", "from 4 to 32", "10.0.0.0 only"},
        {"prefix below 4", "10.0.0.0/2", "reads \"/2\" as /4.", "10.0.0.0 to 25.255.255.255"},
        {"prefix 3 from an address", "127.0.23.5/3", "reads \"/3\" as /4.",
         "127.0.23.5 to 143.0.23.4"},
        {"prefix base not a number", "10.0.0.a/24", "no number from 0 to 255",
         "10.0.0.0 to 10.0.0.255"},
        {"prefix from inside its block", "127.0.23.5/24",
         "not the first of its block (127.0.23.0/24)", "127.0.23.5 to 127.0.24.4"},
        {"prefix from inside its block, upper parts", "10.0.5.0/16",
         "not the first of its block (10.0.0.0/16)", "10.0.5.0 to 10.1.4.255"},
        {"prefix 4 from inside its block", "10.0.0.0/4", "not the first of its block (0.0.0.0/4)",
         "10.0.0.0 to 25.255.255.255"},
        {"prefix 30 from inside its block", "192.0.2.5/30",
         "not the first of its block (192.0.2.4/30)", "192.0.2.5 to 192.0.2.8"},
        {"prefix 24 at its block", "127.0.23.0/24", "", ""},
        {"prefix 31 at its block", "192.0.2.6/31", "", ""},
        {"prefix not a number", "10.0.0.0/x", "reads \"/x\" as /24.", "10.0.0.0 to 10.0.0.255"},
        {"star after a digit", "127.0.0.8*", "whole part", "127.0.0.80 to 127.0.0.255"},
        {"star in the first part", "1*.0.0.1", "whole part", "10.0.0.1 to 255.0.0.1"},
        {"star in a middle part", "10.0.1*.1", "whole part", "10.0.10.1 to 10.0.255.1"},
        {"IPv6 star after a digit", "fe80::f*", "whole part", "fe80::f0 to fe80::ffff"},
        {"prefix 4", "16.0.0.0/4", "", ""},
        {"prefix 32", "10.0.0.7/32", "", ""},
        {"blank after the slash", "10.0.0.0/ 8", "from 4 to 32", "10.0.0.0 to 10.0.0.255"},
        {"blank after the prefix", "10.0.0.0/8 ", "", ""},
        {"whole-part stars", "10.*.*.*", "", ""},
        {"stars in an address range", "1.2.3.*-1.2.4.*", "", ""},
        {"IPv6 whole-part star", "fe80::*", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string problem = g_AddressRuleProblem(row.rule);
        // A taken rule is finished here, because the checks below all look for text inside a
        // refusal.
        if (*row.reason == '\0') {
            EXPECT_EQ(problem, "");
            continue;
        }
        // Unlike the test above, this one requires the colon as well, so a refusal without a
        // reason after it fails.
        EXPECT_EQ(problem.rfind("\"" + std::string(row.rule) + "\" is not an address rule: ", 0),
                  0u)
            << problem;
        EXPECT_NE(problem.find(row.reason), std::string::npos) << problem;
        EXPECT_NE(problem.find(std::string("As written it would match ") + row.matches + "."),
                  std::string::npos)
            << problem;
    }
    // A block counted from inside it is told both ways to write it.
    EXPECT_EQ(
        g_AddressRuleProblem("127.0.23.5/24"),
        "\"127.0.23.5/24\" is not an address rule: the address before \"/\" is not the first "
        "of its block (127.0.23.0/24), and the server counts the addresses from the one "
        "written. As written it would match 127.0.23.5 to 127.0.24.4. Write 127.0.23.0/24 "
        "for the whole block, or 127.0.23.5-127.0.24.4 for the addresses counted from the one "
        "written.");
    EXPECT_EQ(g_AddressRuleProblem("127.0.23.5-127.0.24.4"), "");
}

// One call of g_IsIpInRange. There is no flag here, so the answer is 0 or 1.
struct RangeCase {
    const char* name;
    const char* address;
    const char* key;
    int expected;
};

// Keys share stars, part ranges and exact addresses with the mask rules, but not prefix lengths or
// address-to-address ranges: those two give 0 even for a client inside them. A mapped client is
// treated as IPv4, so it meets "10.0.0.*" and misses the IPv6 key "::ffff:*:*" that spells out its
// own form.
TEST(IsIpInRange, Keys) {
    const RangeCase rows[] = {
        {"star part", "10.0.0.7", "10.0.0.*", 1},
        {"star part outside", "10.0.1.7", "10.0.0.*", 0},
        {"part range", "10.0.0.5", "10.0.0.1-5", 1},
        {"part range outside", "10.0.0.6", "10.0.0.1-5", 0},
        {"blank in part", "10.0.0.7", "10.0.0. *", 1},
        {"exact", "10.0.0.7", "10.0.0.7", 1},
        {"exact other", "10.0.0.8", "10.0.0.7", 0},
        {"IPv6 client exact IPv4 key", "::1", "10.0.0.7", 0},
        {"IPv6 client IPv4 range key", "::1", "10.0.0.*", 0},
        {"prefix is not a grammar", "10.0.0.7", "10.0.0.0/24", 0},
        {"address range is not a grammar", "10.0.0.5", "10.0.0.1-10.0.0.9", 0},
        {"unparsable key", "10.0.0.7", "anything", 0},
        {"mapped star part", "::ffff:10.0.0.7", "10.0.0.*", 1},
        {"mapped exact", "::ffff:10.0.0.7", "10.0.0.7", 1},
        {"mapped part range outside", "::ffff:10.0.0.6", "10.0.0.1-5", 0},
        {"v6 star", "fe80::5", "fe80::*", 1},
        {"v6 exact", "fe80::5", "fe80:0::5", 1},
        {"v6 key IPv4 client", "10.0.0.7", "fe80::*", 0},
        {"v6 key mapped client", "::ffff:10.0.0.7", "::ffff:*:*", 0},
    };
    for (const RangeCase& row : rows) {
        SCOPED_TRACE(row.name);
        // The client comes first and the key second, the reverse of g_CheckIpMask. Both are text,
        // so the compiler would not notice a swap.
        EXPECT_EQ(g_IsIpInRange(row.address, row.key), row.expected);
    }
}

// The first four groups of an IPv6 address make the key, so 2001:db8:1:2::1 and any other host of
// that /64 are counted together. Mapped addresses must be turned into IPv4 before this: their
// first 64 bits are zero, and otherwise they would all share "::/64" with the loopback. Text that
// is not an address comes back unchanged and is its own key.
TEST(ClientAddressKey, IPv6CountsByItsSlash64) {
    const struct {
        const char* name;
        const char* address;
        const char* expected;
    } rows[] = {
        {"IPv4 as itself", "10.0.0.7", "10.0.0.7"},
        {"mapped IPv4 as the IPv4 address", "::ffff:10.0.0.7", "10.0.0.7"},
        {"IPv6 host part dropped", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"neighbour in the same /64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"next /64 apart", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"loopback", "::1", "::/64"},
        {"not an address", "anything", "anything"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_ClientAddressKey(row.address), CStdStr(row.expected));
    }
}

TEST(IPIsLAN, PrivateRangesAndLoopback) {
    const struct {
        const char* address;
        bool expected;
    } rows[] = {
        {"127.0.0.1", true},          {"127.0.0.2", false},       {"9.255.255.255", false},
        {"10.0.0.0", true},           {"10.255.255.255", true},   {"11.0.0.0", false},
        {"172.15.255.255", false},    {"172.16.0.0", true},       {"172.31.255.255", true},
        {"172.32.0.0", false},        {"192.167.255.255", false}, {"192.168.0.0", true},
        {"192.168.255.255", true},    {"192.169.0.0", false},     {"::1", false},
        {"fd00::1", false},           {"not an address", false},  {"", false},
        {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false},  {"::ffff:127.0.0.1", true},
    };
    for (const auto& row : rows) {
        // These rows have no name, so the address itself labels a failure.
        SCOPED_TRACE(row.address);
        EXPECT_EQ(g_IPIsLAN(row.address), row.expected);
    }
}

TEST(IsIPInSameSubNet, ClassfulMasks) {
    const struct {
        const char* name;
        const char* first;
        const char* second;
        bool expected;
    } rows[] = {
        {"class A same", "10.1.2.3", "10.200.0.1", true},
        {"class A other", "10.1.2.3", "11.1.2.3", false},
        {"class B same", "172.16.1.1", "172.16.200.1", true},
        {"class B other", "172.16.1.1", "172.17.1.1", false},
        {"class C same", "192.168.1.1", "192.168.1.200", true},
        {"class C other", "192.168.1.1", "192.168.2.1", false},
        {"class D whole address", "224.0.0.1", "224.0.0.2", false},
        {"class D equal", "224.0.0.1", "224.0.0.1", true},
        {"IPv6", "::1", "::1", false},
        {"unparsable", "10.0.0.1", "ten", false},
        {"mapped", "::ffff:10.0.0.1", "10.9.9.9", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsIPInSameSubNet(row.first, row.second), row.expected);
    }
}

// A hand-built interface chain, as getifaddrs would return it.
class FakeInterfaces {
public:
    // A null ipv4 leaves ifa_addr null, which is how getifaddrs reports an interface without an
    // address.
    void Add(const char* name, unsigned flags, const char* ipv4) {
        Entry& entry = entries_.emplace_back();
        // Copies one byte less than the buffer holds. The buffer starts zeroed, so even a name cut
        // short keeps its terminator.
        std::strncpy(entry.name, name, sizeof(entry.name) - 1);
        entry.node.ifa_name = entry.name;
        entry.node.ifa_flags = flags;
        if (ipv4 != nullptr) {
            // ifa_addr is a generic sockaddr pointer, so the family is what tells a reader which
            // address structure lies behind it.
            entry.address.sin_family = AF_INET;
            // Stores the address in network byte order, the form sin_addr has in a real chain.
            inet_pton(AF_INET, ipv4, &entry.address.sin_addr);
            entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.address);
        }
    }
    // Takes no null address, unlike Add: an interface without one is added there, where the family
    // does not matter.
    void AddIpv6(const char* name, unsigned flags, const char* ipv6) {
        Entry& entry = entries_.emplace_back();
        std::strncpy(entry.name, name, sizeof(entry.name) - 1);
        entry.node.ifa_name = entry.name;
        entry.node.ifa_flags = flags;
        entry.address6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ipv6, &entry.address6.sin6_addr);
        entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.address6);
    }
    // Links the entries in the order they were added and returns the first, so call it after the
    // last Add. With no entries it returns null, which stands for an empty chain.
    const ifaddrs* Chain() {
        // Written as index + 1 < size because size() - 1 would wrap round to a huge value when
        // there are no entries. The last node gets no link; its ifa_next is still null and ends
        // the chain.
        for (size_t index = 0; index + 1 < entries_.size(); ++index) {
            entries_[index].node.ifa_next = &entries_[index + 1].node;
        }
        return entries_.empty() ? nullptr : &entries_.front().node;
    }

private:
    // The empty braces zero each member, and the rest of the class builds on that: links,
    // addresses and name terminators that are not set stay null.
    struct Entry {
        ifaddrs node{};
        sockaddr_in address{};
        sockaddr_in6 address6{};
        char name[IFNAMSIZ]{};
    };
    std::vector<Entry> entries_;
};

TEST(AvailableIpList, ListsUpNonLoopbackIpv4InOrder) {
    FakeInterfaces interfaces;
    interfaces.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    interfaces.Add("eth0", IFF_UP, "192.168.1.5");
    interfaces.AddIpv6("eth0", IFF_UP, "fe80::1");
    interfaces.Add("eth1", 0, "10.0.0.5");
    interfaces.Add("tun0", IFF_UP, nullptr);
    interfaces.Add("eth2", IFF_UP, "172.16.0.9");
    interfaces.Add("eth2", IFF_UP, "172.16.0.9");
    EXPECT_EQ(ip_address_detail::FormatAvailableIpList(interfaces.Chain()),
              "All IPv4 addresses, 127.0.0.1, 192.168.1.5, 172.16.0.9, 172.16.0.9");
}

TEST(AvailableIpList, OnlyLoopbackWhenNothingElseIsUp) {
    FakeInterfaces interfaces;
    interfaces.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    interfaces.Add("eth0", 0, "192.168.1.5");
    EXPECT_EQ(ip_address_detail::FormatAvailableIpList(interfaces.Chain()),
              "All IPv4 addresses, 127.0.0.1");
    // A null chain gives the same text, so the start of the list does not depend on finding a
    // loopback interface.
    EXPECT_EQ(ip_address_detail::FormatAvailableIpList(nullptr), "All IPv4 addresses, 127.0.0.1");
}

// The addresses differ from host to host, so only the shape is checked: the fixed start, then a
// comma, a blank and a non-loopback IPv4 address, repeated to the end. On a host with nothing but
// loopback the loop does not run at all.
TEST(AvailableIpList, HostListIsIpv4Addresses) {
    const CStdStr list = g_GetAvailableIpList();
    const std::string prefix = "All IPv4 addresses, 127.0.0.1";
    // Has to stop the test on failure, since the walk below starts right behind this prefix.
    ASSERT_EQ(list.substr(0, prefix.size()), prefix);
    size_t start = prefix.size();
    while (start < list.size()) {
        // Also stops the test: stepping over two characters that are not the separator would make
        // each later piece meaningless.
        ASSERT_EQ(list.compare(start, 2, ", "), 0) << list;
        start += 2;
        // The last address has no comma after it, so find returns npos. Cutting that down to the
        // size gives the right length and lets start reach the end, which finishes the loop.
        const size_t end = std::min(list.find(',', start), list.size());
        // With an error code given, a bad piece is reported by the expectation below together with
        // the whole list, instead of ending the test with an exception.
        boost::system::error_code error;
        const auto address =
            boost::asio::ip::make_address_v4(list.substr(start, end - start), error);
        EXPECT_FALSE(error) << list;
        EXPECT_FALSE(address.is_loopback()) << list;
        start = end;
    }
}

}  // namespace
