/*
 * Runs the start-up housekeeping on a prepared installation tree and checks which files it
 * removes, restores, creates or leaves alone. Each test places its files through the
 * InstallationDirTest fixture, calls a housekeeping function and looks at the tree again. The
 * functions for the SSH key and the pictures are called repeatedly, since a later start must not
 * undo what is already in place.
 */
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/startup_housekeeping.h"
#include "support/installation_dir.h"

namespace fs = boost::filesystem;

using Housekeeping = InstallationDirTest;

TEST_F(Housekeeping, SessionFilesExpireAfterTenMinutes) {
    WriteFile("session/fresh", "a");
    WriteFile("session/stale", "b");
    const std::time_t now = std::time(nullptr);
    // Ages are set through the modification time. 600 seconds is already expired, so the limit
    // itself counts; 590 leaves ten seconds for a slow run before the fresh file would expire too.
    fs::last_write_time(Path("session/fresh"), now - 590);
    fs::last_write_time(Path("session/stale"), now - 600);
    clearExpiredSession();
    EXPECT_TRUE(fs::exists(Path("session/fresh")));
    EXPECT_FALSE(fs::exists(Path("session/stale")));
}

TEST_F(Housekeeping, TemporariesOfInterruptedSavesGoAndEverythingElseStays) {
    struct Row {
        const char* path;
        bool removed;
    };
    // Under Data, ".tmp." and six characters mark a temporary, so "short" with its five stays. A
    // link file needs 32 lower-case hex digits, a dot and six characters, so the upper-case name
    // stays as well.
    const Row rows[] = {
        {"Data/example/users/alice.xml.tmp.Ab12Cd", true},
        {"Data/settings.xml.tmp.x9Y8z7", true},
        {"Data/_WEBLINK/0123456789abcdef0123456789abcdef.q1W2e3", true},
        {"Data/_UPLOADLINK/fedcba9876543210fedcba9876543210.ZZZZZZ", true},
        {"Data/example/users/alice.xml", false},
        {"Data/example/users/alice.xml.bakfile", false},
        {"Data/example/users/alice.xml.tmp.short", false},
        {"Data/example/users/notes.tmp.txt", false},
        {"Data/_WEBLINK/0123456789abcdef0123456789abcdef", false},
        {"Data/_WEBLINK/0123456789ABCDEF0123456789ABCDEF.q1W2e3", false},
        {"Data/bookmark_db", false},
        {"lua/script.lua.tmp.Ab12Cd", false},  // outside Data
    };
    for (const Row& row : rows) {
        WriteFile(row.path, "text");
    }
    removeInterruptedSaves();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(fs::exists(Path(row.path)), !row.removed);
    }
}

TEST_F(Housekeeping, CustomizedPagesComeBackFromNonEmptyCopies) {
    WriteFile("webclient/login.html", "shipped");
    WriteFile("webclient/login.html.bak", "customised");
    WriteFile("webclient/main.html", "shipped");
    // An empty copy must not be restored, or it would blank the shipped page.
    WriteFile("webclient/main.html.bak", "");
    restoreCustomizedPage();
    EXPECT_EQ(ReadFile("webclient/login.html"), "customised");
    // The copy has to survive so that a later start can restore from it again.
    EXPECT_TRUE(fs::exists(Path("webclient/login.html.bak")));
    EXPECT_EQ(ReadFile("webclient/main.html"), "shipped");
}

TEST_F(Housekeeping, DefaultSshKey) {
    createDefaultSSHKey();
    const fs::path key = Path("tulf_default_ssh.key");
    ASSERT_TRUE(fs::exists(key));
    struct stat info {};
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must let the owner alone read and write the
    // private key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile("tulf_default_ssh.key").find("PRIVATE KEY"), std::string::npos);

    // A file of the shipped fixed key's size is replaced by a fresh key, other sizes stay.
    WriteFile("tulf_default_ssh.key", std::string(824, 'k'));
    // Size decides, not content: 824 letters are replaced although they are no key, and 825 are
    // kept.
    createDefaultSSHKey();
    EXPECT_NE(ReadFile("tulf_default_ssh.key"), std::string(824, 'k'));
    EXPECT_NE(ReadFile("tulf_default_ssh.key").find("PRIVATE KEY"), std::string::npos);
    WriteFile("tulf_default_ssh.key", std::string(825, 'k'));
    createDefaultSSHKey();
    EXPECT_EQ(ReadFile("tulf_default_ssh.key"), std::string(825, 'k'));
}

TEST_F(Housekeeping, LoginPicturesAndLogo) {
    WriteFile("webadmin/images/loginbgoriginal.jpg", "new picture");
    // The content is filler. At 38386 bytes this picture gives way to the one under webadmin,
    // while the 11 bytes of "own picture" stay.
    WriteFile("webclient/images/loginbg.jpg", std::string(38386, 'p'));
    WriteFile("webadmin/images/loginbg.jpg", "own picture");
    WriteFile("webclient/images/logooriginal.gif", "logo");
    copyBackgroundImage();
    EXPECT_EQ(ReadFile("webclient/images/loginbg.jpg"), "new picture");
    EXPECT_EQ(ReadFile("webadmin/images/loginbg.jpg"), "own picture");
    EXPECT_EQ(ReadFile("webclient/images/logo.gif"), "logo");

    WriteFile("webclient/images/logooriginal.gif", "other logo");
    // Once logo.gif exists it is not copied over, even when the original has changed.
    copyBackgroundImage();
    EXPECT_EQ(ReadFile("webclient/images/logo.gif"), "logo");
}
