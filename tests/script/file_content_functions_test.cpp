#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gd.h>
#include <gtest/gtest.h>

#include "core/file_lock.h"
#include "core/sha256.h"
#include "core/thumbnail.h"
#include "script/file_content_functions.h"
#include "web_file_fixture.h"

namespace {

class FileContentFunctions : public WebFileTest {
protected:
    void SetUp() override {
        WebFileTest::SetUp();
        SetServerOption(GlobalOption::EnableOnlineEdit, 1);
        SetServerOption(GlobalOption::EnableThumbnail, 1);
        SetServerOption(GlobalOption::EnableEd2kLink, 1);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(install_dir_ / "webclient" / "thumbimg", ignored);
        // The pages' directory, which an installation always has.
        boost::filesystem::create_directories(install_dir_ / "webclient");
    }

    static std::string ThumbnailName(const std::string& local) {
        return "thumbimg/" + std::string(g_ThumbnailName(kDomain, "bob", local));
    }

    static std::string ThumbnailFile(const std::string& local) {
        return (install_dir_ / "webclient" / ThumbnailName(local)).string();
    }

    static void WritePng(const std::string& path) {
        gdImagePtr image = gdImageCreateTrueColor(300, 200);
        gdImageFilledRectangle(image, 0, 0, 299, 199, gdTrueColor(30, 90, 200));
        int size = 0;
        void* data = gdImagePngPtr(image, &size);
        WriteFile(path, std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
        gdFree(data);
        gdImageDestroy(image);
    }

    // The results of the call once the thumbnail queue has done what it was given.
    std::string Settled(const std::string& call) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string results = Results(call);
        while (results == "error|true" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            results = Results(call);
        }
        return results;
    }

    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }
};

}  // namespace

// A size or a digest tells about a file's contents, so both need the read right.
TEST_F(FileContentFunctions, SizeAndDigestNeedTheReadRight) {
    AddUser("lister", {Folder(Home(), "", true, "L")});
    WriteFile(Home("twelve.txt"), "twelve bytes");
    struct Case {
        const char* name;
        const char* user;
        const char* size;
        bool digest;
    };
    const std::vector<Case> cases = {
        {"reader", "bob", "1|12", true},
        {"lister without read right", "lister", "-1|", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SignIn(row.user);
        const std::string user = row.user;
        EXPECT_EQ(Results("c_GetFileSize('" + user + "', 'twelve.txt', '/')"), row.size);
        const std::string digest = Page("return c_MakeED2kHash('" + user + "', 'twelve.txt', '/')");
        if (row.digest) {
            EXPECT_EQ(digest.substr(0, 3), "12|");
            EXPECT_EQ(digest.size(), 3u + 32u);
        } else {
            EXPECT_EQ(digest, "");
        }
    }
}

// The checksum of a file's first bytes tells whether it is the start of another file: never of
// more bytes than the file holds, and only on a page that runs on the checksum threads.
TEST_F(FileContentFunctions, ChecksumOfTheFirstBytes) {
    AddUser("lister", {Folder(Home(), "", true, "L")});
    WriteFile(Home("twelve.txt"), "twelve bytes");
    const std::function<bool()> client_gone = [] { return false; };
    struct Case {
        const char* name;
        const char* call;
        const char* results;
    };
    // zlib's crc32 of "twelve" and of "twelve bytes".
    const std::vector<Case> cases = {
        {"first bytes", "c_GetFileCRC32('bob', 'twelve.txt', '/', 6)", "1|630BAC79"},
        {"whole file", "c_GetFileCRC32('bob', 'twelve.txt', '/', 12)", "1|C5BFCCA0"},
        {"more than the file holds", "c_GetFileCRC32('bob', 'twelve.txt', '/', 13)", "-6|"},
        {"no bytes asked", "c_GetFileCRC32('bob', 'twelve.txt', '/', 0)", "-6|"},
        {"missing file", "c_GetFileCRC32('bob', 'none.txt', '/', 6)", "-2|"},
        {"no read right", "c_GetFileCRC32('lister', 'twelve.txt', '/', 6)", "-1|"},
        {"parent step", "c_GetFileCRC32('bob', '../twelve.txt', '/', 6)", "none"},
    };
    for (const bool allowed : {true, false}) {
        g_AllowPageChecksums(page_->get(), allowed ? &client_gone : nullptr);
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(row.name) + (allowed ? "" : ", on a shared worker"));
            SignIn(std::string(row.call).find("lister") != std::string::npos ? "lister" : "bob");
            // On a shared worker no file is even looked at.
            const std::string expected = row.results;
            EXPECT_EQ(Results(row.call),
                      allowed || expected == "none" ? expected : std::string("-6|"));
        }
    }
}

// A checksum whose client went away stops reading.
TEST_F(FileContentFunctions, AChecksumStopsOnceItsClientIsGone) {
    WriteFile(Home("big.bin"), std::string(4 * 1024 * 1024, 'z'));
    int asked = 0;
    const std::function<bool()> client_gone = [&asked] { return ++asked > 1; };
    g_AllowPageChecksums(page_->get(), &client_gone);
    EXPECT_EQ(Results("c_GetFileCRC32('bob', 'big.bin', '/', 4194304)"), "-6|");
    // Asked as the read went on, not only before it.
    EXPECT_EQ(asked, 2);
}

TEST_F(FileContentFunctions, HashesAndThumbnailsRefuseParentSteps) {
    for (const char* call :
         {"c_MakeED2kHash('bob', '..\\\\outside/secret.txt', '/')",
          "c_MakeThumb('bob', 'x.png', '/../', S)", "c_DeleteThumb('bob', '../x.png', '/')"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Results(call), "none");
    }
}

TEST_F(FileContentFunctions, EditorRoundTripAndSwitch) {
    WriteFile(Home("note.txt"), "first");
    EXPECT_EQ(Results("c_CanOnlineEdit()"), "1");
    EXPECT_EQ(Results("c_GetFileContent('bob', 'note.txt', '/')"),
              "1|first|true|0|" + make_sha256("first"));
    EXPECT_EQ(Results("c_SetFileContent('bob', 'note.txt', '/', 'second', 0)"), "1");
    EXPECT_EQ(ReadFile(Home("note.txt")), "second");

    // A save the server refuses leaves the file as it was.
    EXPECT_EQ(Results("c_SetFileContent('bob', 'note.txt', '/', string.rep('x', 204800), 0)"),
              "-7");
    EXPECT_EQ(ReadFile(Home("note.txt")), "second");

    SetServerOption(GlobalOption::EnableOnlineEdit, 0);
    EXPECT_EQ(Results("c_CanOnlineEdit()"), "0");
    EXPECT_EQ(Results("c_GetFileContent('bob', 'note.txt', '/')"), "-8||false|0|");
    EXPECT_EQ(Results("c_SetFileContent('bob', 'note.txt', '/', 'third', 0)"), "-1");
    EXPECT_EQ(ReadFile(Home("note.txt")), "second");
}

// A save that names the version it started from writes only over that version, and answers
// with the version it wrote; without one it writes as it always did.
TEST_F(FileContentFunctions, EditorSaveOverTheVersionItOpened) {
    WriteFile(Home("note.txt"), "first");
    const std::string first = make_sha256("first");
    struct Case {
        const char* name;
        std::string call;
        std::string results;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"the version opened",
         "c_SetFileContent('bob', 'note.txt', '/', 'second', 0, '" + first + "')",
         "1|" + make_sha256("second"), "second"},
        {"a version the file no longer has",
         "c_SetFileContent('bob', 'note.txt', '/', 'third', 0, '" + first + "')", "-11", "second"},
        {"a version not known", "c_SetFileContent('bob', 'note.txt', '/', 'third', 0, '')", "-11",
         "second"},
        {"no version", "c_SetFileContent('bob', 'note.txt', '/', 'third', 0)", "1", "third"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Results(row.call), row.results);
        EXPECT_EQ(ReadFile(Home("note.txt")), row.after);
    }
}

// What is at a name, hidden or not, for the question before an upload: only to a user who may
// read or write there, with the size only to a reader, and whether a transfer writes it now. A
// hidden name is withheld from a user who may not list the folder, whatever is there.
TEST_F(FileContentFunctions, EntryStateTellsWhatIsAtAName) {
    AddUser("lister", {Folder(Home(), "", true, "L")});
    AddUser("dropper", {Folder(Home(), "", true, "WL")});
    AddUser("dropbox", {Folder(Home(), "", true, "WM")});
    AddUser("seer", {Folder(Home(), "", true, "WM")});
    CUser seer;
    ASSERT_TRUE(Users().GetUserCopy("seer", seer, false));
    seer.ShowHiddenFile = true;
    Users().AddUser(seer);
    WriteFile(Home(".env"), "the user's!");
    MakeDirs(Home("docs"));
    MakeDirs(Home(".conf"));
    struct Case {
        const char* name;
        const char* user;
        const char* path;
        const char* results;
    };
    const std::vector<Case> cases = {
        {"a hidden file", "bob", ".env", "1|file|11|false|false"},
        {"a folder", "bob", "docs", "1|folder|-1|false|false"},
        {"nothing there", "bob", "none.txt", "-2||-1|false|false"},
        {"inside a folder that is not there", "bob", "none/x.txt", "-2||-1|false|false"},
        {"a writer without the read right", "dropper", ".env", "1|file|-1|false|false"},
        {"neither read nor write right", "lister", ".env", "-1||-1|false|false"},
        {"a parent step", "bob", "../.env", "none"},
        {"a plain name in a drop box", "dropbox", "docs", "1|folder|-1|false|false"},
        {"a hidden file in a drop box", "dropbox", ".env", "-1||-1|false|true"},
        {"a hidden folder in a drop box", "dropbox", ".conf", "-1||-1|false|true"},
        {"a hidden name with nothing there in a drop box", "dropbox", ".none", "-1||-1|false|true"},
        {"a hidden name below a folder of a drop box", "dropbox", "docs/.env", "-1||-1|false|true"},
        {"a drop box whose user is shown hidden files", "seer", ".env", "1|file|-1|false|false"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SignIn(row.user);
        EXPECT_EQ(
            Results(std::string("c_GetEntryState('") + row.user + "', '" + row.path + "', '/')"),
            row.results);
    }
    SignIn("bob");
    const int fd = ::open(Home(".env").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CFileLock writer;
    ASSERT_TRUE(writer.LockExclusive(fd));
    EXPECT_EQ(Results("c_GetEntryState('bob', '.env', '/')"), "1|file|11|true|false");
    writer.Unlock();
    ::close(fd);
    EXPECT_EQ(Results("c_GetEntryState('bob', '.env', '/')"), "1|file|11|false|false");
}

// A thumbnail is made by the thumbnail queue: the first ask is answered at once with "error"
// and a hint to ask again, and a later ask finds it.
TEST_F(FileContentFunctions, ThumbnailIsMadeOnceAndDeleted) {
    WritePng(Home("blue.png"));
    const std::string name = ThumbnailName(Home("blue.png"));
    const std::string call = "c_MakeThumb('bob', 'blue.png', '/', S)";
    EXPECT_EQ(Results(call), "error|true");
    EXPECT_EQ(Settled(call), name + "|false");
    EXPECT_TRUE(Exists(ThumbnailFile(Home("blue.png"))));
    // The queue writes its line after the file, so the line may still be on its way.
    const std::string created = "Created thumbnail for the file 'blue.png'. ";
    EXPECT_TRUE(InstallationFiles::WaitFor([&] { return Count(DomainLogText(), created) > 0; }));
    EXPECT_EQ(Results(call), name + "|false");
    EXPECT_EQ(Count(DomainLogText(), created), 1u);

    SetServerOption(GlobalOption::EnableThumbnail, 0);
    EXPECT_EQ(Results(call), "error|false");
    SetServerOption(GlobalOption::EnableThumbnail, 1);

    EXPECT_EQ(Results("c_DeleteThumb('bob', 'blue.png', '/')"), "none");
    EXPECT_FALSE(Exists(ThumbnailFile(Home("blue.png"))));
    Page("c_DeleteThumb('bob', 'blue.png', '/')");
    EXPECT_FALSE(Exists(ThumbnailFile(Home("blue.png"))));
}

// Once the queue has tried, a picture that gives no thumbnail says "error" without the hint, and
// is not tried again until it changes.
TEST_F(FileContentFunctions, ThumbnailFailuresSayError) {
    WritePng(Home("blue.png"));
    WriteFile(Home("broken.png"), "not a picture");
    AddUser("lister", {Folder(Home(), "", true, "L")});
    struct Case {
        const char* name;
        const char* user;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"no read right", "lister", "blue.png"},
        {"not a picture", "bob", "broken.png"},
        {"missing file", "bob", "gone.png"},
        {"not a picture's name", "bob", "blue.txt"},
    };
    WriteFile(Home("blue.txt"), "text");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SignIn(row.user);
        const std::string call =
            std::string("c_MakeThumb('") + row.user + "', '" + row.path + "', '/', S)";
        EXPECT_EQ(Settled(call), "error|false");
        EXPECT_EQ(Results(call), "error|false");
    }
    EXPECT_FALSE(Exists(ThumbnailFile(Home("blue.png"))));
}

TEST_F(FileContentFunctions, LastFileOfAKnownSessionOnly) {
    WriteFile(Home("a.txt"), "a");
    Connections().SetLastFile(session_id_, "/before");
    Page("c_SetLastFile('" + std::string(64, 'e') + "', 'a.txt', '/')");
    EXPECT_EQ(Connections().GetLastFile(session_id_), "/before");
    Page("c_SetLastFile(S, 'missing.txt', '/')");
    EXPECT_EQ(Connections().GetLastFile(session_id_), "/before");
    EXPECT_EQ(Results("c_SetLastFile(S, 'a.txt', '/')"), "none");
    EXPECT_EQ(Connections().GetLastFile(session_id_), Home("a.txt"));
}

TEST_F(FileContentFunctions, PageEventsGoToTheEventManager) {
    Page("c_DoWebEvent(6, S)");
    EXPECT_EQ(events_.after, std::vector<int>{6});
    EXPECT_EQ(events_.identities, std::vector<std::string>{kSession});
}
