/*
 * Checks the Lua functions through which administration pages read and replace event handlers, and
 * which administrators may use them. The cases evaluate short scripts and compare the returned
 * text, the stored handler or the saved file. The first case uses a plain state; the rights case
 * uses states from Page, which are marked as administration pages and carry a _SESSION table with
 * the administrator's rights.
 */
#include "events/event_admin_functions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_fixture.h"
#include "script/lua_module.h"

namespace {

class EventAdminTest : public EventTest {
protected:
    void SetUp() override {
        EventTest::SetUp();
        g_AddAdministrationFamily(&g_EventAdminFunctions);
    }

    // An empty session text leaves _SESSION unset, which stands for a page before login.
    static std::unique_ptr<LuaStateHolder> Page(const std::string& session) {
        auto page = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        g_MarkAdminPageState(page->get());
        page->Eval(session);
        return page;
    }
};

// The fourteen values of a handler as a script passes them, after domain and index.
constexpr char kHandler[] =
    "true, '/bin/true', '%Name', false, 'ev.log', 'line', 0, 'ops@example.org', 'subject', "
    "'body', '', 3, nil, 'return true'";

TEST_F(EventAdminTest, HandlersTravelAsFourteenValues) {
    struct Row {
        const char* name;
        const char* setter;
        const char* getter;
        int set_index;
        int read_index;
        const char* file;
    };
    // Indexes outside the table are moved to its nearest end. FTP has 27 events, so 40 is stored
    // at 26, and -1 is stored at 0.
    const std::vector<Row> rows = {
        {"FTP, index above the table", "c_SetFTPEvent", "c_GetFTPEvent", 40, 26, "ftpevents.xml"},
        {"SSH, negative index", "c_SetSSHEvent", "c_GetSSHEvent", -1, 0, "sshevents.xml"},
        {"HTTP", "c_SetHTTPEvent", "c_GetHTTPEvent", 5, 5, "webevents.xml"},
    };
    LuaStateHolder script(InitAdminLuaModule());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(script.Eval(std::string("return ") + row.setter + "('" + kDomain + "', " +
                              std::to_string(row.set_index) + ", " + kHandler + ")"),
                  "true");
        const std::string read =
            std::string(row.getter) + "('" + kDomain + "', " + std::to_string(row.read_index) + ")";
        // select('#') also counts nil values, which the length of a table would not do reliably.
        EXPECT_EQ(script.Eval("return select('#', " + read + ")"), "14");
        // 0 is a true value in scripts, so mail is on; nil switches the script off.
        EXPECT_EQ(script.Eval("local v = {" + read +
                              "} return tostring(v[1]) .. '|' .. v[2] .. '|' .. v[3] .. '|' .. "
                              "tostring(v[4]) .. '|' .. tostring(v[7]) .. '|' .. v[8] .. '|' .. "
                              "v[12] .. '|' .. tostring(v[13]) .. '|' .. v[14]"),
                  "true|/bin/true|%Name|false|true|ops@example.org|3|false|return true");
        // The setter must also save the handler to the domain's file, not just change it in
        // memory.
        EXPECT_NE(InstallationFiles::ReadFile(DomainPath(row.file)).find("ops@example.org"),
                  std::string::npos);
    }
    // An unknown domain returns no values at all, not a nil, hence the count 0.
    EXPECT_EQ(script.Eval("return select('#', c_GetFTPEvent('nodomain', 0))"), "0");

    // The pages name the events by their index, from 0.
    EXPECT_EQ(script.Eval("return #c_GetEventNameList('ftp') .. #c_GetEventNameList('ssh') .. "
                          "#c_GetEventNameList('http')"),
              "272525");
    // Lua tables count from 1, so entry 27 is the event with index 26.
    EXPECT_EQ(script.Eval("return c_GetEventNameList('ftp')[27]"), g_ftp_events[26]);
    EXPECT_EQ(script.Eval("return select('#', c_GetEventNameList('smtp'))"), "0");
}

TEST_F(EventAdminTest, OnlyFullAdministratorsReplaceHandlers) {
    struct Row {
        const char* name;
        std::string session;
        bool reads;
    };
    // Reading and replacing are separate rights: the first two sessions may read this domain's
    // handlers, yet none of the four may change them.
    const std::vector<Row> rows = {
        {"read-only administrator", "_SESSION = {admin = 'v', admin_readonly = 1}", true},
        {"domain administrator of the domain",
         std::string("_SESSION = {admin = 'k', admin_domainadmin = 1, admin_domainlist = '") +
             kDomain + "'}",
         true},
        {"domain administrator of another domain",
         "_SESSION = {admin = 'k', admin_domainadmin = 1, admin_domainlist = 'other'}", false},
        {"page before login", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        page->Eval(std::string("c_SetFTPEvent('") + kDomain + "', 3, " + kHandler + ")");
        // kHandler starts with true for Enable_Execute, so false here means that the call changed
        // nothing. The rows share index 3, so a write that got through would also fail the rows
        // after it.
        EXPECT_FALSE(Events().GetFTPEvent(3).Enable_Execute);
        EXPECT_EQ(
            page->Eval(std::string("return select('#', c_GetFTPEvent('") + kDomain + "', 3))"),
            row.reads ? "14" : "0");
    }
    // The same call from an administrator without restrictions succeeds, which shows that the
    // refusals above come from the rights and not from a malformed call.
    Page("_SESSION = {admin = 'root'}")
        ->Eval(std::string("c_SetFTPEvent('") + kDomain + "', 3, " + kHandler + ")");
    EXPECT_TRUE(Events().GetFTPEvent(3).Enable_Execute);
}

}  // namespace
