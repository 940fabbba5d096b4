/*
 * Checks how a request is sorted by its target and how the user's session is read from its file.
 * Routes, thumbnail names and device pages are judged by static functions from text alone, while
 * the checksum test depends on the site a router was built for. The session test needs real files,
 * so its fixture enters a temporary installation, and its steps build on each other: no file, a
 * fresh file, then the same file made old.
 */
#include "http/web_router.h"

#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "support/installation_dir.h"

namespace {

// On the administration site the download parameters are ignored and the path alone decides, so
// the same query gives SiteFile after "/x" and Page after "/main.html".
TEST(WebRouter, ATargetsRouteDependsOnItsFormAndTheSite) {
    struct Row {
        const char* target;
        bool admin_site;
        WebRoute route;
    };
    const Row rows[] = {
        {"/x?download&filename=a.txt", false, WebRoute::NamedDownload},
        {"/x?download&weblink=abc", false, WebRoute::WebLink},
        // The administration site serves no user's files.
        {"/x?download&filename=a.txt", true, WebRoute::SiteFile},
        {"/main.html?download&filename=a.txt", true, WebRoute::Page},
        {"/main.html", false, WebRoute::Page},
        {"/", false, WebRoute::Page},
        {"/a.b", false, WebRoute::Page},
        {"/app.js", false, WebRoute::SiteFile},
        {"/thumbimg/a.jpg", false, WebRoute::SiteFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.target) + (row.admin_site ? " admin" : " client"));
        EXPECT_EQ(CWebRouter::RouteOf(row.target, row.admin_site), row.route);
    }
}

// Every checksum the upload page would compute is known as one, however its parameter's name is
// spelt; nothing else is, so that other pages keep their workers.
TEST(WebRouter, AChecksumRequestIsKnownByThePagesOwnReadingOfIt) {
    struct Row {
        const char* target;
        bool admin_site;
        bool checksum;
    };
    // Names are compared after decoding, so "%63rc" is "crc", and the parameter counts even
    // without a value. "crc" as a value or as the start of a longer name does not count, and
    // neither does another path or the administration site.
    const Row rows[] = {
        {"/upload.html?crc=a.bin&bytes=10&path=%2F", false, true},
        {"/upload.html?path=%2F&bytes=10&crc=a.bin", false, true},
        {"/upload.html?%63rc=a.bin&bytes=10", false, true},
        {"/upload.html?crc", false, true},
        {"/upload.html?crc=a.bin", true, false},
        {"/upload.html?size=a.bin", false, false},
        {"/upload.html?name=crc&crcx=1", false, false},
        {"/upload.html", false, false},
        {"/main.html?crc=a.bin", false, false},
        {"/upload.htmlx?crc=a.bin", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.target) + (row.admin_site ? " admin" : " client"));
        EXPECT_EQ(CWebRouter("d1", row.admin_site).IsChecksumRequest(row.target), row.checksum);
    }
}

// Doubled slashes, "." steps and a missing or trailing slash make no difference. "thumbimg" must
// be the whole first step of the path, though, so "/images/thumbimg/a.jpg" and "/thumbimgs/a.jpg"
// give an empty name.
TEST(WebRouter, EverySpellingOfAThumbnailPathIsRecognised) {
    struct Row {
        const char* name;
        std::vector<const char*> paths;
    };
    const Row rows[] = {
        {"a.jpg", {"/thumbimg/a.jpg", "/./thumbimg//a.jpg", "thumbimg/a.jpg/"}},
        // The folder itself, and anything deeper, are checked as the folder.
        {"thumbimg", {"/thumbimg", "/thumbimg/", "/thumbimg/x/y.jpg"}},
        {"", {"/images/thumbimg/a.jpg", "/thumbimgs/a.jpg", "/"}},
    };
    for (const Row& row : rows) {
        for (const char* path : row.paths) {
            SCOPED_TRACE(path);
            EXPECT_EQ(CWebRouter::ThumbnailNameOf(path), row.name);
        }
    }
}

// These are names that Windows reserves for devices, matched in any case and with either slash. A
// slash inside the name does not hide it, as "/c/on.html" shows, while "/console.html" merely
// begins like one and "/nul.htm" has another ending.
TEST(WebRouter, DeviceNamesAreNoPages) {
    for (const char* page : {"/con.html", "/NUL.html", "/aux.html", "/prn.html", "/com1.html",
                             "/LPT2.html", "\\con.html", "/c/on.html"}) {
        SCOPED_TRACE(page);
        EXPECT_TRUE(CWebRouter::IsDevicePage(page));
    }
    for (const char* page : {"/main.html", "/console.html", "/nul.htm"}) {
        SCOPED_TRACE(page);
        EXPECT_FALSE(CWebRouter::IsDevicePage(page));
    }
}

class WebSessionFileTest : public ::testing::Test {
protected:
    void SetUp() override { installation_.Enter("web-router-test", {"session"}); }
    void TearDown() override { installation_.Leave(); }

    TemporaryInstallation installation_;
};

// Downloads and uploads go by the session's file: only a live one speaks for the user.
TEST_F(WebSessionFileTest, OnlyAFreshSessionFileIsLive) {
    const std::string id = std::string(63, 'c') + "1";
    const std::string head = "GET /x HTTP/1.0\r\nCookie: UID=" + id + "\r\n\r\n";
    // The id is well formed, so it is the absent file that makes the session Missing.
    EXPECT_EQ(CWebRouter::ReadWebSession(head).state, WebSessionView::State::Missing);

    ASSERT_TRUE(g_WriteWebSessionFile(id, {{"username", "ann"}, {"currentpath", "/a:{{1}}:/"}}));
    WebSessionView live = CWebRouter::ReadWebSession(head);
    EXPECT_EQ(live.state, WebSessionView::State::Live);
    EXPECT_EQ(live.id, id);
    EXPECT_EQ(live.values["username"], "ann");
    // An empty argument falls back to the session's "currentpath", where ":{{" and "}}:" stand for
    // square brackets; a folder that is given comes back unchanged.
    EXPECT_EQ(live.Folder(""), "/a[1]/");
    EXPECT_EQ(live.Folder("/b"), "/b");

    const std::string file = g_WebSessionFilePath(id);
    // Setting both file times an hour back ages the session without any waiting.
    const utimbuf old{std::time(nullptr) - 3600, std::time(nullptr) - 3600};
    ASSERT_EQ(::utime(file.c_str(), &old), 0);
    const WebSessionView stale = CWebRouter::ReadWebSession(head);
    EXPECT_EQ(stale.state, WebSessionView::State::Stale);
    // A stale session hands out no values, so a caller cannot take the user name from one that has
    // ended.
    EXPECT_TRUE(stale.values.empty());

    // A malformed id never reaches the file system.
    EXPECT_EQ(CWebRouter::ReadWebSession("GET /x HTTP/1.0\r\nCookie: UID=../x\r\n\r\n").state,
              WebSessionView::State::Missing);
}

}  // namespace
