/*
 * Runs entry scripts through LoadLuaPage and checks what the visitor would get back. A test writes
 * run.lua into the installation folder, fills a WebPageRequest and calls Run, then looks at the
 * output, the content type, the extra headers and often at whether the page ran at all. The later
 * tests first construct a CLuaStateManager, so that pages take their Lua state from a pool. The
 * pool's on/off switch is static, which is why the fixture turns it off around each test.
 */
#include <string>

#include <gtest/gtest.h>

#include "script/lua_page_runner.h"
#include "script/lua_state_manager.h"
#include "support/installation_dir.h"

namespace {

class PageRunnerTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        CLuaStateManager::m_bUseStateManager = false;
    }

    void TearDown() override {
        CLuaStateManager::m_bUseStateManager = false;
        InstallationDirTest::TearDown();
    }

    void WebClientPage(const std::string& script) { WriteFile("webclient/run.lua", script); }

    static WebPageRequest Request(const std::string& domain = "demo") {
        WebPageRequest request;
        request.domain = domain;
        request.target = "/main.html";
        request.query = "a=1";
        request.head = "GET /main.html?a=1 HTTP/1.0\r\n\r\n";
        request.client_address = "127.0.0.1";
        return request;
    }

    static WebPageResult Run(const WebPageRequest& request, bool* ran = nullptr) {
        WebPageResult result;
        const bool did_run = LoadLuaPage(request, result);
        if (ran) {
            *ran = did_run;
        }
        return result;
    }
};

// Joins the request's globals with '|' into one line. The ones that may be nil or boolean go
// through tostring, because table.concat raises an error on both.
const char kGlobalsPage[] =
    "echo_out = table.concat({urlparam, filetorun, domain, _REMOTE_IP, tostring(_UseSSL), "
    "tostring(_UPLOADFILE), tostring(_UPLOADNAME), tostring(_GATEWAY), #strContent, "
    "type(md5)}, '|')";

}  // namespace

TEST_F(PageRunnerTest, EachSiteSeesItsOwnRequestGlobals) {
    WebClientPage(kGlobalsPage);
    WriteFile("webadmin/run.lua", kGlobalsPage);
    WebPageRequest request = Request();
    // The explicit length 5 keeps the zero byte in the body. The page still sees a strContent of
    // length 2, so its text ends before that byte.
    request.body = std::string("ab\0cd", 5);
    request.upload_done = true;
    request.upload_name = "notes-12.txt";
    request.secure = true;
    EXPECT_EQ(Run(request).output,
              "a=1|/main.html|demo|127.0.0.1|true|true|notes-12.txt||2|function");
    // Without an upload the upload globals are nil, not false or empty. _GATEWAY is nil here too,
    // but an empty string in the demo domain's page.
    EXPECT_EQ(Run(Request("_ADMINISTRATOR")).output,
              "a=1|/main.html|_ADMINISTRATOR|127.0.0.1|false|nil|nil|nil|0|function");
}

TEST_F(PageRunnerTest, HeadValuesTheScriptLeaves) {
    struct Row {
        const char* name;
        const char* script;
        const char* content_type;
        const char* extra_headers;
    };
    const std::string long_type(200, 't');
    const std::string long_page = "_CONTENTTYPE = string.rep('t', 200)";
    const Row rows[] = {
        {"nothing set", "echo_out = 'x'", "", ""},
        {"one character type is ignored", "_CONTENTTYPE = 'x'", "", ""},
        {"a type", "_CONTENTTYPE = 'application/json'", "application/json", ""},
        {"a cookie line", "_SETCOOKIE = 'Set-Cookie: UID=1\\r\\n'", "", "Set-Cookie: UID=1\r\n"},
        {"a table is no text", "_SETCOOKIE = {}", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WebClientPage(row.script);
        const WebPageResult result = Run(Request());
        EXPECT_EQ(result.content_type, row.content_type);
        EXPECT_EQ(result.extra_headers, row.extra_headers);
    }
    WebClientPage(long_page);
    // An overlong type is cut and not dropped: of 200 characters the first 127 come back.
    EXPECT_EQ(Run(Request()).content_type, long_type.substr(0, 127));
}

TEST_F(PageRunnerTest, PagesThatDoNotRun) {
    bool ran = true;
    EXPECT_EQ(Run(Request(), &ran).output, "");
    EXPECT_FALSE(ran);  // no entry script

    WebClientPage("echo_out = 'ran'");
    WebPageRequest climbing = Request();
    // A '..' segment is refused whether a slash or a backslash follows it, although the entry
    // script exists and could run.
    climbing.target = "/a/../main.html";
    EXPECT_EQ(Run(climbing, &ran).output, "");
    EXPECT_FALSE(ran);
    climbing.target = "/a/..\\main.html";
    EXPECT_EQ(Run(climbing, &ran).output, "");
    EXPECT_FALSE(ran);

    WebClientPage("echo_out = = 1");
    const WebPageResult broken = Run(Request(), &ran);
    // A script with a syntax error still counts as run: the caller gets true, and Lua's message
    // becomes the page output.
    EXPECT_TRUE(ran);
    EXPECT_NE(broken.output.find("run.lua:1: unexpected symbol near '='"), std::string::npos)
        << broken.output;
}

TEST_F(PageRunnerTest, APooledStateServesTheNextVisitorClean) {
    CLuaStateManager pool(1);
    // The first visitor's page sets its session and a cookie, then fails.
    WebClientPage(
        "_SESSION_ID = string.rep('a', 64) _SESSION = {username = 'bob'} "
        "_SETCOOKIE = 'Set-Cookie: UID=' .. _SESSION_ID .. '\\r\\n' "
        "_CACHE_ID.kept = 'yes' error('first page failed')");
    EXPECT_NE(Run(Request()).output.find("first page failed"), std::string::npos);

    // The next visitor has no cookie: the page must not see the first one's session, must not
    // read the old error and must not send the old cookie.
    WebClientPage(
        "echo_out = type(_SESSION_ID) .. ' ' .. type(_SESSION) .. ' ' .. tostring(_CACHE_ID.kept)");
    const WebPageResult next = Run(Request());
    // The session globals are gone while _CACHE_ID.kept survives: the cache table belongs to the
    // state, not to one visitor.
    EXPECT_EQ(next.output, "nil nil yes");
    EXPECT_EQ(next.extra_headers, "");
    EXPECT_TRUE(CLuaStateManager::m_bUseStateManager);
    lua_State* state = CLuaStateManager::PopState();
    ASSERT_NE(state, nullptr);
    // An empty stack shows that neither the error nor the page's values were left behind. The
    // state then goes back, because the pool closes only what it holds.
    EXPECT_EQ(lua_gettop(state), 0);
    CLuaStateManager::PushState(state);
}

TEST_F(PageRunnerTest, AFileErrorInAPooledStateSwitchesThePoolOff) {
    CLuaStateManager pool(1);
    WebClientPage("dofile('missing.lua')");
    const WebPageResult failed = Run(Request());
    EXPECT_EQ(failed.output.rfind("cannot open", 0), 0u) << failed.output;
    EXPECT_NE(failed.output.find(", please try to refresh the web page."), std::string::npos);
    EXPECT_FALSE(CLuaStateManager::m_bUseStateManager);

    // From now on fresh states: the cache tables start empty and the pool keeps its state.
    WebClientPage("echo_out = tostring(_CACHE_ID.kept) _CACHE_ID.kept = 'yes'");
    EXPECT_EQ(Run(Request()).output, "nil");
    // The first of these runs stored 'yes' after reading, so a second 'nil' shows that the two did
    // not share a state.
    EXPECT_EQ(Run(Request()).output, "nil");
    lua_State* state = CLuaStateManager::PopState();
    EXPECT_NE(state, nullptr);
    CLuaStateManager::PushState(state);
}

TEST_F(PageRunnerTest, AnEmptyPoolRunsNoPage) {
    // A pool without states still counts as in use: the page finds nothing to take and is refused,
    // not given a fresh state.
    CLuaStateManager pool(0);
    WebClientPage("echo_out = 'ran'");
    bool ran = true;
    EXPECT_EQ(Run(Request(), &ran).output, "");
    EXPECT_FALSE(ran);
}

// A checksum's page runs beside the workers for as long as its read takes: it takes a state of
// its own, never one that the workers' pages wait for.
TEST_F(PageRunnerTest, AChecksumsPageTakesNoPooledState) {
    CLuaStateManager pool(0);
    WebClientPage("echo_out = 'ran'");
    WebPageRequest request = Request();
    // Setting client_gone is what gives the request its own state; with the same empty pool, a
    // request without it does not run.
    request.client_gone = [] { return false; };
    bool ran = false;
    EXPECT_EQ(Run(request, &ran).output, "ran");
    EXPECT_TRUE(ran);
}
