/*
 * Feeds directory requests (OPENDIR, READDIR, MKDIR, RMDIR) straight into the request processor,
 * with no network client, and checks the parsed replies along with the disk, the log and the
 * raised events. OpenDir yields a handle, ReadDir fetches one page with it, and Pages repeats that
 * until the listing ends. Tests on rights store alice again with other folders, and the requests
 * that follow are judged by those.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/sftp_file_events.h"
#include "sftp/sftp_request_builder.h"

namespace {

class SftpDirRequestsTest : public SftpRequestTest {
protected:
    // A name_length of 0 keeps the short names f0, f1 and so on; otherwise they are padded with
    // "n", so f7 at 240 becomes "f7" and 238 letters. Names stay distinct because the padding
    // begins with a letter and never extends the number.
    void MakeFiles(const std::string& directory, int count, size_t name_length = 0) const {
        MakeDirs(Home(directory));
        for (int i = 0; i < count; ++i) {
            std::string name = "f" + std::to_string(i);
            // Without this check the unsigned subtraction would wrap around for a name that is
            // already long enough.
            if (name.size() < name_length) {
                name += std::string(name_length - name.size(), 'n');
            }
            WriteFile(Home(directory + "/" + name), "x");
        }
    }

    CStdStr OpenDir(const CStdStr& path) {
        const SftpReply reply = PathRequest(SSH_FXP_OPENDIR, path);
        // EXPECT is needed here because the ASSERT macros only work in functions returning void.
        // After a failure the caller goes on with whatever handle the reply holds.
        EXPECT_EQ(reply.type, SSH_FXP_HANDLE) << reply.message;
        return reply.handle;
    }

    // A READDIR request has the same layout as one with a path, an id and one string, so the
    // handle can travel in the place of the path.
    SftpReply ReadDir(const CStdStr& handle) { return PathRequest(SSH_FXP_READDIR, handle, 8); }

    // The page sizes of READDIR until the end of the listing.
    std::vector<size_t> Pages(const CStdStr& handle, std::set<std::string>* names = nullptr) {
        std::vector<size_t> pages;
        // The limit ends the test if a server keeps sending pages and never reports the end.
        for (int guard = 0; guard < 100; ++guard) {
            const SftpReply reply = ReadDir(handle);
            if (reply.type != SSH_FXP_NAME) {
                EXPECT_TRUE(reply.IsStatus(SSH_FX_EOF));
                EXPECT_EQ(reply.message, "End of file");
                break;
            }
            pages.push_back(reply.names.size());
            for (const auto& entry : reply.names) {
                if (names) {
                    // The set spans the pages of a listing, so a failed insert means that a name
                    // was sent twice, even on different pages.
                    EXPECT_TRUE(names->insert(entry.file_name).second) << entry.file_name;
                }
            }
        }
        return pages;
    }
};

TEST_F(SftpDirRequestsTest, EveryClientIsPagedPerHandle) {
    MakeFiles("many", 2500);
    struct Row {
        const char* name;
        const char* client;
        std::vector<size_t> pages;
    };
    // An empty page list stands for a client whose exact page sizes are not fixed here; only the
    // first page is then compared with kPageEntries. For the others 2500 files split into 1024 +
    // 1024 + 452.
    const Row rows[] = {
        {"OpenSSH", "SSH-2.0-OpenSSH_7.4", {1024, 1024, 452}},
        {"PuTTY", "SSH-2.0-PuTTY_Release_0.81", {1024, 1024, 452}},
        {"unknown", "", {1024, 1024, 452}},
        // Larger pages, still cut where a reply would outgrow one message.
        {"WinSCP", "SSH-2.0-WinSCP_release_6.1", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The version is set before the directory is opened, so the whole listing is served under
        // it.
        Connections().SetClientVersion(id_, row.client);
        const CStdStr handle = OpenDir("/many");
        std::set<std::string> names;
        const std::vector<size_t> pages = Pages(handle, &names);
        if (row.pages.empty()) {
            // This has to stop the test, since front() on an empty vector is undefined.
            ASSERT_FALSE(pages.empty());
            EXPECT_GT(pages.front(), ssh_sftp_process::kPageEntries);
        } else {
            EXPECT_EQ(pages, row.pages);
        }
        // Together with the duplicate check in Pages, this shows that every file was listed
        // exactly once.
        EXPECT_EQ(names.size(), 2500u);
        EXPECT_TRUE(Close(handle).IsStatus(SSH_FX_OK));
    }
    EXPECT_NE(DomainLogText().find("SSH_FXP_NAME: 452 items have been found"), std::string::npos);
}

TEST_F(SftpDirRequestsTest, InterleavedListingsKeepTheirOwnPlace) {
    MakeFiles("a", 1500);
    MakeFiles("b", 1100);
    const CStdStr first = OpenDir("a");
    const CStdStr second = OpenDir("/b");
    std::set<std::string> in_a;
    std::set<std::string> in_b;
    std::vector<size_t> a_pages;
    std::vector<size_t> b_pages;
    // Three rounds are enough for both sides: 1500 files give 1024, 476 and then the end, and 1100
    // give 1024, 76 and then the end. A position shared between the handles would skip or repeat
    // entries.
    for (int round = 0; round < 3; ++round) {
        for (auto* side : {&a_pages, &b_pages}) {
            const bool is_a = side == &a_pages;
            const SftpReply reply = ReadDir(is_a ? first : second);
            if (reply.type == SSH_FXP_NAME) {
                side->push_back(reply.names.size());
                for (const auto& entry : reply.names) {
                    (is_a ? in_a : in_b).insert(entry.file_name);
                }
            }
        }
    }
    EXPECT_EQ(a_pages, (std::vector<size_t>{1024, 476}));
    EXPECT_EQ(b_pages, (std::vector<size_t>{1024, 76}));
    EXPECT_EQ(in_a.size(), 1500u);
    EXPECT_EQ(in_b.size(), 1100u);
}

TEST_F(SftpDirRequestsTest, PagesStayWithinWhatClientsAcceptInOneMessage) {
    // By count alone 1024 entries fit on one page, so only the size limit can split them. The
    // names take 1024 * 240 = 245760 bytes, and an entry carries its name a second time inside the
    // long name.
    MakeFiles("long", 1024, 240);
    const CStdStr handle = OpenDir("long");
    CStdStr out;
    std::set<std::string> names;
    size_t pages = 0;
    for (int guard = 0; guard < 20; ++guard) {
        // The buffer is emptied for each request so that its size below is that of a single reply.
        // ReadDir would not do here, as it returns the parsed reply and not the raw bytes.
        out.clear();
        ASSERT_GT(process_->Process(SftpRequest(SSH_FXP_READDIR, 1, SftpString(handle)), out), 0);
        EXPECT_LE(out.size(), ssh_sftp_process::kMaxPageBytes + 1024);
        uint32_t position = 0;
        const SftpReply reply = ParseSftpReply(out, position);
        if (reply.type != SSH_FXP_NAME) {
            break;
        }
        ++pages;
        for (const auto& entry : reply.names) {
            names.insert(entry.file_name);
        }
    }
    EXPECT_GT(pages, 1u);
    EXPECT_EQ(names.size(), 1024u);
}

TEST_F(SftpDirRequestsTest, EmptyDirectoryGivesAnEmptyPageThenTheEnd) {
    MakeDirs(Home("empty"));
    const CStdStr handle = OpenDir("pub/..//empty/");
    // The handle text holds a number and the resolved path: "pub/.." cancels out, and the doubled
    // and trailing slashes disappear.
    EXPECT_EQ(handle, "0 /empty");
    // An empty directory still answers with a name reply holding no entries; the end is reported
    // only by the second request.
    const SftpReply first = ReadDir(handle);
    EXPECT_EQ(first.type, SSH_FXP_NAME);
    EXPECT_TRUE(first.names.empty());
    EXPECT_TRUE(ReadDir(handle).IsStatus(SSH_FX_EOF));
    // The session's current directory follows what READDIR reads.
    EXPECT_EQ(Connections().GetDir(id_), "/empty");
}

TEST_F(SftpDirRequestsTest, OpendirNamesOnlyDirectoriesTheUserMayReach) {
    WriteFile(Home("file.txt"), "x");
    MakeDirs(Home("pub/docs"));
    // The second folder gives pub/docs an empty set of rights of its own, while the rest of the
    // home directory keeps full rights.
    AddUser("alice", {Folder(Home(), "", true, kAll),
                      Folder(Home("pub/docs"), SUBDIR_PERMISSION_ALIAS, false, "")});
    struct Row {
        const char* name;
        const char* path;
        uint32_t status;
        const char* message;
    };
    const Row rows[] = {
        {"a file", "file.txt", SSH_FX_FAILURE, "'file.txt': Not a directory."},
        {"missing", "/none", SSH_FX_NO_SUCH_FILE, "'/none': No such file."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SftpReply reply = PathRequest(SSH_FXP_OPENDIR, row.path);
        EXPECT_TRUE(reply.IsStatus(row.status)) << reply.code;
        // The message repeats the path as the client sent it, relative or absolute.
        EXPECT_EQ(reply.message, row.message);
    }
    // Without the list right the handle opens and lists nothing.
    const CStdStr handle = OpenDir("/pub//docs/");
    EXPECT_EQ(handle, "0 /pub/docs");
    // With a file in place, an empty page can only come from the missing right and not from an
    // empty directory.
    WriteFile(Home("pub/docs/secret.txt"), "s");
    EXPECT_TRUE(ReadDir(handle).names.empty());

    // A handle that was never given out reads as a finished listing, while the handle of an open
    // file is an error.
    EXPECT_TRUE(ReadDir("9 /nothing").IsStatus(SSH_FX_EOF));
    const CStdStr file = OpenHandle("file.txt", SSH_FXF_READ);
    EXPECT_TRUE(ReadDir(file).IsStatus(SSH_FX_FAILURE));
}

TEST_F(SftpDirRequestsTest, MakeAndRemoveDirectories) {
    SftpReply reply = PathRequest(SSH_FXP_MKDIR, "/made");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OK));
    EXPECT_EQ(reply.message, "Directory created successfully.");
    EXPECT_TRUE(Exists(Home("made")));
    EXPECT_EQ(Mode(Home("made")), 0755u);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_DIR_CREATED), 1);
    // The session remembers the path on disk here, not the path the client sent.
    EXPECT_EQ(Connections().GetLastDir(id_), Home("made"));

    // "made" and "/made" name the same directory, as the session is at the root, so this second
    // request is refused.
    reply = PathRequest(SSH_FXP_MKDIR, "made");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    EXPECT_EQ(reply.message, "Directory or file already exists.");

    // The file makes the first removal fail. It is then unlinked directly on disk, so the second
    // attempt finds the directory empty.
    WriteFile(Home("made/inside.txt"), "i");
    reply = PathRequest(SSH_FXP_RMDIR, "made");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    EXPECT_EQ(reply.message, "Cannot delete directory.");
    ::unlink(Home("made/inside.txt").c_str());
    reply = PathRequest(SSH_FXP_RMDIR, "/made");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OK));
    EXPECT_EQ(reply.message, "Directory deleted successfully");
    EXPECT_FALSE(Exists(Home("made")));
    // One event after two attempts: the failed removal raised none.
    EXPECT_EQ(sink_.Raised(SSH_EVENT_DIR_DELETED), 1);

    // These rights cover reading, writing and listing, which is not enough to create or remove a
    // directory.
    AddUser("alice", {Folder(Home(), "", true, "RWL")});
    reply = PathRequest(SSH_FXP_MKDIR, "denied");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(reply.message, "Cannot make directory. No permission.");
    MakeDirs(Home("kept"));
    reply = PathRequest(SSH_FXP_RMDIR, "kept");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_TRUE(Exists(Home("kept")));
}

TEST_F(SftpDirRequestsTest, RefusingBeforeEventRefusesOnlyTheRemoval) {
    MakeDirs(Home("keep"));
    // The user's rights are left alone, so the refusal of this event is what turns the removal
    // into a permission error, and the directory must survive.
    sink_.Refuse(SSH_EVENT_BEFORE_DIR_DELETED);
    const SftpReply reply = PathRequest(SSH_FXP_RMDIR, "keep");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_TRUE(Exists(Home("keep")));
    EXPECT_EQ(sink_.Asked(SSH_EVENT_BEFORE_DIR_DELETED), 1);
    // The session goes on.
    EXPECT_TRUE(PathRequest(SSH_FXP_MKDIR, "next").IsStatus(SSH_FX_OK));
}

}  // namespace
