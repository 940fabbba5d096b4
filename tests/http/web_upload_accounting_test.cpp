#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_lock.h"
#include "domain/session_registry.h"
#include "http/web_upload_fixture.h"
#include "vfs/upload_verifier.h"

// What an upload books and sets going once its file is stored: account places, checksums,
// the quota of a cut upload, a guest's file and its verification.
namespace {

// A signed-in upload counts as its account's connection; an account that holds all it may is
// told so from the head, before any of the body reaches the disk. A guest's upload through a link
// is no account's.
TEST_F(WebUploadTest, AnUploadOfAnAccountHoldingAllItMayIsRefusedFromItsHead) {
    CMultiBase<CConnectionManager>::PTR sessions(
        CMultiBase<CConnectionManager>::getinstance(kDomain));
    ASSERT_TRUE(sessions.valid());
    CConnection record;
    record.m_strUser = "ann";
    record.m_strIP = "192.0.2.5";
    record.m_strWebSessionId = id_;
    const long session = sessions->AddWebConnection(record);
    WriteFile((install_dir_ / "webclient" / "notnow.html").string(), "<p>{{message}}</p>");
    const std::string link = MakeUploadLink(0);
    const std::string body = BodyOf({{"files", "full.txt", "not stored"}});
    struct Row {
        const char* name;
        std::string request;
        std::vector<std::string> claimed;
    };
    const Row rows[] = {
        {"a signed-in upload", Head(body, Cookie()) + body, {"ann"}},
        {"a guest's upload through a link", GuestHead(body, link) + body, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UploadConnection connection;
        connection.account_has_room = false;
        {
            Web_Server server(connection, kDomain);
            Send(server, row.request, 7);
        }
        EXPECT_EQ(connection.claimed, row.claimed);
        if (!row.claimed.empty()) {
            EXPECT_EQ(connection.output.substr(0, 33), "HTTP/1.0 503 Service Unavailable\r");
            EXPECT_NE(connection.output.find("Retry-After: 5"), std::string::npos);
            EXPECT_NE(connection.output.find("Your account holds as many connections"),
                      std::string::npos);
            EXPECT_FALSE(Exists(Home("full.txt")));
            EXPECT_EQ(connection.drains, 1);
        }
    }
    EXPECT_TRUE(Exists(Home("box/full.txt"))) << "the guest's upload is stored";
    EXPECT_NE(DomainLogText().find("Refused a request of ann: the account holds as many "
                                   "connections as it may."),
              std::string::npos);
    sessions->DelConnection(session);
}

// Takes a checksum's page on the checksum threads as the connection would, unless the queue
// refuses it.
class ChecksumConnection : public UploadConnection {
public:
    void RunChecksum(const ChecksumAccount& owner, ChecksumWork work, std::function<void()> finish,
                     ChecksumRefused refused) override {
        owners.push_back(owner);
        if (refusal) {
            refused(*refusal);
            return;
        }
        work([this] { return gone; });
        finish();
    }

    std::vector<ChecksumAccount> owners;
    std::optional<ChecksumRefusal> refusal;
    bool gone = false;
};

// The upload page's checksum of a stored file runs in its account's turn on the checksum
// threads, told when its client has gone; no other page does, and one without a session only
// hears that it has none. One the queue refuses is answered 503, with the reason.
TEST_F(WebUploadTest, AChecksumRunsInItsAccountsTurnOnTheChecksumThreads) {
    bool told_gone = false;
    bool page_ran = false;
    g_RegisterWebPageRunner([&](const WebPageRequest& request, WebPageResult& result) {
        page_ran = true;
        told_gone = request.client_gone && request.client_gone();
        result.output = request.client_gone ? "checksum" : "page";
        return true;
    });
    struct Row {
        const char* name;
        std::string target;
        bool signed_in;
        std::optional<ChecksumRefusal> refusal;
        std::vector<ChecksumAccount> owners;
        const char* status;
        const char* body;
    };
    const ChecksumAccount ann{kDomain, "ann"};
    const Row rows[] = {
        {"a signed-in checksum",
         "/upload.html?crc=a.bin&bytes=4&path=%2F",
         true,
         std::nullopt,
         {ann},
         "HTTP/1.0 200 HTTP OK",
         "checksum"},
        {"the account's share taken",
         "/upload.html?crc=a.bin&bytes=4",
         true,
         ChecksumRefusal::kAccountBusy,
         {ann},
         "HTTP/1.0 503 Service Unavailable",
         "Checksums of files of your account are being computed already. Ask again in a "
         "moment.\n"},
        {"the domain's places taken",
         "/upload.html?crc=a.bin&bytes=4",
         true,
         ChecksumRefusal::kDomainBusy,
         {ann},
         "HTTP/1.0 503 Service Unavailable",
         "The checksum places of this domain are taken. Ask again in a few seconds.\n"},
        {"no turn soon",
         "/upload.html?crc=a.bin&bytes=4",
         true,
         ChecksumRefusal::kServerBusy,
         {ann},
         "HTTP/1.0 503 Service Unavailable",
         "The server is busy computing checksums. Ask again in a few seconds.\n"},
        {"no session",
         "/upload.html?crc=a.bin&bytes=4",
         false,
         std::nullopt,
         {},
         "HTTP/1.0 200 HTTP OK",
         "page"},
        {"another question of the page",
         "/upload.html?size=a.bin",
         true,
         std::nullopt,
         {},
         "HTTP/1.0 200 HTTP OK",
         "page"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        page_ran = false;
        ChecksumConnection connection;
        connection.refusal = row.refusal;
        connection.gone = true;
        {
            Web_Server server(connection, kDomain);
            const std::string head = "GET " + row.target + " HTTP/1.1\r\nHost: files.test\r\n" +
                                     (row.signed_in ? Cookie() : std::string()) + "\r\n";
            Send(server, head, 0);
        }
        EXPECT_EQ(connection.owners, row.owners);
        EXPECT_EQ(connection.output.substr(0, connection.output.find("\r\n")), row.status);
        EXPECT_EQ(connection.output.substr(connection.output.find("\r\n\r\n") + 4), row.body);
        EXPECT_EQ(page_ran, !row.refusal);
        if (row.refusal) {
            EXPECT_NE(connection.output.find("Retry-After: 5\r\n"), std::string::npos);
            // The domain's log names the level too.
            const std::string body(row.body);
            EXPECT_NE(
                DomainLogText().find("503 Checksum refused: " + body.substr(0, body.size() - 1)),
                std::string::npos);
        } else {
            EXPECT_EQ(told_gone, row.owners.size() == 1);
        }
    }
}

// A cut upload books what its file grew by, as every byte that reached the disk counts, and
// counts every byte it received, wherever the cut falls between the points at which the upload
// books and reports as it goes.
TEST_F(WebUploadTest, AnUploadCutShortBooksWhatItsFileGrewBy) {
    AddHomeUser("ann", 100000000);
    const std::string content = Pattern(400000, 'c');
    const std::string body = BodyOf({{"files", "cut.bin", content}});
    struct Row {
        const char* name;
        std::string range;
        // The client ends its side; otherwise the connection goes away.
        bool client_ends;
    };
    const Row rows[] = {
        {"the client ends its side", "", true},
        {"the connection goes away", "", false},
        {"a resumed upload cut again", "Range: bytes=5-\r\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove(Home("cut.bin"));
        const int64_t start = row.range.empty() ? 0 : 5;
        if (start > 0) {
            WriteFile(Home("cut.bin"), "hello");
        }
        const std::string request = Head(body, Cookie() + row.range) + body;
        const int64_t before = UsedQuota("ann");
        const int64_t received = Ann().TotalReceivedBytes;
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server, request.substr(0, request.find(content) + 299986), 4096);
            if (row.client_ends) {
                server.OnInputEnd();
            }
        }
        const auto kept = static_cast<int64_t>(boost::filesystem::file_size(Home("cut.bin")));
        EXPECT_GT(kept, start + 299000);
        EXPECT_EQ(UsedQuota("ann") - before, kept - start);
        EXPECT_EQ(Ann().TotalReceivedBytes - received, kept - start);
        EXPECT_EQ(pages_, 0);
    }
}

// A guest's upload lies under a hidden partial name until it is whole: a cut one leaves nothing,
// neither its bytes nor their booking.
TEST_F(WebUploadTest, AGuestsUploadCutShortLeavesNothingBehind) {
    const std::string link = MakeUploadLink(0);
    const std::string body = BodyOf({{"files", "drop.bin", Pattern(300000, 'g')}});
    const std::string request = GuestHead(body, link) + body;
    struct Row {
        const char* name;
        bool client_ends;
    };
    const Row rows[] = {{"the guest ends its side", true}, {"the connection goes away", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t before = UsedQuota("bob");
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server, request.substr(0, request.size() - 1000), 4096);
            const std::vector<std::string> writing = Entries(Home("box"));
            ASSERT_EQ(writing.size(), 1u);
            EXPECT_EQ(writing[0].rfind(".drop.bin.upload-", 0), 0u) << writing[0];
            EXPECT_GT(UsedQuota("bob"), before);
            if (row.client_ends) {
                server.OnInputEnd();
            }
        }
        EXPECT_EQ(Entries(Home("box")), std::vector<std::string>{});
        EXPECT_EQ(UsedQuota("bob"), before);
        EXPECT_EQ(pages_, 0);
    }
}

// The name a guest's file takes is decided when it is whole: a name taken by then (by another
// guest who finished first, say) is kept and the guest's file told its other name, and a file
// the link may replace stays whole until the new one is.
TEST_F(WebUploadTest, AGuestsFileTakesItsNameOnlyWhenWhole) {
    struct Row {
        const char* name;
        int overwrite;
        // What drop.txt holds before the upload, and what happens to it while it runs.
        const char* before;
        const char* meanwhile;
        bool held;
        // drop.txt afterwards; the guest's file is stored under another name when it is not
        // the new content.
        const char* after;
    };
    const Row rows[] = {
        {"a free name", 0, nullptr, nullptr, false, "new content"},
        {"a name taken before", 0, "old", nullptr, false, "old"},
        {"a name taken meanwhile", 0, nullptr, "other guest's", false, "other guest's"},
        {"a file the link replaces", 1, "old", nullptr, false, "new content"},
        {"a file a transfer writes", 1, "old", nullptr, true, "old"},
    };
    const std::string link = MakeUploadLink(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::Uplink_Overwrite_File, row.overwrite);
        boost::filesystem::remove_all(Home("box"));
        MakeDirs(Home("box"));
        if (row.before) {
            WriteFile(Home("box/drop.txt"), row.before);
            // The account books what lies in its folders.
            Users().CheckAddUserQuota("bob", static_cast<int64_t>(strlen(row.before)), true);
        }
        const int held = row.held ? ::open(Home("box/drop.txt").c_str(), O_RDWR) : -1;
        CFileLock lock;
        if (row.held) {
            ASSERT_TRUE(lock.LockExclusive(held));
        }
        const int64_t quota = UsedQuota("bob");
        const std::string body = BodyOf({{"files", "drop.txt", "new content"}});
        const std::string request = GuestHead(body, link) + body;
        const size_t half = request.find("new content") + 4;
        upload_name_.clear();
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server, request.substr(0, half), 0);
            EXPECT_EQ(Exists(Home("box/drop.txt")), row.before != nullptr);
            if (row.before) {
                EXPECT_EQ(ReadFile(Home("box/drop.txt")), row.before);
            }
            if (row.meanwhile) {
                WriteFile(Home("box/drop.txt"), row.meanwhile);
            }
            Send(server, request.substr(half), 0);
        }
        lock.Unlock();
        if (held >= 0) {
            ::close(held);
        }
        EXPECT_EQ(ReadFile(Home("box/drop.txt")), row.after);
        const std::vector<std::string> entries = Entries(Home("box"));
        const bool aside = std::string(row.after) != "new content";
        ASSERT_EQ(entries.size(), aside ? 2u : 1u);
        EXPECT_EQ(upload_name_, aside ? entries[0] : "drop.txt");
        if (aside) {
            EXPECT_TRUE(std::regex_match(entries[0], std::regex(R"(drop-\d+\.txt)"))) << entries[0];
            EXPECT_EQ(ReadFile(Home("box/" + entries[0])), "new content");
        }
        // A replaced file's bytes are given back once the new ones are in.
        const int64_t replaced =
            aside || !row.before ? 0 : static_cast<int64_t>(strlen(row.before));
        EXPECT_EQ(UsedQuota("bob") - quota, 11 - replaced);
    }
}

}  // namespace

namespace {

class RecordingVerifier : public IUploadVerifier {
public:
    bool CheckUpload(const CStdStr& domain, const CStdStr& path, CStdStr& result) override {
        return CheckUserUpload(domain, path, "", 0, result);
    }
    bool CheckUserUpload(const CStdStr& domain, const CStdStr& path, const CStdStr& user,
                         double speed_kbs, CStdStr& result) override {
        checked.push_back(domain + "|" + path + "|" + user);
        speeds.push_back(speed_kbs);
        result = "box";
        return true;
    }
    std::vector<std::string> checked;
    std::vector<double> speeds;
};

TEST_F(WebUploadTest, CompletedUploadsAreVerifiedWhenTheDomainAsksForIt) {
    RecordingVerifier verifier;
    g_SetUploadVerifier(&verifier);
    for (const int enabled : {0, 1}) {
        SCOPED_TRACE(enabled);
        SetOption(DomainOption::Enable_SFV_Check, enabled);
        verifier.checked.clear();
        verifier.speeds.clear();
        const std::string body = BodyOf({{"files", "a.sfv", "x"}, {"files", "b.bin", "y"}});
        Upload(Head(body, Cookie()) + body);
        const std::vector<std::string> expected =
            enabled ? std::vector<std::string>{std::string(kDomain) + "|" + Home("a.sfv") + "|ann",
                                               std::string(kDomain) + "|" + Home("b.bin") + "|ann"}
                    : std::vector<std::string>{};
        EXPECT_EQ(verifier.checked, expected);
        // Each file's speed goes with it, for the release's race statistics.
        for (const double speed : verifier.speeds) {
            EXPECT_GT(speed, 0);
        }
    }
    g_SetUploadVerifier(nullptr);
}

}  // namespace
