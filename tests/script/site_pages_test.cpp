/*
 * Runs the real pages of the site tree through LoadLuaPage and checks their output, headers and
 * effect on sessions. The suite copies the pages into the test installation once; each test then
 * gets the user bob, a few files and a state pool of its own. Page builds a request by hand, and
 * LogIn posts the form through it and returns the id from the cookie, which later requests send
 * back.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/md5_sum.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "script/lua_page_runner.h"
#include "script/lua_state_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// The site tree of the source checkout.
fs::path SiteSource() {
    // Three steps up from tests/script/site_pages_test.cpp lead past script and tests to the root
    // of the checkout, so moving this file to another depth breaks the path.
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "site";
}

void CopyTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // The iterator gives a directory before its contents, so the target folder exists by the time
    // a file is copied into it.
    for (fs::recursive_directory_iterator entry(from), end; entry != end; ++entry) {
        const fs::path target = to / fs::relative(entry->path(), from);
        if (fs::is_directory(entry->path())) {
            fs::create_directories(target);
        } else {
            fs::copy_file(entry->path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace

// The web client's own pages, run as the HTTP service runs them, in one pooled state.
class SitePagesTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        // The base class comes first, as the copies below go into its install_dir_; the teardown
        // runs in the opposite order.
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        fs::create_directories(install_dir_ / "session");
        CopyTree(SiteSource() / "webclient", install_dir_ / "webclient");
        CopyTree(SiteSource() / "lua", install_dir_ / "lua");
    }

    static void TearDownTestSuite() {
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        // One test logs in with a wrong password, and with this protection off that cannot get in
        // the way of the correct logins from the same address.
        SetOption(DomainOption::Anti_Hammer_Enable, 0);
        CUser user;
        user.UserName = "bob";
        // The record holds the MD5 hash, while the login form posts the plain "secret".
        user.Password = MD5Sum("secret").GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        Users().AddUser(user);
        // The name carries markup to test the escaping in the listing, and the dot file below must
        // not be listed at all.
        WriteFile(Home("report <1>.txt"), "12345");
        WriteFile(Home(".hidden"), "h");
        fs::create_directories(Home("docs"));
        // With a single state, consecutive pages share it, so anything one visitor's page left
        // behind would show up in the next one.
        pool_ = std::make_unique<CLuaStateManager>(1);
    }

    void TearDown() override {
        Connections().KickAllConnections();
        pool_.reset();
        // The flag is static and outlives the pool, so it is cleared for tests that run without
        // one.
        CLuaStateManager::m_bUseStateManager = false;
        VfsTest::TearDown();
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    static WebPageResult Page(const std::string& method, const std::string& target,
                              const std::string& cookie = "", const std::string& body = "",
                              bool secure = false) {
        WebPageRequest request;
        request.domain = kDomain;
        request.method = method;
        // "/main.html?UID=ab" becomes the target "/main.html" and the query "UID=ab". Without a
        // question mark, find gives npos and substr takes the whole text. The request line in head
        // keeps the full form.
        const size_t question = target.find('?');
        request.target = target.substr(0, question);
        request.query = question == std::string::npos ? "" : target.substr(question + 1);
        request.head = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (!cookie.empty()) {
            // Another cookie stands before UID, so the page has to pick its own out of several.
            request.head += "Cookie: theme=dark; UID=" + cookie + "\r\n";
        }
        request.head += "\r\n";
        request.body = body;
        request.client_address = "127.0.0.1";
        request.secure = secure;
        WebPageResult result;
        EXPECT_TRUE(LoadLuaPage(request, result)) << target;
        return result;
    }

    // Logs bob in and returns the session id of the cookie.
    static std::string LogIn(bool secure = false) {
        const WebPageResult result =
            Page("POST", "/login.html", "", "username=bob&password=secret", secure);
        std::smatch match;
        // regex_match must cover the whole text, so any further header would fail the check. The
        // second group is optional and must be present exactly when the request was secure.
        const std::regex cookie(
            "Set-Cookie: UID=([0-9a-f]{64}); Path=/; HttpOnly; "
            "SameSite=Strict(; Secure)?\r\n");
        EXPECT_TRUE(std::regex_match(result.extra_headers, match, cookie)) << result.extra_headers;
        EXPECT_EQ(match[1].matched && match[2].matched, secure);
        EXPECT_NE(result.output.find("url=/main.html"), std::string::npos);
        // Without a match the result is an empty string and not a partial id.
        return match[1].matched ? match[1].str() : std::string();
    }

    std::unique_ptr<CLuaStateManager> pool_;
};

TEST_F(SitePagesTest, LoginListsTheHomeFolderAndLogoutEndsTheSession) {
    const WebPageResult form = Page("GET", "/login.html");
    EXPECT_NE(form.output.find("name=\"username\""), std::string::npos);
    EXPECT_EQ(form.content_type, "text/html; charset=utf-8");

    const WebPageResult refused = Page("POST", "/login.html", "", "username=bob&password=nope");
    EXPECT_NE(refused.output.find("Wrong user name or password."), std::string::npos);
    EXPECT_EQ(refused.extra_headers, "");

    const std::string id = LogIn();
    ASSERT_TRUE(g_IsValidWebSessionId(id));
    // GetSessionID gives a negative number for an id it does not know, so 0 already counts as a
    // live session.
    EXPECT_GE(Connections().GetSessionID(id), 0);
    // Mode 0600 lets just the owner of the file read and write it.
    EXPECT_EQ(InstallationFiles::FileMode(g_WebSessionFilePath(id)), 0600u);

    const WebPageResult main = Page("GET", "/main.html", id);
    // The listing travels as JSON data inside the page; markup in a name must stay inert there.
    EXPECT_NE(main.output.find("\"name\":\"report \\u003c1>.txt\""), std::string::npos)
        << main.output;
    EXPECT_EQ(main.output.find("report <1>"), std::string::npos);
    EXPECT_NE(main.output.find("{\"dir\":true,\"key\":\"docs\",\"name\":\"docs\""),
              std::string::npos)
        << main.output;
    EXPECT_EQ(main.output.find(".hidden"), std::string::npos);
    EXPECT_NE(main.output.find("<strong id=\"user\">bob</strong>"), std::string::npos);
    EXPECT_EQ(Page("GET", "/", id).output, main.output);

    // Logout has to end the session in three places: the cookie, the connection manager and the
    // session file. After that the old id must lead back to the login page.
    const WebPageResult out = Page("POST", "/logout.html", id);
    EXPECT_NE(out.extra_headers.find("Set-Cookie: UID=; Path=/; Max-Age=0; HttpOnly"),
              std::string::npos);
    EXPECT_LT(Connections().GetSessionID(id), 0);
    EXPECT_FALSE(fs::exists(g_WebSessionFilePath(id)));
    EXPECT_NE(Page("GET", "/main.html", id).output.find("url=/login.html"), std::string::npos);
}

TEST_F(SitePagesTest, TheSessionIdCountsOnlyInTheCookie) {
    const std::string id = LogIn(true);
    // The same id in the URL, or a cookie for an id the server never issued, opens nothing.
    EXPECT_NE(Page("GET", "/main.html?UID=" + id).output.find("url=/login.html"),
              std::string::npos);
    // The invented id has the right form, 64 hex digits, so it has to be refused because no such
    // session exists and not for its shape.
    EXPECT_NE(Page("GET", "/main.html", std::string(64, 'c')).output.find("url=/login.html"),
              std::string::npos);
    // A visitor without a cookie, served by the state the logged-in page used, is not logged in.
    EXPECT_NE(Page("GET", "/main.html", id).output.find("bob"), std::string::npos);
    const WebPageResult anonymous = Page("GET", "/main.html");
    EXPECT_EQ(anonymous.output.find("bob"), std::string::npos);
    EXPECT_NE(anonymous.output.find("url=/login.html"), std::string::npos);
}

TEST_F(SitePagesTest, UnknownPagesAndANewLoginReplacingTheOldSession) {
    EXPECT_NE(Page("GET", "/nothing.html").output.find("There is no such page."),
              std::string::npos);
    EXPECT_NE(Page("GET", "/run.html").output.find("There is no such page."), std::string::npos);
    const std::string first = LogIn();
    // The second login sends the cookie of the first. It must get a new id and end the old
    // session, so an id known before the login is worth nothing after it.
    const WebPageResult again = Page("POST", "/login.html", first, "username=bob&password=secret");
    EXPECT_NE(again.extra_headers.find("UID="), std::string::npos);
    EXPECT_EQ(again.extra_headers.find(first), std::string::npos);
    EXPECT_LT(Connections().GetSessionID(first), 0);
}
