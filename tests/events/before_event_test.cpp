/*
 * Checks the scripts that run before an operation and can refuse it, and one that runs after an
 * operation in the background. A case stores a handler with a Set call and fires the event; the
 * result of the Before call says whether the operation may go ahead. Scripts see the session's
 * values both in the EventVariables table and as % variables expanded in their text, and answer
 * through the globals bCancelEvent and bSelfAuthenticated.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "events/event_expander.h"
#include "events/event_fixture.h"
#include "events/script_runner.h"

namespace {

using BeforeEvents = EventTest;

// These are event indexes; the log calls number 25 BeforeFileDeleted.
constexpr int kFtpBeforeDelete = 25;
constexpr int kFtpBeforeUpload = 24;

}  // namespace

TEST_F(BeforeEvents, ScriptDecidesThroughItsGlobals) {
    struct Case {
        const char* name;
        std::string script;
        bool allowed;
    };
    // Lua's idea of truth decides: only nil and false let the operation go on, so 0 cancels. In
    // the loop row n ends at 55, which makes "n ~= 55" false. In the last row ".." binds tighter
    // than "~=", so s is compared with the whole joined text.
    const std::vector<Case> cases = {
        {"no veto", "x = 1", true},
        {"true cancels", "bCancelEvent = true", false},
        {"0 is true in Lua", "bCancelEvent = 0", false},
        {"nil does not cancel", "bCancelEvent = nil", true},
        {"the returned value is not looked at", "bCancelEvent = true return false", false},
        {"session values are offered as a table", "bCancelEvent = EventVariables.Name ~= 'alice'",
         true},
        {"variables expand inside literals", "bCancelEvent = '%Name' ~= 'alice'", true},
        {"loops run", "local n = 0 for i = 1, 10 do n = n + i end bCancelEvent = n ~= 55", true},
        // Text in a string literal is data: nothing is spliced into it.
        {"literal with do stays as written",
         "local s = \"keep do this\" bCancelEvent = s ~= 'keep d' .. 'o this'", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Events().SetFTPEvent(kFtpBeforeDelete, LuaHandler(row.script));
        EXPECT_EQ(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession), row.allowed);
    }
}

TEST_F(BeforeEvents, WithoutScriptTheOperationGoesAhead) {
    tag_event record = LuaHandler("bCancelEvent = true");
    // The record keeps its cancelling script and only the switch is off, so the operation going
    // ahead shows that the switch counts.
    record.Enable_Lua = false;
    Events().SetFTPEvent(kFtpBeforeUpload, record);
    // A session need not even ask.
    EXPECT_FALSE(Events().BeforeEventRuns(EventKind::Ftp, kFtpBeforeUpload));
    EXPECT_TRUE(Events().BeforeFTPEvent(kFtpBeforeUpload, kSession));
    EXPECT_EQ(DomainLogText().find("lua script"), std::string::npos);
    record.Enable_Lua = true;
    Events().SetFTPEvent(kFtpBeforeUpload, record);
    EXPECT_TRUE(Events().BeforeEventRuns(EventKind::Ftp, kFtpBeforeUpload));
}

// A veto that a client can break must not let the client through.
TEST_F(BeforeEvents, FailingScriptRefusesAndLogsTheLuaError) {
    // This script does not compile and so never sets bCancelEvent; the refusal comes from the
    // failure itself. The second script below compiles and fails while running.
    Events().SetFTPEvent(kFtpBeforeDelete, LuaHandler("if then"));
    EXPECT_FALSE(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("Failed to execute lua script of event BeforeFileDeleted."),
              std::string::npos)
        << log;
    // Lua's syntax error names the offending token, which shows that its own message reached the
    // log.
    EXPECT_NE(log.find("'then'"), std::string::npos) << log;

    Events().SetFTPEvent(kFtpBeforeDelete, LuaHandler("error('refused by policy')"));
    EXPECT_FALSE(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession));
    EXPECT_NE(DomainLogText().find("refused by policy"), std::string::npos);
}

TEST_F(BeforeEvents, ClientTextCannotEscapeTheScript) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"right password", "bob", "s3cret", true},
        {"wrong password", "bob", "guess", false},
        {"quote ends the literal", "bob", "x\" bCancelEvent = false --", false},
        {"single quote and long bracket", "bob", "x' ]] bCancelEvent = false --[[", false},
        {"backslash and line break", "bob", "x\\\n bCancelEvent = false", false},
        {"password variable inside the user name", "%Password", "s3cret", false},
    };
    // Both variables stand inside double-quoted literals. Inserted raw, the password x" would
    // close its literal and the rest would be read as code; escaped, it is merely a wrong password
    // and is refused.
    Events().SetFTPEvent(22, LuaHandler("if \"%Name\" ~= 'bob' or \"%Password\" ~= 's3cret' then "
                                        "bCancelEvent = true end"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        bool self_authenticated = false;
        EXPECT_EQ(
            Events().BeforeFTPLoginEvent(self_authenticated, kSession, row.user, row.password),
            row.allowed);
        EXPECT_FALSE(self_authenticated);
    }
}

TEST_F(BeforeEvents, LoginScriptMayAuthenticateTheUser) {
    Events().SetSSHEvent(20, LuaHandler("bSelfAuthenticated = EventVariables.Password == 'pw'"));
    bool self_authenticated = false;
    EXPECT_TRUE(Events().BeforeSSHLoginEvent(self_authenticated, kSession, "bob", "pw"));
    EXPECT_TRUE(self_authenticated);

    Events().SetWebEvent(20, LuaHandler("bSelfAuthenticated = true bCancelEvent = '%IP' ~= "
                                        "'192.0.2.1'"));
    // Reset first, or the true left by the SSH login would satisfy the check below.
    self_authenticated = false;
    EXPECT_TRUE(
        Events().BeforeWebLoginEvent(self_authenticated, "", "d1", "192.0.2.1", "bob", "pw"));
    EXPECT_TRUE(self_authenticated);
}

TEST_F(BeforeEvents, WebLinkDownloadSeesTheLinkValues) {
    const std::string file = Path("shared/a'b.txt");
    WriteFile(file, "xy");
    // The apostrophe in the file name would end the single-quoted literal if it were not escaped.
    // %FileSize stands outside quotes as a number, 2 for the two bytes written above.
    Events().SetWebEvent(21, LuaHandler("bCancelEvent = not ('%Name' == '<WEBLINK>' and "
                                        "'%FileName' == \"a'b.txt\" and %FileSize == 2)"));
    EXPECT_TRUE(Events().BeforeWebEvent(21, "", "d1", "192.0.2.1", file));
}

// A user signed in twice (two tabs) asks from the second: its own last file decides, not the
// one of the account's first session.
TEST_F(BeforeEvents, WebScriptSeesTheSessionThatAsks) {
    CMultiBase<CConnectionManager>::createinstance(kDomain);
    std::vector<CStdStr> tabs;
    std::vector<long> ids;
    for (const char* last_file : {"/pub/keep.txt", "/pub/report.txt"}) {
        CConnection record;
        record.m_strUser = "alice";
        record.m_strWebSessionId = g_CreateWebSessionId();
        WriteFile(g_WebSessionFilePath(record.m_strWebSessionId),
                  "_SESSION['username']=[[alice]]\n");
        tabs.push_back(record.m_strWebSessionId);
        {
            CMultiBase<CConnectionManager>::PTR sessions(
                CMultiBase<CConnectionManager>::getinstance(kDomain));
            ids.push_back(sessions->AddWebConnection(record));
        }
        ASSERT_GT(ids.back(), 0);
        EventSession session;
        session.LastFile = last_file;
        // The id returned by AddWebConnection links the tab's web session to its event values, so
        // each tab has its own last file.
        sources_.Sessions[ids.back()] = session;
    }
    // Takes away the fixture's own session, so that it cannot answer for alice.
    sources_.Sessions.erase(kSession);
    // The first tab has the lower id. A lookup by user name that stopped at the first match would
    // find keep.txt for both tabs and refuse the second one too.
    ASSERT_LT(ids[0], ids[1]);
    Events().SetWebEvent(21, LuaHandler("bCancelEvent = '%FileName' == 'keep.txt'"));
    EXPECT_FALSE(Events().BeforeWebEvent(21, tabs[0], "", "", ""));
    EXPECT_TRUE(Events().BeforeWebEvent(21, tabs[1], "", "", ""));
    CMultiBase<CConnectionManager>::uninstance(kDomain);
}

TEST_F(BeforeEvents, EndlessLoopIsCutShortAndRefuses) {
    // The limit outlasts this call, so it is raised again right after the script ends; otherwise
    // later scripts would also be cut off at 200 ms. The check in between is an EXPECT, which does
    // not leave the test early.
    g_SetEventScriptTimeLimit(std::chrono::milliseconds(200));
    Events().SetFTPEvent(kFtpBeforeDelete, LuaHandler("while true do end"));
    EXPECT_FALSE(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession));
    g_SetEventScriptTimeLimit(std::chrono::seconds(600));
    EXPECT_NE(DomainLogText().find("lua execution timeout!"), std::string::npos) << DomainLogText();
}

TEST_F(BeforeEvents, AScriptStopsAtItsMemoryLimit) {
    // The table keeps every 1 MB string reachable, so the collector cannot free them. All 100000
    // would take about 98 GB, so the limit is met long before the loop ends.
    Events().SetFTPEvent(kFtpBeforeDelete,
                         LuaHandler("local t = {} for i = 1, 100000 do "
                                    "t[i] = string.rep('x', 1024 * 1024) .. i end"));
    EXPECT_FALSE(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession));
    EXPECT_NE(DomainLogText().find("not enough memory"), std::string::npos) << DomainLogText();
}

TEST_F(BeforeEvents, ScriptsOfOneEventRunSideBySide) {
    // Each script waits until the other has started: with a lock held across the script, the
    // second would never start and both would run into their time limit.
    const std::string flag_a = Path("a.flag");
    const std::string flag_b = Path("b.flag");
    auto script = [](const std::string& mine, const std::string& other) {
        // Each script creates its own flag before waiting for the other's; the other way round,
        // both would wait for a file that nobody has made yet.
        const std::string opened = "io.open('" + mine + "', 'w'):close() ";
        const std::string waits = "while not io.open('" + other + "') do ";
        // Giving up after more than 5 seconds sets bCancelEvent, so a blocked partner shows up as
        // a refusal instead of a hang.
        return opened + "local t = os.time() " + waits +
               "if os.time() - t > 5 then bCancelEvent = true break end end";
    };
    Events().SetFTPEvent(kFtpBeforeDelete, LuaHandler(script(flag_a, flag_b)));
    Events().SetFTPEvent(kFtpBeforeUpload, LuaHandler(script(flag_b, flag_a)));
    bool other_allowed = false;
    std::thread other([&] { other_allowed = Events().BeforeFTPEvent(kFtpBeforeUpload, kSession); });
    EXPECT_TRUE(Events().BeforeFTPEvent(kFtpBeforeDelete, kSession));
    // The join comes before other_allowed is read, since the other thread writes it.
    other.join();
    EXPECT_TRUE(other_allowed);
}

TEST_F(BeforeEvents, AfterEventScriptRunsOffTheCallersThread) {
    const std::string output = Path("lua_action.txt");
    tag_event record = LuaHandler("local f = io.open('" + output +
                                  "', 'w') f:write(EventVariables.Name .. ' %FileName') f:close()");
    Events().SetFTPEvent(10, record);
    Session().LastFile = "/up/x y.txt";
    Events().DoFTPEvent(10, kSession);
    // The script runs on another thread, so its output file can be read only after this wait.
    ASSERT_TRUE(WaitForActions());
    EXPECT_EQ(InstallationFiles::ReadFile(output), "alice x y.txt");
    EXPECT_NE(DomainLogText().find("The lua script of event OnFileUploaded executed successfully."),
              std::string::npos);
}

TEST(LuaQuoting, EveryByteOutsideTheSafeSetIsEscaped) {
    EXPECT_EQ(g_QuoteLuaText("a-Z_0.9/@:,"), "a-Z_0.9/@:,");
    // Escapes have three decimal digits, so a blank becomes \032. Lua reads at most three, so in
    // \1691 below the final 1 remains a character of its own.
    EXPECT_EQ(g_QuoteLuaText("a b\"'\\\n]"), "a\\032b\\034\\039\\092\\010\\093");
    EXPECT_EQ(g_QuoteLuaText("\xc3\xa9"
                             "1"),
              "\\195\\1691");
}
