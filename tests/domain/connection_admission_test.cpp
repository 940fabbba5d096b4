/*
 * Connects real clients from several loopback addresses to a listener and checks how each is
 * admitted or refused. A test first sets the address lists, the temporary blocks or both, because
 * the decision falls when the client connects. The client then reads one line when it expects to
 * be let in, or up to the close when it expects a refusal. After that read the test looks at the
 * newest session's recorded steps and, for some refusals, at the domain log. FTP, web, SFTP and
 * the administration site follow different rules, so each has its own expectations.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/admin_manager.h"
#include "config/admin_option_manager.h"
#include "config/option_table.h"
#include "domain/connection_accept_fixture.h"
#include "domain/port_listener.h"

namespace {

// Each row connects from an address of its own. A temporary block is not lifted between rows, so a
// shared address would carry the block into the rows that follow.
TEST_F(ConnectionAcceptTest, FtpClientsMeetTheWhiteListTheBlockListsAndTheAntiHammerTable) {
    struct Row {
        const char* name;
        const char* client;
        std::vector<CWhitelistIp> white;
        std::vector<CBlockedIp> domain_rules;
        std::vector<CBlockedIp> server_rules;
        // When true, the address gets a temporary block before the client connects.
        bool hammer;
        int send_message;
        // All the client reads until the server closes, or the welcome line of a started session.
        std::string seen;
        // Also chooses how the client reads: a started session is not expected to close, so
        // reading to the end would wait for a close that does not come.
        bool started;
        // Empty means the log is not looked at, not that it must be empty.
        std::string log;
    };
    const Row rows[] = {
        {"an address no list names is admitted",
         "127.0.0.2",
         {},
         {},
         {},
         false,
         1,
         "220 127.0.0.2\r\n",
         true,
         ""},
        {"the domain block list refuses",
         "127.0.0.3",
         {},
         {Refuse("127.0.0.3")},
         {},
         false,
         1,
         "421 Not logged in, IP 127.0.0.3 is banned permanently.\r\n",
         false,
         ""},
        {"the server block list refuses",
         "127.0.0.4",
         {},
         {},
         {Refuse("127.0.0.*")},
         false,
         1,
         "421 Not logged in, IP 127.0.0.4 is banned permanently.\r\n",
         false,
         ""},
        {"the white list skips both block lists",
         "127.0.0.5",
         {{"127.0.0.5", ""}},
         {Refuse("127.0.0.5")},
         {Refuse("127.0.0.5")},
         false,
         1,
         "220 127.0.0.5\r\n",
         true,
         ""},
        {"permitting entries alone refuse every other address",
         "127.0.0.6",
         {},
         {Permit("127.0.0.99")},
         {},
         false,
         1,
         "421 Not logged in, IP 127.0.0.6 is banned permanently.\r\n",
         false,
         ""},
        {"the first matching entry decides across both lists",
         "127.0.0.7",
         {},
         {Permit("127.0.0.7")},
         {Refuse("127.0.0.7")},
         false,
         1,
         "220 127.0.0.7\r\n",
         true,
         ""},
        {"an anti-hammer block is told, with its time left",
         "127.0.0.8",
         {},
         {},
         {},
         true,
         1,
         "421 Not logged in, IP 127.0.0.8 is banned temporarily. Try again in N seconds.\r\n",
         false,
         ""},
        {"an anti-hammer block closes without a reply when the domain's option says so",
         "127.0.0.9",
         {},
         {},
         {},
         true,
         0,
         "",
         false,
         "(0000000) 421 Not logged in, IP 127.0.0.9 is banned temporarily."},
        {"the white list does not lift an anti-hammer block",
         "127.0.0.10",
         {{"127.0.0.10", ""}},
         {},
         {},
         true,
         1,
         "421 Not logged in, IP 127.0.0.10 is banned temporarily. Try again in N seconds.\r\n",
         false,
         ""},
    };
    const int port = Listen(LISTENER_FTP);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The port is already open here, so the rows also show that changed lists apply to the
        // next connection without a new listener.
        SetLists(row.white, row.domain_rules, row.server_rules);
        SetDomainOption(DomainOption::Anti_Hammer_Send_Message, row.send_message);
        if (row.hammer) {
            BlockTemporarily(row.client);
        }
        Client client(row.client, port);
        const std::string seen = row.started ? client.ReadLine() : client.ReadToEnd();
        // The time left is the block's 600 seconds, or a second less when the clock ticked.
        static const std::regex kTimeLeft("in (600|599) seconds");
        // Both "in 600 seconds" and "in 599 seconds" become "in N seconds"; another number stays
        // as it is and fails the comparison.
        EXPECT_EQ(std::regex_replace(seen, kTimeLeft, "in N seconds"), row.seen);
        const auto session = Latest();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->Started(), row.started);
        if (row.started) {
            // Comparing the whole list shows that an admitted client caused nothing but the start:
            // no reply and no close.
            EXPECT_EQ(session->Steps(),
                      std::vector<std::string>{"start " + std::string(row.client) + "|"});
        } else {
            // Just the last step is compared, since a refusal may or may not send a reply before
            // it closes.
            EXPECT_EQ(session->Steps().back(), "close");
        }
        if (!row.log.empty()) {
            EXPECT_NE(DomainLog(kDomain).find("[04] "), std::string::npos);
            EXPECT_NE(DomainLog(kDomain).find(row.log + "\r\n"), std::string::npos);
        }
    }
}

// The TLS layer has to come first even for a refused client, because the 421 reply itself must
// travel inside it.
TEST_F(ConnectionAcceptTest, ImplicitFtpsSessionsGetTheirTlsLayerBeforeAnythingElse) {
    const int port = Listen(LISTENER_FTPS_IMPLICIT);
    SetLists({}, {Refuse("127.0.0.3")}, {});
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
    }
    EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"ssl on", "start 127.0.0.2|"}));
    {
        Client client("127.0.0.3", port);
        // The text is not needed; reading to the end waits for the close, so the steps are
        // complete when they are compared.
        client.ReadToEnd();
    }
    EXPECT_EQ(
        Latest()->Steps(),
        (std::vector<std::string>{
            "ssl on", "reply 421 Not logged in, IP 127.0.0.3 is banned permanently.", "close"}));
}

// Unlike FTP, a web client on the block list is closed on without a word, while a temporarily
// blocked one is started like an admitted client.
TEST_F(ConnectionAcceptTest, WebClientsOfABlockListAreClosedOnAndBlockedOnesLetInToBeTold) {
    struct Row {
        const char* name;
        int type;
        const char* client;
        bool hammer;
        std::vector<std::string> steps;
        // Doubles as the sign of a refusal: a row with an empty text expects a served client.
        std::string log;
    };
    const Row rows[] = {
        {"an admitted http client", LISTENER_HTTP, "127.0.0.2", false, {"start 127.0.0.2|"}, ""},
        {"an admitted https client",
         LISTENER_HTTPS,
         "127.0.0.2",
         false,
         {"ssl on", "start 127.0.0.2|"},
         ""},
        {"a client of the block list",
         LISTENER_HTTP,
         "127.0.0.3",
         false,
         {"close"},
         "(0000000)  IP 127.0.0.3 is banned permanently."},
        {"a client of the anti-hammer table is let in, for the site to say why",
         LISTENER_HTTPS,
         "127.0.0.4",
         true,
         {"ssl on", "start 127.0.0.4|"},
         ""},
    };
    SetLists({}, {Refuse("127.0.0.3")}, {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type);
        if (row.hammer) {
            BlockTemporarily(row.client);
        }
        Client client(row.client, port);
        const std::string seen = row.log.empty() ? client.ReadLine() : client.ReadToEnd();
        const auto session = Latest();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->Secure(), row.type == LISTENER_HTTPS);
        EXPECT_EQ(session->Steps(), row.steps);
        if (row.log.empty()) {
            EXPECT_EQ(seen, "HTTP/1.0 200 " + std::string(row.client) + "\r\n");
        } else {
            EXPECT_EQ(seen, "");
            // Web refusals are looked for under [06], where the FTP test looks for [04].
            EXPECT_NE(DomainLog(kDomain).find("[06] "), std::string::npos);
            EXPECT_NE(DomainLog(kDomain).find(row.log + "\r\n"), std::string::npos);
        }
    }
}

// The address is both on the block list and temporarily blocked, yet the session is still built
// and given its thread. Neither rule may be applied before the hand-over.
TEST_F(ConnectionAcceptTest, SftpClientsAreHandedToTheSessionWhichMakesItsOwnChecks) {
    SetLists({}, {Refuse("127.0.0.3")}, {});
    BlockTemporarily("127.0.0.3");
    const int port = Listen(LISTENER_SFTP);
    Client client("127.0.0.3", port);
    EXPECT_EQ(client.ReadLine(), "SSH-2.0-fake\r\n");
    EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"built 127.0.0.3", "createthread"}));
}

TEST_F(ConnectionAcceptTest, TheAdministrationSiteSparesLoopbackTheRulesAndAdmitsBlockedAddresses) {
    CAdminManager* administrators = CSingletonBase<CAdminManager>::instance();
    CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList({Refuse("*.*.*.*")});
    const int port = Listen(LISTENER_HTTPS, "", "127.0.0.1", g_AdminDomainName);

    {
        Client client("127.0.0.1", port);
        EXPECT_EQ(client.ReadLine(), "HTTP/1.0 200 127.0.0.1\r\n");
        EXPECT_EQ(Latest()->Steps(),
                  (std::vector<std::string>{"ssl on", "ssl off", "start 127.0.0.1|"}));
    }
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
        EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"ssl on", "close"}));
    }
    CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList({});
    // An address blocked after failed sign-ins gets in: the site tells it why it may not sign in.
    const struct {
        const char* address;
        std::vector<std::string> steps;
    } rows[] = {
        {"127.0.0.1", {"ssl on", "ssl off", "start 127.0.0.1|"}},
        {"127.0.0.2", {"ssl on", "start 127.0.0.2|"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        for (int failure = 0; failure < 4; ++failure) {
            administrators->AddFailedIp(row.address);
        }
        // Stops the test if four failures did not block the address, since being let in would then
        // prove nothing.
        ASSERT_EQ(administrators->IsAdminIpBlocked(row.address), 1);
        Client client(row.address, port);
        EXPECT_EQ(client.ReadLine(), std::string("HTTP/1.0 200 ") + row.address + "\r\n");
        EXPECT_EQ(Latest()->Steps(), row.steps);
    }
}

}  // namespace
