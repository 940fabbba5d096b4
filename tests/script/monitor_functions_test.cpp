/*
 * Calls the monitoring functions from Lua the way administration pages do and compares what the
 * chunks return as text. It covers temporary address blocks, messages to connected FTP sessions,
 * and the chart and statistics figures. Page(session) gives a state with the rights of that
 * session, while Script() prepares and removes entries whatever the page under test may do. The
 * fake control connections record the replies a client would receive, so a message can be followed
 * from the Lua call to the wire text.
 */
#include "script/monitor_functions.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "admin_domain_fixture.h"
#include "domain/domain.h"

namespace {

class MonitorTest : public AdminDomainTest {
protected:
    void SetUp() override {
        AdminDomainTest::SetUp();
        // The calls below act on this instance, so it must exist before a test body runs; TearDown
        // removes it before the base fixture goes.
        CMultiBase<domain>::createinstance(kDomain);
    }

    void TearDown() override {
        CMultiBase<domain>::uninstance(kDomain);
        AdminDomainTest::TearDown();
    }

    static std::string Call(const std::string& function, const std::string& rest = "") {
        return function + "(" + Domain() + (rest.empty() ? "" : ", " + rest) + ")";
    }
};

TEST_F(MonitorTest, TemporaryBlocksAreClampedListedInOrderAndLifted) {
    struct Row {
        const char* name;
        const char* address;
        const char* seconds;
        int at_least;
        int at_most;
    };
    // The lower bounds leave room for seconds that pass before the list is read: 5000000 is
    // clamped to 1000000, and anything down to 999990 is accepted.
    const Row rows[] = {
        {"zero seconds block for one", "10.0.0.3", "0", 1, 1},
        {"beyond the cap", "10.0.0.1", "5000000", 999990, 1000000},
        {"a range pattern is stored as given", "10.0.0.*", "30", 25, 30},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(page->Eval("return " +
                             Call("c_AddTempBlockIp", Quoted(row.address) + ", " + row.seconds)),
                  "true");
    }
    const std::string listed =
        page->Eval("local out = {} for _, b in ipairs(" + Call("c_GetTempBlockIpList") +
                   ") do out[#out + 1] = b.ip end return table.concat(out, ' ')");
    // Byte order of the address text; the one-second block may have run out already.
    EXPECT_EQ(listed.substr(0, 17), "10.0.0.* 10.0.0.1") << listed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int seconds = std::stoi(
            page->Eval("for _, b in ipairs(" + Call("c_GetTempBlockIpList") + ") do if b.ip == '" +
                       row.address + "' then return b.sec end end return -1"));
        if (seconds != -1) {  // the one-second block may have run out already
            EXPECT_GE(seconds, row.at_least == 1 ? 1 : row.at_least);
            EXPECT_LE(seconds, row.at_most);
        }
    }
    // Again: a new end, one entry.
    page->Eval("c_AddTempBlockIp(" + Domain() + ", '10.0.0.1', 100)");
    EXPECT_EQ(page->Eval("local n = 0 for _, b in ipairs(" + Call("c_GetTempBlockIpList") +
                         ") do if b.ip == '10.0.0.1' then n = n + 1 assert(b.sec <= 100) end "
                         "end return n"),
              "1");
    EXPECT_EQ(page->Eval("return " + Call("c_DelTempBlockIp", "'10.0.0.1'")), "true");
    // The result tells whether an entry was removed: true once, then false, and false for an
    // address that was not blocked.
    EXPECT_EQ(page->Eval("return " + Call("c_DelTempBlockIp", "'10.0.0.1'")), "false");
    EXPECT_EQ(page->Eval("return " + Call("c_DelTempBlockIp", "'10.0.0.2'")), "false");
    EXPECT_EQ(page->Eval("return c_AddTempBlockIp('nosuchdomain', '1.1.1.1', 5)"), "nil");
}

TEST_F(MonitorTest, BlocksNeedTheDomainRightWhileReadersList) {
    struct Row {
        const char* name;
        const char* session;
        bool lists;
        bool changes;
    };
    const Row rows[] = {
        {"page without session", "", false, false},
        {"read-only administrator", kReadOnly, true, false},
        {"domain administrator of another domain", kOtherDomainAdmin, false, false},
        {"full administrator", kFull, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        // The block is added outside the page under test, so the list and the delete have an entry
        // to work on even where the page itself may not add one.
        Script()->Eval(Call("c_AddTempBlockIp", "'10.9.9.9', 60"));
        // The inner brackets turn a call that returns nothing into one nil; type() without an
        // argument would raise an error.
        EXPECT_EQ(page->Eval("return type((" + Call("c_GetTempBlockIpList") + "))"),
                  row.lists ? "table" : "nil");
        EXPECT_EQ(page->Eval("return " + Call("c_DelTempBlockIp", "'10.9.9.9'")),
                  row.changes ? "true" : "nil");
        EXPECT_EQ(page->Eval("return " + Call("c_AddTempBlockIp", "'10.8.8.8', 60")),
                  row.changes ? "true" : "nil");
        // Only the full administrator's row adds this address; lifting it here keeps the rows
        // independent.
        Script()->Eval(Call("c_DelTempBlockIp", "'10.8.8.8'"));
    }
}

TEST_F(MonitorTest, SiteMessagesReachFtpSessionsAsOneCutLine) {
    FakeControlConnection ftp;
    FakeControlConnection other_ftp;
    const long id = AddFtpSession(ftp, "bob", "10.1.1.1");
    AddFtpSession(other_ftp, "carol", "10.1.1.2");
    // A session without a control connection has nowhere to receive a message, so its message log
    // stays empty even after the broadcast.
    CConnection no_control;
    no_control.m_strUser = "sftpuser";
    const long silent = Registry()->AddConnection(no_control);
    auto page = Page(kFull);

    page->Eval(Call("c_SendSiteMsg", std::to_string(id) + ", string.rep('x', 2000)"));
    ASSERT_EQ(ftp.responses.size(), 1u);
    // The cut applies to the message alone: 2000 characters become 1024, and the '214 ' in front
    // comes on top.
    EXPECT_EQ(ftp.responses[0], "214 " + std::string(1024, 'x'));
    EXPECT_TRUE(other_ftp.responses.empty());

    page->Eval(Call("c_BroadcastSiteMsg", "'line one\\r\\nline two'"));
    ASSERT_EQ(ftp.responses.size(), 2u);
    // Carriage return and line feed each become a space, hence the two spaces. A line break left
    // in would split the reply into two protocol lines.
    EXPECT_EQ(ftp.responses[1], "214 line one  line two");
    ASSERT_EQ(other_ftp.responses.size(), 1u);

    const std::string log = page->Eval("return " + Call("c_GetSiteMsg", std::to_string(id)));
    EXPECT_NE(log.find("] Local Manager: line one  line two\r\n"), std::string::npos);
    EXPECT_EQ(page->Eval("return " + Call("c_GetSiteMsg", std::to_string(silent))), "");
    EXPECT_EQ(page->Eval("return " + Call("c_GetSiteMsg", "987654")), "");

    // Refused: nothing reaches the client.
    Page(kReadOnly)->Eval(Call("c_SendSiteMsg", std::to_string(id) + ", 'no'"));
    Page(kOtherDomainAdmin)->Eval(Call("c_BroadcastSiteMsg", "'no'"));
    EXPECT_EQ(ftp.responses.size(), 2u);
    // The sessions are ended while the fake connections, which are locals of this test, still
    // exist.
    Registry()->KickAllConnections();
}

TEST_F(MonitorTest, ChartsStatisticsAndSessionFigures) {
    auto page = Page(kFull);
    const std::string sessions = page->Eval("return " + Call("c_GetChartData", "2, 2"));
    // 59 commas separate 60 values.
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), ','), 59) << sessions;
    EXPECT_EQ(sessions.find(' '), std::string::npos);
    for (const char* other : {"3, 0", "0, 5", "-1, 1"}) {
        SCOPED_TRACE(other);
        // An unsupported pair of chart arguments gives empty text, which differs from the nil
        // returned for an unknown domain.
        EXPECT_EQ(page->Eval("return " + Call("c_GetChartData", other)), "");
    }
    EXPECT_EQ(page->Eval("return c_GetChartData('nosuchdomain', 0, 0)"), "nil");

    FakeControlConnection ftp;
    const long id = AddFtpSession(ftp, "bob", "10.1.1.1");
    const std::string statistic = "local s = " + Call("c_GetDomainStatistic") + " return ";
    EXPECT_EQ(page->Eval(statistic + "s.running_time"), "0") << "the domain is stopped";
    EXPECT_EQ(page->Eval(statistic + "s.current_session"), "1");
    EXPECT_EQ(page->Eval(statistic + "s.total_session"), "1");
    EXPECT_EQ(page->Eval(statistic + "s.down_bytes + s.up_files"), "0");
    EXPECT_EQ(page->Eval("return c_GetDomainStatistic('nosuchdomain')"), "nil");

    EXPECT_EQ(page->Eval("return " + Call("c_GetSessionLiveTime", "987654")), "0");
    EXPECT_EQ(page->Eval("return " + Call("c_GetSessionLiveTime", std::to_string(id)) + " >= 0"),
              "true");
    EXPECT_EQ(page->Eval("return " + Call("c_GetSessionStatistic", "987654")), "nil");

    EXPECT_EQ(page->Eval("return type(c_GetServerStatistic())"), "table");
    // Figures for the whole server are withheld from an administrator of a single domain.
    EXPECT_EQ(Page(kOtherDomainAdmin)->Eval("return c_GetServerStatistic()"), "nil");
    // Only the first 31 characters are compared, as the rest of the list depends on the machine.
    EXPECT_EQ(page->Eval("return c_GetLocalIpList():sub(1, 31)"),
              "*,All IPv4 addresses, 127.0.0.1");
    Registry()->KickAllConnections();
}

}  // namespace
