/*
 * Runs GatewayClient links against a scripted gateway process and checks both ends of the
 * conversation. A link makes the TLS handshake, judges the certificate, sends AUTH, CODE and PASS,
 * and after login asks for GWIP and INFO by itself; requests and keep-alives then share the
 * connection. Messages() gives what the gateway received on a numbered connection, while return
 * values, GetState() and the system log show the link's side. A refused step, a silent gateway, a
 * flood or failed keep-alives put the link in the failed state, where a request returns an empty
 * text.
 */
#include "domain/gateway_client.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/admin_option_manager.h"
#include "config/option_table.h"
#include "domain/gateway_fixture.h"

namespace {

using ::testing::Test;

class GatewayClientTest : public GatewayTest {};

TEST_F(GatewayClientTest, LogsInThenKeepsTheLinkAlive) {
    auto gateway = StartGateway();
    GatewayTimings timings = FastTimings();
    timings.FirstKeepAlive = std::chrono::milliseconds(1500);
    auto link = Link(*gateway, Pin(*gateway), false, "secret", "127.0.0.1", timings);
    ASSERT_TRUE(LoggedIn(link));
    const auto logged_in = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return Messages(*gateway, 1).size() >= 5; }));
    const std::vector<std::string> login = Messages(*gateway, 1);
    EXPECT_EQ(login[0], "AUTH");
    // The CODE message carries the administration port, a flag that is 0 here, and a decimal
    // number of at least ten digits.
    EXPECT_TRUE(std::regex_match(
        login[1], std::regex("CODE " + std::to_string(admin_port_) + ",0,[0-9]{10,}")))
        << login[1];
    EXPECT_EQ(login[2], "PASS secret");
    // The addresses relayed connections come from are asked for as soon as the link stands.
    EXPECT_EQ(login[3], "GWIP");
    EXPECT_EQ(login[4], "INFO");
    EXPECT_EQ(link->GetGatewayIPs(), "127.0.0.1,");
    // The first keep-alive waits the first period, then they follow at the shorter one.
    std::this_thread::sleep_until(logged_in + std::chrono::milliseconds(1000));
    EXPECT_EQ(CountMessages(*gateway, "KEEP"), 0);
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, "KEEP") >= 1; }));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, "KEEP") >= 4; }));
    // Three more keep-alives within 1400 ms cannot be spaced by the first period, since one of
    // those alone takes 1500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1400));
    EXPECT_EQ(link->GetState(), GATEWAY_LINK_LOGGED_IN);
}

TEST_F(GatewayClientTest, ARefusedLoginStepFailsTheLinkAndNothingFollowsIt) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string password;
        std::vector<std::string> words;
    };
    // The words list what the gateway should have seen, up to and including the refused step. With
    // CODE refused that is AUTH and CODE, so the password is not sent.
    const std::vector<Row> rows = {
        {"AUTH refused", {"--refuse", "AUTH"}, "secret", {"AUTH"}},
        {"CODE refused", {"--refuse", "CODE"}, "secret", {"AUTH", "CODE"}},
        {"wrong password", {}, "guess", {"AUTH", "CODE", "PASS"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto gateway = StartGateway(row.options);
        auto link = Link(*gateway, Pin(*gateway), false, row.password);
        EXPECT_FALSE(LoggedIn(link));
        EXPECT_EQ(link->GetState(), GATEWAY_LINK_FAILED);
        // A message sent after the refusal would need a moment to arrive, so the look at the log
        // waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> words;
        for (const std::string& message : Messages(*gateway, 1)) {
            words.push_back(message.substr(0, message.find(' ')));
        }
        EXPECT_EQ(words, row.words);
        // A failed link asks nothing more.
        EXPECT_EQ(link->AddProxyListener("*", 21, "*", 2121, 1, 0), "");
    }
}

TEST_F(GatewayClientTest, OnlyAGatewayWhoseCertificateVerifiesSeesThePassword) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        // "{pin}" stands for the stand-in's own fingerprint.
        std::string pin;
        bool trust_test_ca;
        bool logs_in;
    };
    const std::vector<Row> rows = {
        {"self-signed, nothing pinned", {}, "", false, false},
        {"its fingerprint pinned", {}, "{pin}", false, true},
        {"another certificate pinned", {}, std::string(64, '0'), false, false},
        {"issued by a trusted CA for its address", {"--ca"}, "", true, true},
        {"issued by a trusted CA for another address",
         {"--ca", "--san", "IP:127.0.0.9"},
         "",
         true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> options = {"--password", "secret"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        auto gateway = StartGateway(options);
        if (row.trust_test_ca) {
            // The system's CA store, as OpenSSL finds it, holds the test CA only.
            ::setenv("SSL_CERT_FILE", (gateway->dir() + "/ca.pem").c_str(), 1);
        }
        auto link = Link(*gateway, row.pin == "{pin}" ? Pin(*gateway) : row.pin);
        // The variable stays set until the login is over and is then removed, or the next row
        // would trust the test CA too.
        const bool logged_in = LoggedIn(link);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(logged_in, row.logs_in);
        if (!row.logs_in) {
            // The gateway may or may not have noted the broken handshake. In both cases it holds
            // no AUTH and no PASS, so the password did not reach it.
            EXPECT_TRUE(Messages(*gateway, 1).empty() ||
                        Messages(*gateway, 1) == std::vector<std::string>{"HANDSHAKE-FAILED"});
            EXPECT_NE(SystemLog().find("Gateway handshake failed: "), std::string::npos);
        }
    }
}

TEST_F(GatewayClientTest, WithFirstUseALinkWithoutAPinTakesAndReportsAnUntrustedCertificate) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        // "{pin}" stands for the stand-in's own fingerprint.
        std::string pin;
        bool trust_test_ca;
        bool logs_in;
        bool first_use;
        bool refused;
    };
    // The first row is refused in the test before and accepted here, where the link is created
    // with certificate events; FirstUse then gets the fingerprint. A pin still rules: the last row
    // is refused, and Refused gets the fingerprint the gateway really showed, not the pinned one.
    const std::vector<Row> rows = {
        {"self-signed, nothing pinned", {}, "", false, true, true, false},
        {"issued by a trusted CA for its address", {"--ca"}, "", true, true, false, false},
        {"its fingerprint pinned", {}, "{pin}", false, true, false, false},
        {"another certificate pinned", {}, std::string(64, '0'), false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto gateway = StartGateway(row.options);
        if (row.trust_test_ca) {
            ::setenv("SSL_CERT_FILE", (gateway->dir() + "/ca.pem").c_str(), 1);
        }
        std::mutex mutex;
        std::vector<std::string> first_use;
        std::vector<std::string> refused;
        GatewayCertificateEvents events;
        events.FirstUse = [&](const std::string& fingerprint) {
            std::lock_guard<std::mutex> lock(mutex);
            first_use.push_back(fingerprint);
        };
        events.Refused = [&](const std::string& fingerprint) {
            std::lock_guard<std::mutex> lock(mutex);
            refused.push_back(fingerprint);
        };
        auto link = GatewayClient::Create(
            g_io_service(), "127.0.0.1", std::to_string(gateway->port()), "secret", false,
            row.pin == "{pin}" ? Pin(*gateway) : row.pin, FastTimings(), events);
        links_.push_back(link);
        const bool logged_in = LoggedIn(link);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(logged_in, row.logs_in);
        std::lock_guard<std::mutex> lock(mutex);
        // The lists are compared whole, so a certificate reported twice would fail as well.
        EXPECT_EQ(first_use, row.first_use ? std::vector<std::string>{Pin(*gateway)}
                                           : std::vector<std::string>{});
        EXPECT_EQ(refused, row.refused ? std::vector<std::string>{Pin(*gateway)}
                                       : std::vector<std::string>{});
    }
}

TEST_F(GatewayClientTest, APinIsReadWithoutColonsOrCase) {
    auto gateway = StartGateway();
    std::string pin;
    // Puts a colon between pairs of digits; with the case raised below, ab12 becomes AB:12.
    for (size_t i = 0; i < Pin(*gateway).size(); i += 2) {
        pin += (i ? ":" : "") + Pin(*gateway).substr(i, 2);
    }
    for (char& c : pin) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(LoggedIn(Link(*gateway, pin)));
}

TEST_F(GatewayClientTest, TheCodeCarriesTheAdministrationSiteAndServesLoginsForAWhile) {
    CSingletonBase<CAdminOptionManager>::instance()->SetOption(AdminOption::HttpSecure, 1);
    auto local = StartGateway();
    auto remote = StartGateway({}, "127.0.0.2");
    ASSERT_TRUE(LoggedIn(Link(*local, Pin(*local))));
    ASSERT_TRUE(LoggedIn(Link(*remote, Pin(*remote), false, "secret", "127.0.0.2")));
    const std::string local_code = Messages(*local, 1).at(1);
    const std::string remote_code = Messages(*remote, 1).at(1);
    const std::string prefix = "CODE " + std::to_string(admin_port_);
    // A gateway on this host reaches the administration site over plain HTTP.
    EXPECT_EQ(local_code.rfind(prefix + ",0,", 0), 0u) << local_code;
    EXPECT_EQ(remote_code.rfind(prefix + ",1,", 0), 0u) << remote_code;
    // The part after the last comma is the code itself. The second login follows soon after the
    // first, so both carry the same code.
    EXPECT_EQ(local_code.substr(local_code.rfind(',')), remote_code.substr(remote_code.rfind(',')));

    GatewayTimings expired = FastTimings();
    // With a reuse time of zero the earlier code is already too old, and the login has to make a
    // new one.
    expired.CodeReuse = std::chrono::milliseconds(0);
    ASSERT_TRUE(LoggedIn(Link(*local, Pin(*local), false, "secret", "127.0.0.1", expired)));
    const std::string renewed = Messages(*local, 2).at(1);
    EXPECT_NE(renewed.substr(renewed.rfind(',')), local_code.substr(local_code.rfind(',')));
}

TEST_F(GatewayClientTest, RequestsSendTheirTextsAndReturnTheReplies) {
    auto gateway = StartGateway();
    // No keep-alive comes between a request and the look at what the gateway received.
    GatewayTimings quiet = FastTimings();
    quiet.FirstKeepAlive = std::chrono::hours(1);
    quiet.KeepAlive = std::chrono::hours(1);
    auto link = Link(*gateway, Pin(*gateway), false, "secret", "127.0.0.1", quiet);
    ASSERT_TRUE(LoggedIn(link));
    struct Row {
        const char* name;
        std::function<std::string()> call;
        std::string message;
        std::string reply;
    };
    // AddPassiveListener sends the same ADDP word as AddProxyListener, with 6 and the address as
    // its last two fields. The two calls whose result is not looked at give an empty text from the
    // lambda.
    const std::vector<Row> rows = {
        {"listener", [&] { return std::string(link->AddProxyListener("*", 21, "*", 2121, 1, 0)); },
         "ADDP *,21,*,2121,1,0", "OK"},
        {"failover listener on one gateway address",
         [&] {
             return std::string(link->AddProxyListener("127.0.0.1", 990, "127.0.0.1", 9990, 2, 1));
         },
         "ADDP 127.0.0.1,990,127.0.0.1,9990,2,1", "OK"},
        {"passive port",
         [&] {
             link->AddPassiveListener("127.0.0.1", 50000, "*", 50001, "203.0.113.9");
             return std::string();
         },
         "ADDP 127.0.0.1,50000,*,50001,6,203.0.113.9", ""},
        {"withdrawal", [&] { return std::string(link->RemoveProxyListener("*", 21, "*", 2121)); },
         "DELP *,21,*,2121", "OK"},
        {"information", [&] { return std::string(link->GetGatewayInfo()); }, "INFO",
         "stand-in gateway"},
        {"web client",
         [&] {
             link->SendWebClientIP("198.51.100.4", "HTTPS");
             return std::string();
         },
         "HTTP 198.51.100.4,HTTPS", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.reply);
        // The gateway must have the message by the time the call returns, since the newest entry
        // is read right away.
        EXPECT_EQ(Messages(*gateway, 1).back(), row.message);
    }
    // The addresses were asked for once, at login, and are kept.
    const size_t sent = Messages(*gateway, 1).size();
    // The answer comes from the list fetched at login, so the number of messages stays the same.
    EXPECT_EQ(link->GetGatewayIPs(), "127.0.0.1,");
    EXPECT_EQ(Messages(*gateway, 1).size(), sent);
    EXPECT_EQ(CountMessages(*gateway, "GWIP"), 1);
    EXPECT_EQ(link->GetState(), GATEWAY_LINK_LOGGED_IN);
}

TEST_F(GatewayClientTest, ARequestOnALinkNotLoggedInSendsNothing) {
    // The gateway takes AUTH and says nothing, which holds the link in the middle of its login.
    auto gateway = StartGateway({"--silent", "AUTH"});
    auto link = Link(*gateway, Pin(*gateway));
    ASSERT_TRUE(WaitFor([&] { return Messages(*gateway, 1).size() == 1; }));
    EXPECT_EQ(link->GetGatewayIPs(), "");
    EXPECT_EQ(link->AddProxyListener("*", 21, "*", 2121, 1, 0), "");
    EXPECT_EQ(Messages(*gateway, 1), std::vector<std::string>{"AUTH"});
}

TEST_F(GatewayClientTest, AnOverlongReplyIsCutAndItsRestIsNotTakenForTheNextReply) {
    // INFO is answered with 20000 bytes and DELP with 1000, while the link returns 512 and 128 of
    // them.
    auto gateway = StartGateway({"--reply", "INFO=@20000", "--reply", "DELP=@1000"});
    auto link = Link(*gateway, Pin(*gateway));
    ASSERT_TRUE(LoggedIn(link));
    EXPECT_EQ(link->GetGatewayInfo().size(), 512u);
    // The pause lets the rest of the long reply arrive before the next request goes out. An OK
    // shows that the rest was not read as the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link->AddProxyListener("*", 21, "*", 2121, 1, 0), "OK");
    EXPECT_EQ(link->RemoveProxyListener("*", 21, "*", 2121).size(), 128u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link->AddProxyListener("*", 22, "*", 2122, 5, 0), "OK");
    EXPECT_EQ(link->GetState(), GATEWAY_LINK_LOGGED_IN);

    // A gateway that floods the link with what nobody asked for loses it.
    auto flooding = StartGateway({"--reply", "INFO=@300000"});
    auto flooded = Link(*flooding, Pin(*flooding));
    ASSERT_TRUE(LoggedIn(flooded));
    // The link asks for INFO on its own after login, so the flood starts without a call from the
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(flooded->AddProxyListener("*", 21, "*", 2121, 1, 0), "");
    EXPECT_EQ(flooded->GetState(), GATEWAY_LINK_FAILED);
}

TEST_F(GatewayClientTest, ASilentGatewayFailsTheLinkWithinTheExchangeLimit) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Row> rows = {
        {"no TLS handshake", {"--silent-handshake"}},
        {"no answer to AUTH", {"--silent", "AUTH"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto gateway = StartGateway(row.options);
        const auto started = std::chrono::steady_clock::now();
        auto link = Link(*gateway, Pin(*gateway));
        // The wait runs to 3000 ms, past the 2500 ms checked next, so a slightly late failure is
        // reported as late and not as missing.
        EXPECT_TRUE(WaitFor([&] { return link->GetState() == GATEWAY_LINK_FAILED; },
                            std::chrono::milliseconds(3000)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    }

    // After login the limit holds for a single request too. An unanswered one returns an empty
    // text and costs the whole link, socket included.
    auto gateway = StartGateway({"--silent", "ADDP"});
    auto link = Link(*gateway, Pin(*gateway));
    ASSERT_TRUE(LoggedIn(link));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(link->AddProxyListener("*", 21, "*", 2121, 1, 0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
    EXPECT_EQ(link->GetState(), GATEWAY_LINK_FAILED);
    EXPECT_FALSE(link->IsSocketOpened());
}

TEST_F(GatewayClientTest, CloseDuringAnExchangeEndsItAndTheLinkGoesSoonAfter) {
    auto gateway = StartGateway({"--delay", "ADDP=1.5"});
    // Created directly and kept out of links_, so that the fixture does not keep the link alive
    // when the test drops its pointer.
    auto link = GatewayClient::Create(g_io_service(), "127.0.0.1", std::to_string(gateway->port()),
                                      "secret", false, Pin(*gateway), FastTimings());
    ASSERT_TRUE(LoggedIn(link));
    std::weak_ptr<GatewayClient> watch = link;
    std::string reply = "not yet";
    std::thread asking([&] { reply = link->AddProxyListener("*", 21, "*", 2121, 1, 0); });
    // Close() has to fall into the exchange, so the gateway must have the request first.
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, "ADDP *,21,*,2121,1,0") == 1; }));
    const auto closed = std::chrono::steady_clock::now();
    link->Close();
    // The thread writes reply, so the test may read it only after join().
    asking.join();
    EXPECT_EQ(reply, "");
    // The answer is due after 1.5 s, so a return within 500 ms was brought about by Close().
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
    link.reset();
    // The weak pointer expires once no pending operation holds the link any more.
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(WaitFor([&] { return CountLinks(*gateway, "CLOSED") == 1; }));
}

TEST_F(GatewayClientTest, TwoFailedKeepAlivesInARowFailTheLink) {
    auto gateway = StartGateway();
    auto link = Link(*gateway, Pin(*gateway));
    ASSERT_TRUE(LoggedIn(link));
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, "KEEP") >= 1; }));
    // A keep-alive has gone out by now, so the link was up and working before the signal.
    gateway->Signal(SIGUSR1);
    EXPECT_TRUE(WaitFor([&] { return link->GetState() == GATEWAY_LINK_FAILED; },
                        std::chrono::milliseconds(3000)));
    // The log entry ties the failure to the keep-alives; the test itself makes no request.
    EXPECT_NE(SystemLog().find("Gateway::KeepAlive::"), std::string::npos);
}

TEST_F(GatewayClientTest, CheckReturnValueReportsTheTestOfThePassword) {
    struct Row {
        const char* name;
        std::string password;
        bool usable;
    };
    const std::vector<Row> rows = {{"right password", "secret", true},
                                   {"wrong password", "guess", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto gateway = StartGateway();
        // The third argument asks for a test of the password: the link sends a single TEST message
        // in place of AUTH, CODE and PASS.
        auto link = Link(*gateway, Pin(*gateway), true, row.password);
        EXPECT_EQ(link->CheckReturnValue(), row.usable);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(Messages(*gateway, 1), std::vector<std::string>{"TEST " + row.password});
    }
}

TEST_F(GatewayClientTest, AHostThatIsNoAddressFailsAtOnce) {
    for (const char* host : {"gateway.example", "", "300.1.2.3"}) {
        SCOPED_TRACE(host);
        auto link =
            GatewayClient::Create(g_io_service(), host, "4433", "secret", false, "", FastTimings());
        EXPECT_EQ(link->GetState(), GATEWAY_LINK_FAILED);
    }
}

}  // namespace
