/*
 * Tests the page functions that make, update, read, check and remove download links and upload
 * links. A link is kept twice, as a file named by its id under Data/_WEBLINK or Data/_UPLOADLINK
 * and as a row of tulf_weblink, where f_is_uplink tells the two kinds apart. The tests run Lua
 * chunks as a page of bob's session and compare the answer with both places. The page finds its
 * domain and session in Lua globals, which must be set before a link function is called.
 */
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/option_manager.h"
#include "config/transfer_limit.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "lua_fixture.h"
#include "script/lua_module.h"
#include "vfs/vfs_fixture.h"

namespace {

const std::string kSession(64, 'c');

// Gives a test empty link storage, the users bob and eve, a registered web session of bob and a
// fresh Lua state. The connection manager lives for the whole suite: it is created after the base
// fixture is up and removed before that goes down.
class LinkFunctionsTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
    }

    static void TearDownTestSuite() {
        SQLiteBookmark().db_disconnect();
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(install_dir_ / "Data" / "_WEBLINK", ignored);
        boost::filesystem::remove_all(install_dir_ / "Data" / "_UPLOADLINK", ignored);
        // Files and rows are cleared separately, since deleting the link directories leaves the
        // rows behind and Rows would then show links of an earlier test.
        SQLiteBookmark().db_execute("delete from tulf_weblink");
        // Set for every test, because one of them switches web links off.
        SetOption(DomainOption::Enable_WebLink, 1);
        SetOption(DomainOption::Enable_UploadLink, 1);
        Connections().KickAllConnections();
        // Both users have the same folder, rights and link switches, so a refusal for eve can only
        // come from the session being bob's.
        for (const char* name : {"bob", "eve"}) {
            CUser user;
            user.UserName = name;
            user.Folder = {Folder(Home(), "", true, kAll)};
            user.EnableWeblink = true;
            user.EnableUplink = true;
            Users().AddUser(user);
        }
        // The quote checks that a name reaches the database intact, and the twelve bytes give the
        // size 12 expected in the rows.
        WriteFile(Home("it's.txt"), "twelve bytes");
        boost::filesystem::create_directories(Home("box"));
        // Ties the session id to bob. The link functions compare the user they are given with the
        // session's, so the record must exist before the page calls them.
        CConnection record;
        record.m_strUser = "bob";
        record.m_strIP = "127.0.0.1";
        record.m_strWebSessionId = kSession;
        Connections().AddWebConnection(record);
        page_ = std::make_unique<LuaStateHolder>(InitLuaModule());
        // Globals last as long as the state, so a chunk that changes _SESSION_ID affects the
        // chunks after it.
        Page("domain = '" + std::string(kDomain) + "' _SESSION_ID = '" + kSession + "'");
    }

    void TearDown() override {
        // The Lua state goes first, while the domain objects its functions use still exist.
        page_.reset();
        Connections().KickAllConnections();
        VfsTest::TearDown();
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    std::string Page(const std::string& chunk) { return page_->Eval(chunk); }

    static std::string WebLinkFile(const std::string& id) {
        return (install_dir_ / "Data" / "_WEBLINK" / id).string();
    }

    // f_domain|f_username|f_filename|f_filepath|f_filesize|f_email|f_expire_time of each row.
    static std::string Rows(int uplink) {
        // 0 selects web links and 1 upload links, in the order of f_id. A row ends in a line break
        // and no rows give an empty string. The query is checked with EXPECT_TRUE because
        // ASSERT_TRUE cannot be used in a function that returns a value.
        SQLiteBookmark db;
        EXPECT_TRUE(
            db.db_query("select f_domain, f_username, f_filename, f_filepath, f_filesize, "
                        "f_email, f_expire_time from tulf_weblink where f_is_uplink=? "
                        "order by f_id",
                        {int64_t{uplink}}));
        std::string text;
        for (unsigned row = 0; row < db.db_num_rows(); ++row) {
            for (unsigned column = 0; column < 7; ++column) {
                text += db.db_get_result_str(row, column) + (column < 6 ? "|" : "\n");
            }
        }
        return text;
    }

    std::unique_ptr<LuaStateHolder> page_;
};

TEST_F(LinkFunctionsTest, WebLinkLifecycle) {
    const std::string id = Page("return c_MakeWebLink('bob', \"it's.txt\", '/')");
    ASSERT_TRUE(g_IsLinkId(id)) << id;
    const std::string local = Home("it's.txt");
    // The lines are the local path, the download count, the expiry and the password; -1 means no
    // limit. The later update shows the order, where the count 3 appears on the second line and
    // 'pw' on the last.
    EXPECT_EQ(ReadFile(WebLinkFile(id)), local + "\r\n-1\r\n-1\r\n");
    // The file holds the link's password as it was typed, so only the owner of the process may
    // read it or enter its directory.
    EXPECT_EQ(Mode(WebLinkFile(id)), 0600u);
    EXPECT_EQ(Mode((install_dir_ / "Data" / "_WEBLINK").string()), 0700u);
    // The quote in the name travels as a value, not as statement text.
    EXPECT_EQ(Rows(0), "testdomain|bob|it's.txt|" + local + "|12||-1\n");
    // The answer is the link file with the id in place of the local path.
    EXPECT_EQ(Page("return c_GetWebLink('bob', \"it's.txt\", '/')"), id + "\r\n-1\r\n-1\r\n");

    // Making it again leaves the limits of an update alone.
    EXPECT_EQ(Page("return c_UpdateWebLink('bob', \"it's.txt\", '/', '', 3.9, 'pw', "
                   "'a@b.cd, bad, e@f.gh', 'x@y.zz')"),
              id);
    // The same owner and target give the same id, so making the link again finds the existing one.
    EXPECT_EQ(Page("return c_MakeWebLink('bob', \"it's.txt\", '/')"), id);
    EXPECT_EQ(ReadFile(WebLinkFile(id)), local + "\r\n3\r\n-1\r\npw");
    // The column f_email holds the list and the address with a bar of its own between them, so
    // this row shows one bar more than its seven columns need. 'bad' is dropped from the list and
    // the rest is joined without spaces.
    EXPECT_EQ(Rows(0), "testdomain|bob|it's.txt|" + local + "|12|a@b.cd,e@f.gh|x@y.zz|-1\n");

    EXPECT_EQ(Page("return c_RemoveWebLink('bob', \"it's.txt\", '/')"), "deleted");
    EXPECT_FALSE(boost::filesystem::exists(WebLinkFile(id)));
    EXPECT_EQ(Rows(0), "");
    // Removing or reading a link that is gone gives an empty answer, not 'noperm'.
    EXPECT_EQ(Page("return c_RemoveWebLink('bob', \"it's.txt\", '/')"), "");
    EXPECT_EQ(Page("return c_GetWebLink('bob', \"it's.txt\", '/')"), "");
}

TEST_F(LinkFunctionsTest, UpdateWritesCountExpiryAndNotices) {
    struct Row {
        const char* name;
        std::string arguments;  // expiry, count, password, list, address
        std::string count;
        bool expires;
    };
    // Counts are cut toward zero before the sign is judged: 3.9 gives 3 and -0.5 gives 0, while -5
    // becomes -1. 4294967296 is 2 to the 32nd, which would wrap to 0 in 32 bits, and gives -1
    // instead. An expiry with two spaces has 10 + 2 + 8 = 20 characters and is taken; a third
    // space makes 21, and the link gets no expiry.
    const Row rows[] = {
        {"count truncated", "'', 3.9, '', '', ''", "3", false},
        {"negative count", "'', -5, '', '', ''", "-1", false},
        {"small negative count", "'', -0.5, '', '', ''", "0", false},
        {"count too large", "'', 4294967296, '', '', ''", "-1", false},
        {"expiry of twenty characters", "'2030-01-05  10:00:00', 1, '', '', ''", "1", true},
        {"expiry of twenty-one characters", "'2030-01-05   10:00:00', 1, '', '', ''", "1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id =
            Page("return c_UpdateWebLink('bob', 'box', '/', " + row.arguments + ")");
        ASSERT_TRUE(g_IsLinkId(id)) << id;
        // The leading colons are needed because the fixture's method WebLinkFile hides the type of
        // the same name.
        const ::WebLinkFile link = g_ParseWebLinkFile(ReadFile(WebLinkFile(id)));
        EXPECT_EQ(std::to_string(link.count), row.count);
        EXPECT_EQ(link.expiry > 0, row.expires);
        EXPECT_EQ(link.path, Home("box"));
    }
    // A folder is stored with a leading slash and no size.
    EXPECT_EQ(Rows(0).substr(0, 30), "testdomain|bob|/box|" + Home("box").substr(0, 10));
}

TEST_F(LinkFunctionsTest, RefusalsWriteNothing) {
    struct Row {
        const char* name;
        std::string chunk;
        const char* answer;
    };
    // A refusal over user, session or switch answers 'noperm'; a path that cannot be used answers
    // with an empty string.
    const Row rows[] = {
        {"another user than the session's", "return c_MakeWebLink('eve', 'box', '/')", "noperm"},
        {"no web session", "_SESSION_ID = '' return c_MakeWebLink('bob', 'box', '/')", "noperm"},
        {"parent step", "return c_MakeWebLink('bob', '../outside/secret.txt', '/')", ""},
        {"parent step with backslash", "return c_MakeWebLink('bob', 'box', '/..\\\\')", ""},
        {"not mapped", "return c_MakeWebLink('bob', 'nosuch/x', '/')", ""},
        {"upload link for another user", "return c_MakeUploadLink('eve', 'box', '/')", "noperm"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Page(row.chunk), row.answer);
        // Puts back the session id that the second row empties, or the rows after it would be
        // refused for that reason.
        Page("_SESSION_ID = '" + kSession + "'");
    }
    SetOption(DomainOption::Enable_WebLink, 0);
    EXPECT_EQ(Page("return c_MakeWebLink('bob', 'box', '/')"), "noperm");
    // SetUp removed the directory, so its absence shows that no refused call got as far as
    // creating it.
    EXPECT_FALSE(boost::filesystem::exists(install_dir_ / "Data" / "_WEBLINK"));
    EXPECT_EQ(Rows(0), "");
}

TEST_F(LinkFunctionsTest, AFailedWriteGivesNoLinkAndNoRow) {
    // A file where the link directory should be: the link file cannot be written.
    WriteFile((install_dir_ / "Data" / "_WEBLINK").string(), "in the way");
    EXPECT_EQ(Page("return c_MakeWebLink('bob', 'box', '/')"), "");
    EXPECT_EQ(Page("return c_UpdateWebLink('bob', 'box', '/', '', 1, '', '', '')"), "");
    // A row without its file would list a link that cannot be opened, so a failed write must leave
    // no row either.
    EXPECT_EQ(Rows(0), "");
    boost::filesystem::remove(install_dir_ / "Data" / "_WEBLINK");
}

TEST_F(LinkFunctionsTest, UploadLinks) {
    const std::string id = Page("return c_MakeUploadLink('bob', 'box', '/')");
    ASSERT_TRUE(g_IsLinkId(id)) << id;
    // Same owner and target as a web link: another id, so the download link grants no upload.
    const std::string web_id = Page("return c_MakeWebLink('bob', 'box', '/')");
    ASSERT_TRUE(g_IsLinkId(web_id)) << web_id;
    EXPECT_NE(web_id, id);
    const std::string file = (install_dir_ / "Data" / "_UPLOADLINK" / id).string();
    // Unlike a web link's file, this one starts with the owner and keeps the page's path instead
    // of the local one, then the expiry. It has no count. An update adds the password, the list
    // and the address.
    EXPECT_EQ(ReadFile(file), "bob\r\n//box\r\n-1\r\n");
    EXPECT_EQ(Mode(file), 0600u);
    // An upload link stores the name as the page gave it, 'box', where a web link to the same
    // folder stores '/box'.
    EXPECT_EQ(Rows(1), "testdomain|bob|box|" + Home("box") + "|0||-1\n");
    EXPECT_EQ(Page("local u, f, e, p, r = c_GetUplinkData('" + id +
                   "') return table.concat({u, f, e, p, r}, ',')"),
              "bob,//box,-1,,");
    EXPECT_EQ(Page("return c_UpdateUploadLink('bob', 'box', '/', '', 'pw', 'a@b.cd', 'x@y.zz')"),
              id);
    EXPECT_EQ(ReadFile(file), "bob\r\n//box\r\n-1\r\npw\r\na@b.cd\r\nx@y.zz");
    // select(4, ...) yields the fourth value and those after it; Page shows the first of them, the
    // password.
    EXPECT_EQ(Page("return select(4, c_GetUplinkData('" + id + "'))"), "pw");
    EXPECT_EQ(Page("return c_CheckUploadLink('" + id + "', 'up.txt', 10)"), "1");

    const std::string missing(32, 'e');
    struct Row {
        const char* name;
        std::string chunk;
        const char* answer;
    };
    // An id that is not 32 lower-case characters of the right kind gives nil. A well-formed id
    // without a link gives an empty answer for its data and 0 for the check.
    const Row rows[] = {
        {"data of a short id", "return c_GetUplinkData('" + id.substr(1) + "')", "nil"},
        {"data of a missing link", "return c_GetUplinkData('" + missing + "')", ""},
        {"check of a long id", "return c_CheckUploadLink('" + id + "0', 'a', 1)", "nil"},
        {"check of a missing link", "return c_CheckUploadLink('" + missing + "', 'a', 1)", "0"},
        {"check of an upper-case id",
         "return c_CheckUploadLink('" + std::string(32, 'E') + "', 'a', 1)", "nil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Page(row.chunk), row.answer);
    }
    EXPECT_EQ(Page("return c_RemoveUploadLink('bob', 'box', '/')"), "deleted");
    EXPECT_EQ(Rows(1), "");
    // The web link of the same folder keeps its row, since removal touches only links of its own
    // kind.
    EXPECT_NE(Rows(0), "");
}

// While the domain's volume counters cannot be stored, the link's check says why its owner's
// uploads are held, in the words the FTP refusal uses.
TEST_F(LinkFunctionsTest, AnUploadLinkCheckNamesTheCountersHold) {
    const std::string id = Page("return c_MakeUploadLink('bob', 'box', '/')");
    ASSERT_TRUE(g_IsLinkId(id)) << id;
    // The second value is the reason for a refusal and is empty while uploads may start.
    const std::string check = "return select(2, c_CheckUploadLink('" + id + "', 'up.txt', 10))";
    EXPECT_EQ(Page(check), "");

    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    limit.Enable_Upload_Limit_Never = true;
    // Near the limit, so that the count not stored could take an upload past it.
    limit.Max_Upload_Size_Never = 16;
    limit.Current_Upload_Size_Never = 10;
    options->UpdateTransferLimit(limit, false);
    const std::string backup = DomainPath("settings.xml.bakfile");
    // A directory at the backup file's name makes the store fail, because no file can be written
    // there.
    boost::filesystem::create_directories(backup);
    EXPECT_FALSE(options->StoreTransferCounters());
    EXPECT_EQ(Page(check),
              "the server could not record the domain's earlier uploads against its volume "
              "limit, so no upload starts until it does; try again later");

    boost::filesystem::remove_all(backup);
    // The hold ends with a store that succeeds, so the directory has to go before the counters are
    // stored again.
    limit = CTransferLimit();
    options->UpdateTransferLimit(limit, false);
    EXPECT_TRUE(options->StoreTransferCounters());
    EXPECT_EQ(Page(check), "");
}

TEST_F(LinkFunctionsTest, UploadLinksOfEarlierVersionsKeepTheirIds) {
    // A link file under the id the download link of the folder has: found, changed, removed.
    const std::string old_id = Page("return c_MakeWebLink('bob', 'box', '/')");
    // The web link was made only to learn its id; it is removed so that just the upload link's
    // file carries that id.
    Page("c_RemoveWebLink('bob', 'box', '/')");
    WriteFile((install_dir_ / "Data" / "_UPLOADLINK" / old_id).string(), "bob\r\n//box\r\n-1\r\n");
    EXPECT_EQ(Page("return c_GetUploadLink('bob', 'box', '/')"), old_id + "\r\n//box\r\n-1\r\n");
    // An existing link under the old id is kept instead of a second one being made. Only after its
    // removal does the same folder get an id of the new kind.
    EXPECT_EQ(Page("return c_MakeUploadLink('bob', 'box', '/')"), old_id);
    EXPECT_EQ(Page("return c_RemoveUploadLink('bob', 'box', '/')"), "deleted");
    const std::string new_id = Page("return c_MakeUploadLink('bob', 'box', '/')");
    EXPECT_NE(new_id, old_id);
}

TEST_F(LinkFunctionsTest, LinkListHoldsEveryLinkOfTheUserOnly) {
    boost::filesystem::create_directories(Home("box/inner"));
    // Both links lead to the same local folder, written once as a path from the root and once as a
    // name inside '/box'. The list shows the name as it was given but the same local path for
    // both.
    const std::string deep = Page("return c_MakeWebLink('bob', '/box/inner', '/')");
    const std::string upload = Page("return c_MakeUploadLink('bob', 'inner', '/box')");
    ASSERT_TRUE(g_IsLinkId(deep) && g_IsLinkId(upload));
    // Flattens the list to one string, an entry being id, direction, name and local path. The
    // function must return a table even when it holds nothing, since ipairs raises an error on
    // nil.
    const auto list = [this](const std::string& user) {
        return Page("local out = {} for _, l in ipairs(c_GetLinkList('" + user +
                    "')) do out[#out + 1] = l.id .. (l.upload and ' up ' or ' down ') .. l.name "
                    ".. ' ' .. l.localpath end return table.concat(out, ';')");
    };
    EXPECT_EQ(list("bob"), deep + " down //box/inner " + Home("box/inner") + ";" + upload +
                               " up inner " + Home("box/inner"));
    // Another user's list is not given to this session.
    EXPECT_EQ(list("eve"), "");
}

}  // namespace
