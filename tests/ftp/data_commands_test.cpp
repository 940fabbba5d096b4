#include <string>

#include <gtest/gtest.h>

#include "ftp/ftp_fixture.h"

namespace {

class DataCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        AddPasswordUser("bob", "secret");
        Login();
    }

    const CCommandParser::CTransferStatus& Status() {
        return CommandParserProbe::Transfer(*parser_);
    }

    void ClientAt(const char* address) { CommandParserProbe::SetClientAddress(*parser_, address); }
};

TEST_F(DataCommandsTest, PortRecordsAddressAndPort) {
    ClientAt("10.0.0.5");
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"), "200 Port command successful");
    EXPECT_EQ(Status().m_strPortAddress, "10.0.0.5");
    EXPECT_EQ(Status().m_nPortPort, 1025);
    EXPECT_EQ(Status().m_nPassive, 0);

    EXPECT_EQ(Reply("PORT 10,0,0,5,4"), "200 Port command successful");
    EXPECT_EQ(Status().m_nPortPort, 1024);
}

TEST_F(DataCommandsTest, PortRefusals) {
    ClientAt("10.0.0.5");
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
    EXPECT_EQ(Reply("EPRT |2|2001:DB8:0::1|2000|"), "200 Extended Port command successful");
    EXPECT_EQ(Reply("EPRT |2|2001:db8::2|2000|"), "530 Illegal IP address for the EPRT command");

    SetOption(DomainOption::Enable_FXP, 1);
    EXPECT_EQ(Reply("PORT 192,168,1,99,4,1"), "200 Port command successful");
    EXPECT_EQ(Reply("PORT 300,1,1,1,4,1"), "550 Port command failed");
}

TEST_F(DataCommandsTest, EprtForms) {
    ClientAt("10.0.0.5");
    EXPECT_EQ(Reply("EPRT |1|10.0.0.5|2000|"), "200 Extended Port command successful");
    EXPECT_EQ(Status().m_strPortAddress, "10.0.0.5");
    EXPECT_EQ(Status().m_nPortPort, 2000);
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
    SetOption(DomainOption::Allow_Passive_Active_Mode, 2);
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"),
              "530 PORT command is unavailable, please use PASV command instead.");
    EXPECT_EQ(Reply("EPRT |1|10.0.0.5|2000|"),
              "530 EPRT command is unavailable, please use PASV command instead.");
    SetOption(DomainOption::Allow_Passive_Active_Mode, 1);
}

TEST_F(DataCommandsTest, TypeModeAndStru) {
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
    EXPECT_EQ(Reply("MODE B"), "504 Command not implemented for that parameter");
    EXPECT_EQ(Reply("MODE Q"), "504 Unknown MODE type");
    EXPECT_EQ(Reply("MODE S"), "200 MODE set to S.");
    EXPECT_EQ(CommandParserProbe::TransferMode(*parser_), 0);
}

TEST_F(DataCommandsTest, RestOffsets) {
    EXPECT_EQ(Reply("REST 4294967296"),
              "350 REST supported. Ready to resume at byte offset 4294967296.");
    EXPECT_EQ(Status().m_nRestartOffset, 4294967296LL);
    EXPECT_EQ(Reply("REST abc"), "350 REST supported. Ready to resume at byte offset 0.");
    EXPECT_EQ(Reply("REST 99999999999999999999"),
              "350 REST supported. Ready to resume at byte offset 0.");
    EXPECT_EQ(Reply("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    EXPECT_EQ(Reply("REST -5"), "501 Restart offset must not be negative");
    EXPECT_EQ(Status().m_nRestartOffset, 100);
}

// Clients send TYPE and REST before or after choosing the data connection; either order holds.
TEST_F(DataCommandsTest, PortKeepsTypeAndRestartOffset) {
    ClientAt("10.0.0.5");
    EXPECT_EQ(Reply("TYPE A"), "200 Type set to A");
    EXPECT_EQ(Reply("REST 10"), "350 REST supported. Ready to resume at byte offset 10.");
    EXPECT_EQ(Reply("PORT 10,0,0,5,4,1"), "200 Port command successful");
    EXPECT_EQ(Status().m_nRepresentationType, 1);
    EXPECT_EQ(Status().m_nRestartOffset, 10);
}

}  // namespace
