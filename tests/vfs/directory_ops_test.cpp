/*
 * Runs the directory operations behind Files() (entering, making, deleting and measuring) on real
 * directories below Home(), and checks both the returned code and what is left on disk. SetUp
 * builds one small tree and a user whose rights differ from one subtree to the next; the tables
 * then pair a path and a current directory with the expected result. Rows of a table share that
 * tree, so a directory made or removed by one row is seen by the rows after it. A result of 1 is
 * success, and the negative codes tell the kinds of refusal apart.
 */
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "vfs/list_cache_manager.h"
#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

class DirectoryOps : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        // The rules nest: everything is allowed at home, "ro" narrows that to RL, and "ro/open"
        // widens it again inside "ro". "keep" differs from "ro" only by its K. "/mnt" points to a
        // local directory that SetUp does not create.
        AddUser("ann",
                {Folder(Home(), "", true, kAll), Folder(Tree("gone"), "/mnt", false, kAll),
                 Folder(Home("ro"), SUBDIR_PERMISSION_ALIAS, false, "RL"),
                 Folder(Home("keep"), SUBDIR_PERMISSION_ALIAS, false, "RLK"),
                 Folder(Home("ro/open"), SUBDIR_PERMISSION_ALIAS, false, kAll)},
                {}, 1000000);
        AddUser("nohome", {});
        WriteFile(Home("a.txt"), "file");
        MakeDirs(Home("sub/inner"));
        MakeDirs(Home("ro"));
        MakeDirs(Home("keep/tree"));
    }

    // Link files of a local path in the default directories.
    std::pair<std::string, std::string> LinkFiles(const std::string& local) {
        // One id, made from the user and the local path, names the file in both link directories.
        const std::string id = Files().GetLinkId("ann", local);
        return {(install_dir_ / "Data/_WEBLINK" / id).string(),
                (install_dir_ / "Data/_UPLOADLINK" / id).string()};
    }
};

TEST_F(DirectoryOps, ChangeDirectoryNeedsAnExistingDirectory) {
    struct Row {
        const char* name;
        const char* user;
        const char* current;
        const char* path;
        int result;
        const char* now;
    };
    const Row rows[] = {
        {"parent of the root", "ann", "/", "..", 1, "/"},
        {"subdirectory, normalised", "ann", "/", "sub//inner/", 1, "/sub/inner"},
        {"up from below", "ann", "/sub/inner", "../..", 1, "/"},
        {"a file", "ann", "/", "a.txt", -2, "/"},
        {"virtual directory without its local directory", "ann", "/", "/mnt", -2, "/"},
        {"missing", "ann", "/", "nothere", -2, "/"},
        {"no home: the root has no local directory", "nohome", "/", "/", -2, "/"},
        {"read-only directory may be entered", "ann", "/", "ro", 1, "/ro"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr current = row.current;
        EXPECT_EQ(Files().ChangeDirectory(row.user, current, row.path), row.result);
        // A refused change must leave the caller's current directory exactly as it was passed in.
        EXPECT_EQ(current, row.result == 1 ? row.now : row.current);
    }
}

TEST_F(DirectoryOps, MkDirChecksNamesRightsAndTakesTheConfiguredMode) {
    struct Row {
        const char* name;
        const char* path;
        const char* current;
        int result;
        const char* made;
    };
    // The codes separate the causes: -2 for a missing parent or an empty name, -4 for a name that
    // is taken or not allowed, -1 for a missing right and -6 when the parent is a file. "//"
    // counts as empty because nothing remains between the slashes.
    const Row rows[] = {
        {"trailing slash", "newdir/", "/", 1, "newdir"},
        {"below the current directory", "n2", "/sub", 1, "sub/n2"},
        {"absolute from elsewhere", "/sub/n3", "/sub/inner", 1, "sub/n3"},
        {"missing parent", "a/b", "/", -2, nullptr},
        {"existing name", "sub", "/", -4, nullptr},
        {"existing file", "a.txt", "/", -4, nullptr},
        {"asterisk", "x*", "/", -4, nullptr},
        {"no right to make", "ro/x", "/", -1, nullptr},
        {"below a file", "a.txt/x", "/", -6, nullptr},
        {"empty", "//", "/", -2, nullptr},
    };
    // With this umask a plain mkdir asking for 0755 would give 0755 & ~0077 = 0700. The checks for
    // 0755 and 0775 therefore hold only if the mode is applied regardless of the umask, which is
    // process-wide and so restored at the end.
    const mode_t old_umask = ::umask(0077);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Files().MkDir("ann", row.path, row.current), row.result);
        if (row.made) {
            EXPECT_TRUE(fs::is_directory(Home(row.made)));
            EXPECT_EQ(Mode(Home(row.made)), 0755u);
        }
    }
    SetServerOption(GlobalOption::DefaultFolderPerm, CStdStr("0700"));
    EXPECT_EQ(Files().MkDir("ann", "private", "/"), 1);
    EXPECT_EQ(Mode(Home("private")), 0700u);
    SetServerOption(GlobalOption::DefaultFolderPerm, CStdStr("0775"));
    EXPECT_EQ(Files().MkDir("ann", "group", "/"), 1);
    EXPECT_EQ(Mode(Home("group")), 0775u);
    ::umask(old_umask);
}

TEST_F(DirectoryOps, MkDirDropsTheParentsCachedListings) {
    fs::last_write_time(install_dir_ / "Data", std::time(nullptr) - 60);
    CListCacheManager probe;
    ASSERT_TRUE(CListCacheManager::IsCacheable());
    SetServerOption(GlobalOption::EnableListCache, 1);
    const std::time_t past = std::time(nullptr) - 100;
    // Making a directory inside Home() changes the write time of Home() itself, so it is pinned to
    // a known value that can be put back after MkDir.
    fs::last_write_time(Home(), past);
    CListCacheManager::AddCache(LIST_CACHE_LIST, Home(), "listing");
    // The entry has to be found first; otherwise the empty answer after MkDir would prove nothing.
    ASSERT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, Home()), "listing");
    ASSERT_EQ(Files().MkDir("ann", "fresh", "/"), 1);
    // Put the time back: only the dropped entry can make the next lookup miss.
    fs::last_write_time(Home(), past);
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, Home()), "");
    SetServerOption(GlobalOption::EnableListCache, 0);
}

TEST_F(DirectoryOps, DeleteDirRemovesOneEmptyDirectory) {
    struct Row {
        const char* name;
        const char* path;
        const char* current;
        int result;
        const char* kept;
        const char* removed;
    };
    MakeDirs(Home("sub/empty"));
    MakeDirs(Home("keep/tree/leaf"));
    MakeDirs(Home("ro/x"));
    // A missing name gives -2 when plain but 1 when it holds an asterisk. "ro/x" is refused
    // because the RL rule of its parent lacks the K that "keep" has, and that K also reaches
    // "leaf" two levels further down. The row for "sub" needs its children still in place, so it
    // stands before the one that removes "sub/empty".
    const Row rows[] = {
        {"the root, empty once prepared", "/", "/", -2, "sub", nullptr},
        {"the root from below", "..", "/sub", -1, "sub", nullptr},
        {"a virtual directory itself", "/mnt", "/", -1, nullptr, nullptr},
        {"not empty", "sub", "/", -6, "sub/inner", nullptr},
        {"a file", "a.txt", "/", -2, "a.txt", nullptr},
        {"missing wildcard name", "x*", "/", 1, nullptr, nullptr},
        {"missing name", "nothere", "/", -2, nullptr, nullptr},
        {"parent without the right", "ro/x", "/", -1, "ro/x", nullptr},
        {"empty directory, relative", "empty", "/sub", 1, "sub", "sub/empty"},
        {"a rule grants the right to its subtree", "leaf", "/keep/tree", 1, "keep/tree",
         "keep/tree/leaf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Files().DeleteDir("ann", row.path, row.current), row.result);
        if (row.kept) {
            EXPECT_TRUE(Exists(Home(row.kept)));
        }
        if (row.removed) {
            EXPECT_FALSE(Exists(Home(row.removed)));
        }
    }
}

TEST_F(DirectoryOps, DeleteDirDropsBothLinksUnlessKept) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "dropped");
        SetOption(DomainOption::Keep_Old_Weblink, keep ? 1 : 0);
        // The list grows with every deletion, so it is emptied to show this pass alone. The
        // directory is made anew as well, because the pass before has deleted it.
        rows_.deleted.clear();
        MakeDirs(Home("shared"));
        const auto links = LinkFiles(Home("shared"));
        WriteFile(links.first, "web");
        WriteFile(links.second, "upload");
        ASSERT_EQ(Files().DeleteDir("ann", "shared", "/"), 1);
        EXPECT_EQ(Exists(links.first), keep);
        EXPECT_EQ(Exists(links.second), keep);
        const std::string id = Files().GetLinkId("ann", Home("shared"));
        using Rows = std::vector<std::pair<std::string, bool>>;
        // The flag tells the links apart: false for the web link, true for the upload link,
        // expected in that order.
        const Rows expected = keep ? Rows() : Rows({{id, false}, {id, true}});
        EXPECT_EQ(rows_.deleted, expected);
    }
}

TEST_F(DirectoryOps, DeleteDirWebRemovesTheTreeAndGivesTheQuotaBack) {
    WriteFile(Home("sub/inner/one"), std::string(100, 'x'));
    WriteFile(Home("sub/two"), std::string(50, 'y'));
    // Books 1000 bytes first so that there is something to give back: 100 + 50 bytes are deleted,
    // which leaves 850.
    ASSERT_TRUE(Users().CheckAddUserQuota("ann", 1000, true));
    EXPECT_EQ(CUserFileManager::GetDirSize(Home("sub")), 150);

    EXPECT_EQ(Files().DeleteDirWeb("ann", "sub", "/"), 1);
    EXPECT_FALSE(Exists(Home("sub")));
    EXPECT_EQ(UsedQuota("ann"), 850);

    struct Row {
        const char* name;
        const char* path;
        const char* current;
        int result;
    };
    // "." from "/" is the root itself and is refused like a virtual directory. "tree" falls under
    // the RLK rule of "keep", which is not enough to remove files along with the directory.
    const Row rows[] = {
        {"the root", ".", "/", -1},
        {"a virtual directory", "mnt", "/", -1},
        {"target without the file-delete right", "tree", "/keep", -1},
        {"missing", "nothere", "/", -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Files().DeleteDirWeb("ann", row.path, row.current), row.result);
    }
    EXPECT_TRUE(Exists(Home("keep/tree")));
    // Every right on the target, none on the current directory.
    MakeDirs(Home("ro/open"));
    EXPECT_EQ(Files().DeleteDirWeb("ann", "open", "/ro"), -1);
    EXPECT_TRUE(Exists(Home("ro/open")));
}

TEST_F(DirectoryOps, DeleteDirWebHoldsEveryEntryToItsOwnRules) {
    CUser user;
    user.UserName = "ned";
    // Full rights at home do not carry through the narrower rules below it: an empty rights string
    // denies everything, and "RWL" allows reading and writing but no deleting.
    user.Folder = {Folder(Home(), "", true, kAll),
                   Folder(Home("walled/private"), SUBDIR_PERMISSION_ALIAS, false, ""),
                   Folder(Home("kept/locked"), SUBDIR_PERMISSION_ALIAS, false, "RWL"),
                   Folder(Home("free/open"), SUBDIR_PERMISSION_ALIAS, false, kAll)};
    user.File_Mask = {CFileMask{"*.exe", true}};
    Users().AddUser(user);
    WriteFile(Home("walled/private/secret.txt"), "secret");
    WriteFile(Home("kept/locked/keep.txt"), "keep");
    WriteFile(Home("masked/deep/tool.exe"), "binary");
    WriteFile(Home("linked/plain.txt"), "plain");
    Symlink(Home("a.txt"), Home("linked/a-link"));
    WriteFile(Home("free/open/one.txt"), std::string(7, 'x'));
    WriteFile(Home("free/two.txt"), std::string(3, 'y'));

    struct Row {
        const char* name;
        const char* folder;
        int result;
        const char* survivor;
    };
    // One forbidden entry stops the whole deletion. In "linked" only a-link is refused, yet
    // plain.txt beside it has to survive too, so a permitted sibling must not be deleted before
    // the refusal is known. A masked file gives -3 instead of -1, even two levels down.
    const Row rows[] = {
        {"a deny-all rule below", "walled", -1, "walled/private/secret.txt"},
        {"a rule below without the delete rights", "kept", -1, "kept/locked/keep.txt"},
        {"a masked file below", "masked", -3, "masked/deep/tool.exe"},
        {"a link below while links are refused", "linked", -1, "linked/plain.txt"},
        {"a rule below that allows everything", "free", 1, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Files().DeleteDirWeb("ned", row.folder, "/"), row.result);
        if (row.survivor) {
            EXPECT_TRUE(Exists(Home(row.survivor)));
        } else {
            EXPECT_FALSE(Exists(Home(row.folder)));
        }
    }
    // The target of the link in "linked" lies outside that folder and must still be there.
    EXPECT_TRUE(Exists(Home("a.txt")));
}

TEST_F(DirectoryOps, DirectorySizeSurvivesLinkLoops) {
    WriteFile(Home("loop/a"), std::string(10, 'a'));
    WriteFile(Home("loop/deep/b"), std::string(5, 'b'));
    // This link leads back to its own ancestor, so a walk that followed it without remembering
    // where it had been would not end. The expected sum is 10 + 5 + 4 = 19.
    Symlink(Home("loop"), Home("loop/deep/up"));
    Symlink(Home("a.txt"), Home("loop/file-link"));
    // The linked file counts with its target's size (4 bytes); the loop is entered once.
    EXPECT_EQ(CUserFileManager::GetDirSize(Home("loop")), 19);
    // A missing directory counts as 0 and not as an error code.
    EXPECT_EQ(CUserFileManager::GetDirSize(Home("nothere")), 0);
}

}  // namespace
