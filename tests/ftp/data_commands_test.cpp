/*
 * Covers the commands that prepare a data connection: PORT and EPRT, where the client names the
 * address, PASV and EPSV, where the server opens a listener, and TYPE, MODE, STRU and REST. A
 * command goes in through Reply, and Status() then shows what the parser remembers for the next
 * transfer, which the reply alone would not tell. The derived fixtures build on each other: the
 * first logs a user in, the second adds a small passive port range. State carries over between
 * commands of a test, and several tests rely on that to show what a refusal or a change of mode
 * keeps or clears.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "ftp/ftp_data_session.h"
#include "ftp/ftp_fixture.h"
#include "ftp/passive_port_budget.h"
#include "support/free_port.h"

namespace {

class DataCommandsTest : public ParserTest {
protected:
    // The commands under test are refused before a login, so each test starts with bob logged in.
    void SetUp() override {
        ParserTest::SetUp();
        AddPasswordUser("bob", "secret");
        Login();
    }

    const CCommandParser::CTransferStatus& Status() {
        return CommandParserProbe::Transfer(*parser_);
    }

    // Changes the address the parser takes for the client's, so that LAN, public and IPv6 clients
    // can be played over one fake control. PORT and EPRT are compared with it.
    void ClientAt(const char* address) { CommandParserProbe::SetClientAddress(*parser_, address); }
};

TEST_F(DataCommandsTest, PortRecordsAddressAndPort) {
    ClientAt("10.0.0.5");
    // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025.
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"), "200 Port command successful");
    EXPECT_EQ(Status().m_strPortAddress, "10.0.0.5");
    EXPECT_EQ(Status().m_nPortPort, 1025);
    EXPECT_EQ(Status().m_nPassive, 0);

    // A missing low byte counts as 0: 4 * 256 + 0 = 1024, the lowest port allowed.
    EXPECT_EQ(Reply("PORT 10,0,0,5,4"), "200 Port command successful");
    EXPECT_EQ(Status().m_nPortPort, 1024);
}

TEST_F(DataCommandsTest, PortRefusals) {
    ClientAt("10.0.0.5");
    // The low port is one under the limit: 3 * 256 + 255 = 1023. Blanks, letters and numbers too
    // large for a byte get the same refusal as a port out of range.
    const ReplyCase cases[] = {
        {"low port", "PORT 10,0,0,5,3,255",
         "530 Illegal port number, port must be between 1024 and 65535"},
        {"no port", "PORT 10,0,0,5",
         "530 Illegal port number, port must be between 1024 and 65535"},
        {"letters in port", "PORT 10,0,0,5,x,1",
         "530 Illegal port number, port must be between 1024 and 65535"},
        {"blank in port", "PORT 10,0,0,5,4, 1",
         "530 Illegal port number, port must be between 1024 and 65535"},
        {"huge port byte", "PORT 10,0,0,5,99999999999,1",
         "530 Illegal port number, port must be between 1024 and 65535"},
        {"third party", "PORT 10,0,0,6,4,1", "530 Illegal IP address for the PORT command"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A valid PORT goes before each row, so the checks below show that a refusal clears the
        // target. If the old one stayed, the next transfer would connect to an address the client
        // has just tried to replace.
        EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"), "200 Port command successful");
        EXPECT_EQ(Reply(row.line), row.reply);
        EXPECT_EQ(Status().m_nPortPort, -1);
        EXPECT_TRUE(Status().m_strPortAddress.empty());
    }
}

// Without FXP no client, not even one on a LAN, may point the server at another host.
TEST_F(DataCommandsTest, BounceIsRefusedWithoutFxp) {
    ClientAt("192.168.1.20");
    EXPECT_EQ(Reply("PORT 192,168,1,99,4,1"), "530 Illegal IP address for the PORT command");
    EXPECT_EQ(Reply("EPRT |1|192.168.1.99|2000|"), "530 Illegal IP address for the EPRT command");

    // The comparison is by address, not by text.
    ClientAt("::ffff:192.168.1.20");
    EXPECT_EQ(Reply("PORT 192,168,1,20,4,1"), "200 Port command successful");
    ClientAt("2001:db8::1");
    // Different spelling of one IPv6 address: upper case and a written-out zero group do not
    // matter.
    EXPECT_EQ(Reply("EPRT |2|2001:DB8:0::1|2000|"), "200 Extended Port command successful");
    EXPECT_EQ(Reply("EPRT |2|2001:db8::2|2000|"), "530 Illegal IP address for the EPRT command");

    SetOption(DomainOption::Enable_FXP, 1);
    EXPECT_EQ(Reply("PORT 192,168,1,99,4,1"), "200 Port command successful");
    // FXP lifts the comparison with the client's address, not the check that the address is one:
    // 300 does not fit in a byte.
    EXPECT_EQ(Reply("PORT 300,1,1,1,4,1"), "550 Port command failed");
}

TEST_F(DataCommandsTest, EprtForms) {
    ClientAt("10.0.0.5");
    EXPECT_EQ(Reply("EPRT |1|10.0.0.5|2000|"), "200 Extended Port command successful");
    EXPECT_EQ(Status().m_strPortAddress, "10.0.0.5");
    EXPECT_EQ(Status().m_nPortPort, 2000);
    // In EPRT, protocol 1 stands for IPv4 and 2 for IPv6, and the address must be of the family
    // named. The first row clears the port 2000 set above; the later rows show that a refusal does
    // not set a new one.
    const ReplyCase cases[] = {
        {"no leading bar", "EPRT 1|10.0.0.5|2000|", "501 Syntax error in arguments"},
        {"unknown protocol", "EPRT |3|10.0.0.5|2000|",
         "522 Extended Port Failure - unknown network protocol"},
        {"protocol not a number", "EPRT |x|10.0.0.5|2000|", "501 Syntax error in arguments"},
        {"v4 text for v6", "EPRT |2|10.0.0.5|2000|",
         "501 Syntax error, IP address must be a IPv6 address."},
        {"v6 text for v4", "EPRT |1|::1|2000|",
         "501 Syntax error, IP address must be a IPv4 address."},
        {"port not a number", "EPRT |1|10.0.0.5|20x|", "501 Syntax error in arguments"},
        {"no closing bar", "EPRT |1|10.0.0.5|2000", "501 Syntax error in arguments"},
        {"low port", "EPRT |1|10.0.0.5|21|",
         "530 Illegal port number, port must be between 1024 and 65535"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
        EXPECT_EQ(Status().m_nPortPort, -1);
    }
}

TEST_F(DataCommandsTest, ActiveModeCanBeSwitchedOff) {
    ClientAt("10.0.0.5");
    // The value 2 refuses both commands for active mode, even though address and port would be
    // accepted.
    SetOption(DomainOption::Allow_Passive_Active_Mode, 2);
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"),
              "530 PORT command is unavailable, please use PASV command instead.");
    EXPECT_EQ(Reply("EPRT |1|10.0.0.5|2000|"),
              "530 EPRT command is unavailable, please use PASV command instead.");
    SetOption(DomainOption::Allow_Passive_Active_Mode, 1);
}

TEST_F(DataCommandsTest, TypeModeAndStru) {
    // All rows run with MODE Z switched off, so it is answered 502 as if the server did not know
    // it; once the option is on, the same command succeeds.
    const ReplyCase cases[] = {
        {"image", "TYPE I", "200 Type set to I"},
        {"ascii lower with form", "TYPE a n", "200 Type set to A N"},
        {"local byte", "TYPE L 8", "501 Unsupported type. Supported types are I and A"},
        {"ebcdic", "TYPE E", "501 Unsupported type. Supported types are I and A"},
        {"stream", "MODE S", "200 MODE set to S."},
        {"stream lower", "MODE s", "200 MODE set to S."},
        {"z while off", "MODE Z", "502 Command not implemented."},
        {"file structure", "STRU f", "200 Using file structure 'File'"},
        {"record structure", "STRU R", "504 Command not implemented for that parameter"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }

    SetOption(DomainOption::Enable_Mode_Z_support, 1);
    EXPECT_EQ(Reply("MODE z"), "200 MODE set to Z.");
    EXPECT_EQ(CommandParserProbe::TransferMode(*parser_), 1);
    // B gets another text than Q: the parser tells a mode it knows but does not offer from a
    // letter that is no mode.
    EXPECT_EQ(Reply("MODE B"), "504 Command not implemented for that parameter");
    EXPECT_EQ(Reply("MODE Q"), "504 Unknown MODE type");
    EXPECT_EQ(Reply("MODE S"), "200 MODE set to S.");
    EXPECT_EQ(CommandParserProbe::TransferMode(*parser_), 0);
}

TEST_F(DataCommandsTest, RestOffsets) {
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so the offset must be
    // kept in a wider type.
    EXPECT_EQ(Reply("REST 4294967296"),
              "350 REST supported. Ready to resume at byte offset 4294967296.");
    EXPECT_EQ(Status().m_nRestartOffset, 4294967296LL);
    EXPECT_EQ(Reply("REST abc"), "350 REST supported. Ready to resume at byte offset 0.");
    // Twenty nines do not fit in 64 bits; like text that is no number, they count as offset 0 and
    // not as an error.
    EXPECT_EQ(Reply("REST 99999999999999999999"),
              "350 REST supported. Ready to resume at byte offset 0.");
    EXPECT_EQ(Reply("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    EXPECT_EQ(Reply("REST -5"), "501 Restart offset must not be negative");
    // The negative offset was refused, and the 100 from the command before is still in force.
    EXPECT_EQ(Status().m_nRestartOffset, 100);
}

// Clients send TYPE and REST before or after choosing the data connection; either order holds.
TEST_F(DataCommandsTest, PortKeepsTypeAndRestartOffset) {
    ClientAt("10.0.0.5");
    EXPECT_EQ(Reply("TYPE A"), "200 Type set to A");
    EXPECT_EQ(Reply("REST 10"), "350 REST supported. Ready to resume at byte offset 10.");
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"), "200 Port command successful");
    // TYPE A is kept as 1.
    EXPECT_EQ(Status().m_nRepresentationType, 1);
    EXPECT_EQ(Status().m_nRestartOffset, 10);
}

// The port a 227 reply announces, or -1 when the reply is not one.
int AnnouncedPort(const std::string& reply, std::string* address = nullptr) {
    const size_t open = reply.rfind('(');
    const size_t close = reply.rfind(')');
    if (reply.rfind("227 ", 0) != 0 || open == std::string::npos || close == std::string::npos) {
        return -1;
    }
    std::vector<int> fields;
    std::string text = reply.substr(open + 1, close - open - 1);
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        // The last field has no comma after it, so it ends with the text; start then lies one past
        // the end, which stops the loop.
        if (comma == std::string::npos) {
            comma = text.size();
        }
        // std::stoi throws on a field that does not begin with a number, and the test fails by
        // that exception instead of by a -1.
        fields.push_back(std::stoi(text.substr(start, comma - start)));
        start = comma + 1;
    }
    if (fields.size() != 6) {
        // The caller's address is left as it was on each path that returns -1, so a test that uses
        // one variable for several replies must check the port as well.
        return -1;
    }
    if (address) {
        *address = std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." +
                   std::to_string(fields[2]) + "." + std::to_string(fields[3]);
    }
    return fields[4] * 256 + fields[5];
}

// Sets the options for passive mode anew for each test, so that the tests can change them freely.
class PassiveCommandsTest : public DataCommandsTest {
protected:
    void SetUp() override {
        DataCommandsTest::SetUp();
        // A few ports of its own per test process; the default range is shared by all of them.
        const int first = FreeLoopbackPort();
        SetOption(DomainOption::Min_Passive_Port, first);
        // Four ports as a rule, fewer at the top of the range: a first port of 65534 leaves two.
        SetOption(DomainOption::Max_Passive_Port, std::min(first + 3, 65535));
        SetOption(DomainOption::Passive_Type, 0);
        SetOption(DomainOption::Use_LANIP_For_LAN_Client_Passive, 0);
    }
};

TEST_F(PassiveCommandsTest, PassiveRepliesAnnounceAListeningPort) {
    std::string address;
    const std::string pasv = Reply("PASV");
    const int port = AnnouncedPort(pasv, &address);
    ASSERT_GT(port, 0) << pasv;
    EXPECT_EQ(pasv.rfind("227 Entering Passive Mode (", 0), 0u);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(Status().m_nPassive, 1);
    EXPECT_NE(Status().m_pDataSocket, nullptr);
    // The kernel completes the connection even before the accept runs.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    client.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                   error);
    EXPECT_FALSE(error);

    // PASW and P@SW are answered like PASV; the second puts a warning in front, yet the address
    // still stands in the last brackets.
    EXPECT_GT(AnnouncedPort(Reply("PASW")), 0);
    const std::string bug = Reply("P@SW");
    EXPECT_EQ(bug.rfind("227 Warning: Router with P@SW bug detected. Entering Passive Mode (", 0),
              0u);
    EXPECT_GT(AnnouncedPort(bug), 0);

    // The control connection is IPv4, so protocol 1 is accepted and 2 is refused with the one that
    // would work. An unknown protocol is answered with both.
    const ReplyCase cases[] = {
        {"epsv", "EPSV", "229 Entering Extended Passive Mode (|||"},
        {"epsv ipv4", "EPSV 1", "229 Entering Extended Passive Mode (|||"},
        {"epsv ipv6 on ipv4", "EPSV 2", "522 Network protocol not supported, use (1)"},
        {"epsv unknown", "EPSV 3", "522 Network protocol not supported, use (1 | 2)"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Compares the beginning only, since the port that follows differs from run to run.
        EXPECT_EQ(Reply(row.line).substr(0, std::string(row.reply).size()), row.reply);
    }
}

TEST_F(PassiveCommandsTest, TypeAndRestartOffsetSurvivePassive) {
    EXPECT_EQ(Reply("TYPE A"), "200 Type set to A");
    EXPECT_EQ(Reply("REST 10"), "350 REST supported. Ready to resume at byte offset 10.");
    EXPECT_GT(AnnouncedPort(Reply("PASV")), 0);
    EXPECT_EQ(Reply("EPSV").substr(0, 3), "229");
    // Both passive commands ran in between, and each opened a listener; neither may put the
    // transfer settings back to their defaults.
    EXPECT_EQ(Status().m_nRepresentationType, 1);
    EXPECT_EQ(Status().m_nRestartOffset, 10);
}

TEST_F(PassiveCommandsTest, AnnouncedAddress) {
    // The value 1 announces the address in Fixed_Ip in place of the one the control connection
    // came in on.
    SetOption(DomainOption::Passive_Type, 1);
    SetOption(DomainOption::Fixed_Ip, CStdStr("203.0.113.7"));
    ClientAt("198.51.100.9");
    std::string address;
    EXPECT_GT(AnnouncedPort(Reply("PASV"), &address), 0);
    EXPECT_EQ(address, "203.0.113.7");

    // A LAN client is given the address it reached us at.
    SetOption(DomainOption::Use_LANIP_For_LAN_Client_Passive, 1);
    // Passive_Type is still 1 here, so the LAN option takes precedence over the fixed address for
    // a client in a private range.
    ClientAt("192.168.1.20");
    EXPECT_GT(AnnouncedPort(Reply("PASV"), &address), 0);
    EXPECT_EQ(address, "127.0.0.1");

    // Text that is no IPv4 address would break the 227 reply.
    SetOption(DomainOption::Use_LANIP_For_LAN_Client_Passive, 0);
    SetOption(DomainOption::Fixed_Ip, CStdStr("ftp.example.com"));
    EXPECT_GT(AnnouncedPort(Reply("PASV"), &address), 0);
    // A host name cannot be written as four numbers, so the server's own address is announced
    // instead.
    EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(PassiveCommandsTest, PassiveModeCanBeSwitchedOffAndLocked) {
    // The value 3 refuses the passive commands, as 2 does the active ones.
    SetOption(DomainOption::Allow_Passive_Active_Mode, 3);
    EXPECT_EQ(Reply("PASV"), "530 PASV command is unavailable, please use PORT command instead.");
    EXPECT_EQ(Reply("EPSV"), "530 EPSV command is unavailable, please use PORT command instead.");
    SetOption(DomainOption::Allow_Passive_Active_Mode, 1);

    // EPSV ALL binds the session to EPSV: PASV and PORT are refused from here on, while a plain
    // EPSV still opens a listener.
    EXPECT_EQ(Reply("EPSV ALL").substr(0, 3), "229");
    EXPECT_EQ(Reply("PASV"),
              "530 PASV command unavailable due to EPSV ALL request be sent. Please reconnect "
              "using PASV.");
    EXPECT_EQ(Reply("PORT 127,0,0,1,4,1").substr(0, 4), "530 ");
    EXPECT_EQ(Reply("EPSV").substr(0, 3), "229");
}

TEST_F(PassiveCommandsTest, PortRangeInUseGets425) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor holds it until the test ends, and as
    // the range is set to this one port, there is nothing left for PASV to open.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int held = holder.local_endpoint().port();
    SetOption(DomainOption::Min_Passive_Port, held);
    SetOption(DomainOption::Max_Passive_Port, held);
    EXPECT_EQ(Reply("PASV"), "425 Failed to create socket.");
    // A failed PASV must leave no trace of passive mode, or a later transfer would wait on a
    // listener that does not exist.
    EXPECT_EQ(Status().m_nPassive, 0);
    EXPECT_EQ(Status().m_pDataSocket, nullptr);
}

// An account alone holds every port of the range, and is then told that its account holds
// them; the ports come in no order a client could guess.
TEST_F(PassiveCommandsTest, AnAccountAloneHoldsTheWholeRangeButCannotGuessTheNextPort) {
    const int first = FreeLoopbackPort();
    // Up to 40 ports, enough for their order to tell something.
    const int last = std::min(first + 39, 65535);
    SetOption(DomainOption::Min_Passive_Port, first);
    SetOption(DomainOption::Max_Passive_Port, last);
    // Listeners of other sessions of the same user, waiting for clients that never come.
    std::vector<std::shared_ptr<data_session>> waiting;
    std::vector<int> ports;
    for (;;) {
        // Opened for bob, the user the fixture logged in, so these listeners count towards the
        // same account as the PASV below.
        auto listener = std::make_shared<data_session>(&control_, kDomain, "bob");
        const int port = listener->Open("127.0.0.1");
        // Open returns -1 once no port is to be had, which ends the loop.
        if (port == -1) {
            listener->Close();
            break;
        }
        ports.push_back(port);
        waiting.push_back(listener);
        // Stops the test if more listeners open than the range has ports; otherwise the loop might
        // not end.
        ASSERT_LE(waiting.size(), static_cast<size_t>(last - first + 1));
    }
    // Each port the system let the test take.
    EXPECT_GE(waiting.size() + 2, static_cast<size_t>(last - first + 1));
    // The reply names the account as the cause, unlike the plain "425 Failed to create socket."
    // for a port that something else holds.
    EXPECT_EQ(Reply("PASV"),
              "425 Too many passive connections of your account are waiting for their client; "
              "try again shortly.");
    // Counts the ports that lie exactly one above the one handed out before. Forty ports in
    // ascending order would give 39, and 39 + 1 is not less than 40, so the check below would
    // fail.
    int neighbours = 0;
    for (size_t i = 1; i < ports.size(); ++i) {
        neighbours += ports[i] == ports[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_LT(neighbours + 1, static_cast<int>(ports.size()));

    // A listener that goes gives its place back.
    waiting.front()->Close();
    // The front listener was closed just before, so one port is free again and the same command
    // that was refused succeeds.
    EXPECT_GT(AnnouncedPort(Reply("PASV")), 0);
    for (const auto& listener : waiting) {
        listener->Close();
    }
}

// A session that asks again for a listener while no data connection of it opened keeps the
// time it began to wait: asking again, also after PORT, does not make its listener new.
TEST_F(PassiveCommandsTest, AskingAgainKeepsTheWaitOfAListenerNoClientCameTo) {
    // Gives no value when the session has no data connection object, so the caller can ask after
    // any command.
    const auto waiting_since = [&] {
        FTP_DATA_Service_Interface* connection = Status().m_pDataSocket;
        return connection ? connection->PassiveWaitingSince() : std::nullopt;
    };
    ASSERT_GT(AnnouncedPort(Reply("PASV")), 0);
    const auto first = waiting_since();
    // Without a value here, the comparisons below could hold between two empty results and prove
    // nothing.
    ASSERT_TRUE(first);
    ClientAt("127.0.0.1");
    // PORT stands between two passive commands on purpose: the last PASV must still report the
    // first time, although the session had turned to active mode in between.
    for (const char* again : {"PASV", "EPSV", "PORT 127,0,0,1,4,1", "PASV"}) {
        SCOPED_TRACE(again);
        // A reply starting with 4 would mean that no listener opened, and the row would then check
        // nothing.
        ASSERT_NE(Reply(again).substr(0, 1), "4");
        // After PORT there may be no listener to ask, so the time is compared only when there is
        // one.
        if (Status().m_pDataSocket) {
            EXPECT_EQ(waiting_since(), first);
        }
    }
}

// An IPv6 control connection: PASV cannot name the address (RFC 2428), EPSV can.
class Ipv6Control : public FakeControl {
public:
    // Reports an IPv6 loopback address as the server's end of the control connection, which makes
    // the parser treat the session as IPv6.
    bool GetServerName(CStdStr& address, CStdStr& port) override {
        address = "::1";
        port = "21";
        return true;
    }
};

TEST_F(PassiveCommandsTest, PasvIsRefusedOnIpv6) {
    // The fixture's own parser sits on an IPv4 control, so this test builds a second one. The
    // control is declared first and so outlives the parser that keeps a pointer to it.
    Ipv6Control control;
    CCommandParser parser(&control, kDomain);
    parser.SetPeerName();
    parser.SetServerName();
    parser.Parse("USER bob");
    parser.Parse("PASS secret");
    // Drops the replies to the login, so that the next lines taken belong to PASV.
    control.TakeLines();
    parser.Parse("PASV");
    EXPECT_EQ(control.TakeLines(),
              std::vector<std::string>{"522 PASV works over IPv4 only, use EPSV"});
    // The mirror image of the IPv4 session: here protocol 1 is refused and the reply offers 2.
    parser.Parse("EPSV 1");
    EXPECT_EQ(control.TakeLines(),
              std::vector<std::string>{"522 Network protocol not supported, use (2)"});
    parser.Parse("EPSV 2");
    const std::vector<std::string> lines = control.TakeLines();
    // Must hold before lines[0] is read below, as an empty vector has no first element.
    ASSERT_EQ(lines.size(), 1u);
    // A host without IPv6 loopback cannot listen there.
    EXPECT_TRUE(lines[0].rfind("229 Entering Extended Passive Mode (|||", 0) == 0 ||
                lines[0] == "425 Failed to create socket.")
        << lines[0];
    parser.Close();
}

}  // namespace
