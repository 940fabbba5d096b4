/*
 * Checks when an upload link admits a request, using link files on disk, the bookmark database and
 * the connection manager of a test domain. MakeLink writes both halves of a link, a file and a row
 * in tulf_weblink. Accept then runs a hand-built request head through CUploadLinkRequest and
 * returns the verdict, along with the file name and folder it settled on. Wrong passwords are
 * counted by peer address in a connection manager shared by the whole suite, so SetUp clears the
 * rows, the failures and the block before each test.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "http/upload_link_request.h"
#include "http/web_transfer.h"
#include "vfs/vfs_fixture.h"

namespace {

// A connection that swallows what is sent and reports a fixed peer. Its address has to match the
// one SetUp clears and the password test looks up, or the failures would be counted under another
// address.
class PeerConnection : public IWebConnection {
public:
    bool Send(const char*, int) override { return true; }
    void Close() override {}
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "192.0.2.9";
        port = "@4242";
        return true;
    }
    bool IsUseSSL() override { return false; }
    CStdStr GetGateway() override { return ""; }
    void ExpectResponse(int64_t) override {}
    bool SendFilePiece(int, int64_t, int64_t) override { return false; }
};

class UploadLinkTest : public VfsTest {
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
        SQLiteBookmark().db_execute("delete from tulf_weblink");
        SetOption(DomainOption::Enable_UploadLink, 1);
        SetOption(DomainOption::Uplink_Overwrite_File, 0);
        SetOption(DomainOption::Anti_Hammer_Enable, 1);
        // Three failures reach the block, which is why the password test makes exactly three wrong
        // guesses.
        SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
        SetOption(DomainOption::Anti_Hammer_Block_Time, 120);
        SetOption(DomainOption::Anti_Hammer_Interval, 120);
        // The password test leaves this address blocked, and the other tests come from the same
        // address, so the count and the block are both cleared here.
        Connections().ClearAllLoginFailures("192.0.2.9");
        Connections().DelIpToBlockedHammerIPList("192.0.2.9");
        CUser user;
        user.UserName = "bob";
        user.Folder = {Folder(Home(), "", true, kAll)};
        user.EnableUplink = true;
        Users().AddUser(user);
        boost::filesystem::create_directories(Home("box"));
        // The id is computed from the user and the folder, which lets a link row without an owner
        // be traced back to bob.
        id_ = Files().GetLinkId("bob", Home("box"));
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    // The file names bob and //box for each link; the id, the password and the row's domain and
    // owner vary. A failed ASSERT_TRUE returns from this helper alone, so the row is then not
    // inserted but the calling test goes on.
    void MakeLink(const std::string& id, const std::string& domain, const std::string& owner,
                  const std::string& password) {
        ASSERT_TRUE(g_WriteLinkFile(g_LinkFilePath(true, id),
                                    "bob\r\n//box\r\n-1\r\n" + password + "\r\n\r\n"));
        SQLiteBookmark().db_execute(
            "insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink) "
            "values (?, ?, ?, 1)",
            {id, domain, owner});
    }

    // Each call builds a new connection and transfer, so the connection manager, the database and
    // the files are what carries over between calls. The password goes into the query as given, so
    // callers must percent-encode it. The name is both input and output: it may come back changed.
    bool Accept(const std::string& id, const std::string& password, CStdStr& name,
                CStdStr& folder) {
        PeerConnection connection;
        CWebTransfer transfer(connection, kDomain, nullptr);
        CUploadLinkRequest link(transfer);
        const std::string head = "POST /upload.html?UID=" + id + "&password=" + password +
                                 " HTTP/1.0\r\nHost: x\r\n\r\n";
        return link.AcceptUploadLink(head, name, folder);
    }

    // Gives domain and user joined by a slash, or an empty string when the link has no row, so a
    // lost row cannot pass for an unclaimed one.
    static std::string Owner(const std::string& id) {
        SQLiteBookmark db;
        db.db_query("select f_domain || '/' || f_username from tulf_weblink where f_weblink=?",
                    {id});
        return db.db_num_rows() ? db.db_get_result_str(0, 0) : "";
    }

    std::string id_;
};

TEST_F(UploadLinkTest, PasswordsAreCheckedAndFailuresCounted) {
    MakeLink(id_, kDomain, "bob", "p%20w");
    CStdStr name = "up.txt";
    CStdStr folder;
    // One round of decoding turns p%2520w into p%20w, which is the text stored in the link file.
    EXPECT_TRUE(Accept(id_, "p%2520w", name, folder));
    EXPECT_EQ(folder, Home("box"));
    EXPECT_EQ(name, "up.txt");

    // A file of the name is kept: the upload gets a name of its own.
    WriteFile(Home("box/up.txt"), "kept");
    EXPECT_TRUE(Accept(id_, "p%2520w", name, folder));
    EXPECT_NE(name, "up.txt");
    // The stem and the extension survive, and the distinguishing part goes between them after a
    // dash.
    EXPECT_EQ(name.substr(0, 3), "up-");
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");

    for (const char* guess : {"a", "b", "c"}) {
        CStdStr other = "x.txt";
        EXPECT_FALSE(Accept(id_, guess, other, folder)) << guess;
    }
    // Wrong guesses block the address as wrong login passwords do.
    EXPECT_TRUE(Connections().IsIpBlocked("192.0.2.9"));
}

TEST_F(UploadLinkTest, ImportedRowsServeOnlyTheDomainWhoseUserMadeThem) {
    // Both link files name bob, so the id alone tells the two links apart: id_ was computed for
    // bob's box, thirty-two b's were not.
    MakeLink(id_, "<UNKNOWN>", "<UNKNOWN>", "");
    const std::string foreign(32, 'b');
    MakeLink(foreign, "<UNKNOWN>", "<UNKNOWN>", "");
    CStdStr name = "a.txt";
    CStdStr folder;
    EXPECT_FALSE(Accept(foreign, "", name, folder));
    EXPECT_EQ(Owner(foreign), "<UNKNOWN>/<UNKNOWN>");
    // The first accepted upload claims the row by writing the domain and the user into it, while
    // the refused one above left its row as it was.
    EXPECT_TRUE(Accept(id_, "", name, folder));
    EXPECT_EQ(Owner(id_), std::string(kDomain) + "/bob");

    // Malformed ids never reach the database or the file system.
    for (const std::string& bad : {id_.substr(1), std::string(32, 'B'), "'" + id_.substr(1)}) {
        // One id is a character short, one is in upper case, and one has a quote in place of its
        // first character.
        EXPECT_FALSE(Accept(bad, "", name, folder)) << bad;
    }
}

TEST_F(UploadLinkTest, ADownloadLinkIdNeverAdmitsAnUpload) {
    // An upload link of an earlier version shares its id with the folder's download link: it
    // works until that download link exists, and then refuses.
    MakeLink(id_, kDomain, "bob", "");
    CStdStr name = "a.txt";
    CStdStr folder;
    EXPECT_TRUE(Accept(id_, "", name, folder));
    // The upload link's own file and row stay untouched, so the refusal that follows comes from
    // this download file alone.
    ASSERT_TRUE(g_WriteLinkFile(g_LinkFilePath(false, id_), Home("box") + "\r\n-1\r\n-1\r\n"));
    EXPECT_FALSE(Accept(id_, "", name, folder));

    // The upload link's own id is another one and is admitted.
    const std::string own = Files().GetUploadLinkId("bob", Home("box"));
    EXPECT_NE(own, id_);
    MakeLink(own, "<UNKNOWN>", "<UNKNOWN>", "");
    EXPECT_TRUE(Accept(own, "", name, folder));
    EXPECT_EQ(Owner(own), std::string(kDomain) + "/bob");
    ::unlink(g_LinkFilePath(false, id_).c_str());
}

// The domain's and the server's speed budgets divide among the transfers counted in them: an
// accepted upload is counted before its first byte, and given back when it fails.
TEST_F(UploadLinkTest, AnAcceptedUploadIsCountedBeforeItsFirstByte) {
    MakeLink(id_, kDomain, "bob", "");
    PeerConnection connection;
    // Built here instead of through Accept, whose transfer is gone when it returns: the count has
    // to be read while the transfer lives.
    CWebTransfer transfer(connection, kDomain, nullptr);
    CUploadLinkRequest link(transfer);
    CStdStr name = "a.txt";
    CStdStr folder;
    ASSERT_TRUE(
        link.AcceptUploadLink("POST /upload.html?UID=" + id_ + " HTTP/1.0\r\n\r\n", name, folder));
    const long id = transfer.ConnectionId();
    ASSERT_GT(id, 0);
    // The head alone has been handled at this point; no byte of a body was passed on.
    EXPECT_EQ(Connections().GetConTransferState(id), TRANSFER_KIND_UPLOAD);
    transfer.Fail();
    EXPECT_EQ(Connections().GetConTransferState(id), 0);
}

}  // namespace
