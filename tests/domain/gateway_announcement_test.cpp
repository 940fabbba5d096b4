/*
 * Checks whose address the server takes for an accepted connection when a relaying gateway may
 * name the real client in the first bytes. Listen sets up a listener with its gateway, Client
 * connects from a chosen loopback address and sends an announcement, and the greeting and the
 * session's first step show the address the server settled on. Two questions decide this, and both
 * are also tested alone: whether the peer is the gateway, and whether the bytes hold an address.
 * One test installs a global source of link addresses and takes it out again.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "domain/address_admission.h"
#include "domain/connection_accept_fixture.h"
#include "domain/gateway_client.h"

namespace {

// Pads the address with zero bytes to the fixed announcement size; the padding marks where the
// address ends.
std::string Announcement(const std::string& address) {
    std::string bytes = address;
    bytes.resize(kGatewayAnnouncementSize, '\0');
    return bytes;
}

TEST_F(ConnectionAcceptTest, ARelayGatewayAnnouncesItsClient) {
    const int port = Listen(LISTENER_FTP, "127.0.0.3");
    {
        Client client("127.0.0.3", port);
        // The announcement and the first protocol bytes go out together, so the server has to cut
        // at the fixed size and leave HELLO for the session.
        client.Send(Announcement("10.9.8.7") + "HELLO");
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        const auto session = Latest();
        // A step reads start, the client's address, a bar and the gateway's address. The part
        // after the bar stays empty when the connection was not relayed.
        EXPECT_EQ(session->Steps(), std::vector<std::string>{"start 10.9.8.7|127.0.0.3"});
        // The announcement never reaches the protocol.
        EXPECT_EQ(session->Read(5), "HELLO");
    }
    // The announced client is the one the lists judge.
    SetLists({}, {Refuse("10.9.8.7")}, {});
    {
        Client client("127.0.0.3", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadToEnd(), "421 Not logged in, IP 10.9.8.7 is banned permanently.\r\n");
        Latest();
    }
    // A gateway that says nothing within a second is its own client.
    {
        const auto before = std::chrono::steady_clock::now();
        Client client("127.0.0.3", port);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.3\r\n");
        // The clock starts before the connection is made, so a greeting sent without the wait
        // would fall far short of 900 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
        EXPECT_EQ(Latest()->Steps(), std::vector<std::string>{"start 127.0.0.3|"});
    }
}

TEST_F(ConnectionAcceptTest, OnlyTheGatewayItselfMayAnnounceAClient) {
    const std::string announcement = Announcement("10.9.8.7");
    {
        const int port = Listen(LISTENER_FTP, "127.0.0.3");
        Client client("127.0.0.2", port);
        client.Send(announcement);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
        const auto session = Latest();
        EXPECT_EQ(session->Steps(), std::vector<std::string>{"start 127.0.0.2|"});
        // From a peer other than the gateway the same bytes are protocol data, and the session
        // must get them whole.
        EXPECT_EQ(session->Read(announcement.size()), announcement);
    }
    // ::1 is the tail of the gateway's text "fe80::1," but not the gateway.
    boost::asio::io_context io;
    // Opening and binding a socket on ::1 shows whether this machine has an IPv6 loopback. Without
    // one the rest is skipped, after the IPv4 half has run.
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v6(), error);
    if (!error) {
        probe.bind(tcp::endpoint(boost::asio::ip::make_address("::1"), 0), error);
    }
    if (error) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    probe.close();
    const int port = Listen(LISTENER_FTP, "fe80::1", "::1");
    Client client("::1", port, "::1");
    client.Send(announcement);
    EXPECT_EQ(client.ReadLine(), "220 ::1\r\n");
    const auto session = Latest();
    EXPECT_EQ(session->Steps(), std::vector<std::string>{"start ::1|"});
    EXPECT_EQ(session->Read(announcement.size()), announcement);
}

TEST_F(ConnectionAcceptTest, TheGatewayLinkNamesTheAddressesItRelaysFrom) {
    // Only the address of the link object matters here: the lookup never touches it. The storage
    // has a link's size, since the shared pointer records itself in the object it points to.
    alignas(GatewayClient) static unsigned char link_token[sizeof(GatewayClient)] = {};
    CGateway record;
    record.Host = "203.0.113.5";
    record.EnableGateway = true;
    // The deleter does nothing, because the storage is static and no GatewayClient was constructed
    // in it.
    record.Client = std::shared_ptr<GatewayClient>(reinterpret_cast<GatewayClient*>(link_token),
                                                   [](GatewayClient*) {});
    CServerRecordLists records(*CSingletonBase<CGlobalOptionManager>::instance());
    ASSERT_TRUE(records.AddTempGateway("203.0.113.5", record));
    // Guards reported and asked, which the callback uses while the server handles a connection,
    // possibly on another thread.
    std::mutex mutex;
    std::string reported;  // empty while the link is not logged in
    int asked = 0;
    g_SetGatewayLinkAddresses([&](const std::shared_ptr<GatewayClient>& link) {
        EXPECT_EQ(link.get(), reinterpret_cast<GatewayClient*>(link_token));
        std::lock_guard<std::mutex> lock(mutex);
        ++asked;
        return CStdStr(reported);
    });

    const int port = Listen(LISTENER_FTP, "203.0.113.5");
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.4\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported = "127.0.0.3,127.0.0.4,";
    }
    // The first of the two connections asks the link and gets the list, the second uses the kept
    // list. With the unanswered question before them, that makes 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        EXPECT_EQ(Latest()->Steps(), std::vector<std::string>{"start 10.9.8.7|203.0.113.5"});
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Asked until the link answered, then kept.
        EXPECT_EQ(asked, 2);
    }

    // The record runs a new link: until it answers, the last list stands; then its list does.
    alignas(GatewayClient) static unsigned char next_token[sizeof(GatewayClient)] = {};
    const auto next_link = std::shared_ptr<GatewayClient>(
        reinterpret_cast<GatewayClient*>(next_token), [](GatewayClient*) {});
    record.Client = next_link;
    records.DeleteTempGateway("203.0.113.5");
    ASSERT_TRUE(records.AddTempGateway("203.0.113.5", record));
    g_SetGatewayLinkAddresses([&](const std::shared_ptr<GatewayClient>& link) {
        EXPECT_EQ(link, next_link);
        std::lock_guard<std::mutex> lock(mutex);
        ++asked;
        return CStdStr(reported);
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported.clear();
    }
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported = "127.0.0.3,";
    }
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.4\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(asked, 4);
    }
    // The callback refers to local variables of this test, so it has to be removed before they go
    // out of scope.
    g_SetGatewayLinkAddresses(nullptr);
    records.DeleteTempGateway("203.0.113.5");
}

TEST(GatewayAddressTest, AddressesAreComparedWholeNeverAsText) {
    struct Row {
        const char* name;
        const char* gateway_addresses;
        const char* peer;
        bool from_gateway;
    };
    const Row rows[] = {
        {"the one address", "10.1.2.3,", "10.1.2.3", true},
        {"a longer address ending in the peer's text", "110.1.2.3,", "10.1.2.3", false},
        {"an address beginning with the peer's text", "10.1.2.30,", "10.1.2.3", false},
        {"any of several", "110.1.2.3, 10.1.2.3,", "10.1.2.3", true},
        {"without the trailing comma", "10.1.2.3", "10.1.2.3", true},
        {"an IPv6 tail", "fe80::1,", "::1", false},
        {"IPv6 written another way", "2001:db8:0:0::1,", "2001:db8::1", true},
        {"an IPv4-mapped peer", "10.1.2.3,", "::ffff:10.1.2.3", true},
        {"a peer that is no address", "10.1.2.3,", "10.1.2", false},
        {"a host name in the list", "gateway.example,", "10.1.2.3", false},
        {"an empty list", "", "10.1.2.3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsGatewayAddress(row.gateway_addresses, row.peer), row.from_gateway);
    }
}

TEST(GatewayAddressTest, AnnouncementsCarryOneAddressBeforeTheirPadding) {
    struct Row {
        const char* name;
        std::string bytes;
        bool parsed;
        const char* address;
    };
    // The third row does not go through Announcement(), so no zero byte ends its text. The junk
    // row is longer than an announcement, and what follows the padding must not matter.
    const Row rows[] = {
        {"an IPv4 address", Announcement("10.9.8.7"), true, "10.9.8.7"},
        {"an IPv6 address", Announcement("2001:db8::7"), true, "2001:db8::7"},
        {"a full field without padding", "123.123.123.123x", false, ""},
        {"text that is no address", Announcement("USER bob"), false, ""},
        {"nothing before the padding", Announcement(""), false, ""},
        {"an address and bytes after the padding", Announcement("10.9.8.7") + "junk", true,
         "10.9.8.7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr address;
        EXPECT_EQ(g_ParseGatewayAnnouncement(row.bytes.data(), row.bytes.size(), address),
                  row.parsed);
        if (row.parsed) {
            EXPECT_EQ(address, row.address);
        }
    }
}

}  // namespace
