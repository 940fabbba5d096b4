#include "domain/admin_listen_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using IpAddress = boost::asio::ip::address;
using boost::asio::ip::make_address;

TEST(AdminListenAddressTest, TheSiteListensWhereAskedOrOnLoopbackNeverEverywhereByMistake) {
    const std::vector<IpAddress> dual = {make_address("127.0.0.1"), make_address("192.0.2.10"),
                                         make_address("::1")};
    // Without ::1 in the list, the same "::1" that resolves on the dual host has to fall back to
    // IPv4 loopback.
    const std::vector<IpAddress> ipv4_only = {make_address("127.0.0.1"),
                                              make_address("192.0.2.10")};
    struct Row {
        const char* name;
        const char* wanted;
        // A reference, so the vectors above must outlive the rows.
        const std::vector<IpAddress>& host;
        const char* address;
        // A part of the reason logged; null when the site listens where asked.
        const char* reason;
    };
    // Expected addresses are in normalized form: "0:0:0:0:0:0:0:1" comes back as "::1". The typo
    // row ends in the letter l, not the digit 1, so it fails to parse rather than being looked up
    // on the host.
    const Row rows[] = {
        {"empty is every address", "", dual, "*", nullptr},
        {"blanks are empty", "  ", dual, "*", nullptr},
        {"a star is every address", "*", dual, "*", nullptr},
        {"a trailing blank", "127.0.0.1 ", dual, "127.0.0.1", nullptr},
        {"a leading blank", " 192.0.2.10", dual, "192.0.2.10", nullptr},
        {"IPv6 loopback", "::1", dual, "::1", nullptr},
        {"IPv6 loopback written out", "0:0:0:0:0:0:0:1", dual, "::1", nullptr},
        {"every IPv4 address", "All IPv4 addresses", dual, "All IPv4 addresses", nullptr},
        {"every IPv6 address", "All IPv6 addresses", dual, "All IPv6 addresses", nullptr},
        {"the unspecified address", "0.0.0.0", dual, "0.0.0.0", nullptr},
        {"an address the host lacks", "203.0.113.7", dual, "127.0.0.1",
         "\"203.0.113.7\" is not an address of this host; listening on 127.0.0.1 only."},
        {"a typo", "127.0.0.l", dual, "127.0.0.1", "\"127.0.0.l\" is not an IP address"},
        {"a name", "localhost", dual, "127.0.0.1", "is not an IP address"},
        {"an IPv6 address the host lacks", "2001:db8::1", dual, "127.0.0.1",
         "is not an address of this host"},
        {"IPv6 loopback on a host without IPv6", "::1", ipv4_only, "127.0.0.1",
         "is not an address of this host"},
        {"every IPv6 address on a host without IPv6", "All IPv6 addresses", ipv4_only, "127.0.0.1",
         "which this host does not have"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AdminListenAddress resolved = g_ResolveAdminListenAddress(row.wanted, row.host);
        EXPECT_EQ(resolved.address, row.address);
        if (row.reason) {
            // Only a fragment has to match, which lets rows check the telling part of the message;
            // a null reason demands an exactly empty one.
            EXPECT_NE(resolved.reason.find(row.reason), std::string::npos) << resolved.reason;
        } else {
            EXPECT_EQ(resolved.reason, "");
        }
    }
}

}  // namespace
