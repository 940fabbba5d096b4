/*
 * Checks how client paths become local paths with rights, and that file operations stay inside the
 * user's home and within the depth limit. Mapping rows run through a shared checker, where 1 means
 * mapped, -2 not found and -1 refused. The confinement test fires many operations at a directory
 * outside the home and compares that directory with a snapshot after each one. The depth tests
 * create, store, move and copy under a small limit, and several of their steps rely on what
 * earlier ones left behind.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_records.h"
#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

TEST(CompletePath, JoinsBaseAndArgumentWithoutClimbingAboveTheRoot) {
    struct Row {
        const char* name;
        const char* base;
        const char* argument;
        const char* complete;
    };
    // A parent step at the root is dropped: from "/", "a/../../b" enters a, leaves it, stays at
    // the root and ends at /b. The base is cleaned in the same way, so "/a/../../etc" counts as
    // /etc before "x" is added.
    const Row rows[] = {
        {"parent steps stop at the root", "/", "a/../../b", "/b"},
        {"absolute argument restarts", "/x", "/", "/"},
        {"empty argument keeps the base", "/x", "", "/x"},
        {"dot keeps the base", "/x", ".", "/x"},
        {"three levels up from two", "/a/b", "../../..", "/"},
        {"backslashes", "\\a\\b", "..\\c", "/a/c"},
        {"empty and dot components", "/a//b/", "./c/", "/a/b/c"},
        {"nothing at all", "", "", "/"},
        {"base climbing above the root", "/a/../../etc", "x", "/etc/x"},
        {"base climbing with an empty argument", "/../../..", "", "/"},
        {"relative base", "a/b", "..", "/a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Pre-filled, so a call that left its output alone would be noticed.
        CStdStr complete = "junk";
        EXPECT_EQ(CUserFileManager::GetCompletePath(row.base, row.argument, complete), 1);
        EXPECT_EQ(complete, row.complete);
    }
    // The question is whether the joined path is the root: "/a" with ".." is, while "/a" with
    // "b/.." is still /a.
    EXPECT_TRUE(CUserFileManager::IsFTPRootDir("/a", ".."));
    EXPECT_FALSE(CUserFileManager::IsFTPRootDir("/a", "b/.."));
}

TEST(EscapeRegex, EscapesEverySpecialCharacterButBraces) {
    // The slash is escaped as well; the braces of {a} come out unchanged.
    CStdStr text = "\\^.$|()[]*+?/{a}";
    CUserFileManager::EscapeRegex(text);
    EXPECT_EQ(text, "\\\\\\^\\.\\$\\|\\(\\)\\[\\]\\*\\+\\?\\/{a}");
}

class PathMapping : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        WriteFile(Home("docs/readme.txt"), "read me");
        WriteFile(Home("pub/a.zip"), "zip");
        MakeDirs(Home("music"));
        WriteFile(Home("private/file.txt"), "p");
        WriteFile(Home("private/deeper/f"), "d");
        // Shares its first letters with private, so a rule compared as a bare text prefix would
        // wrongly cover it.
        WriteFile(Home("private2/f"), "sibling");
        // As a regular expression, x{1} would mean a single x and miss this directory.
        WriteFile(Home("x{1}/file"), "braces");
        WriteFile(Tree("media/x.txt"), "media");
        MakeDirs(Tree("groups/g2"));
        MakeDirs(Tree("shared"));
        Symlink(Outside(), Home("outlink"));
        Symlink(Outside("secret.txt"), Home("filelink"));
        // Gives erin a home that is itself a symbolic link.
        Symlink(Home(), Tree("homelink"));

        // A folder with this alias mounts nothing; it changes the rights of a physical directory
        // and of what lies below it.
        const char* rule = SUBDIR_PERMISSION_ALIAS;
        // The rule on private/deeper grants all rights here, while alice has her own rule for the
        // same directory; hers must win, which the "longer rule wins" row checks by expecting RWD.
        AddGroup("g1", {Folder(Tree("shared"), "/shared/", false, "RWL"),
                        Folder(Home("docs"), rule, false, "RWL"),
                        Folder(Home("private/deeper"), rule, false, kAll)});
        // The alias "Music" has no leading slash and differs only in case from the physical
        // directory music in her home.
        AddUser("alice",
                {Folder(Home(), "", true, "RL"), Folder(Tree("media"), "Music", false, "RWL"),
                 Folder(Home("private"), rule, false, "R"),
                 Folder(Home("private/deeper"), rule, false, "RWD"),
                 Folder(Home("x{1}"), rule, false, "RD")},
                {"g1"});
        // Differs from "g1" in case only; alice must still get /shared from her own group.
        AddGroup("G1", {Folder(Tree("shared"), "/elsewhere", false, "R")});
        AddGroup("G2", {Folder(Tree("groups/g2"), "", true, "RWL")});
        // Bob has no folders of his own. A group that was not added and one without a home come
        // first, so the search for his home has to go on to G2.
        AddUser("bob", {}, {"missing", "G1", "G2"});
        AddUser("carol", {Folder(Tree("media"), "/v", false, "RL")});
        // With the host root as home, joining must give "/tmp" and not a doubled slash.
        AddUser("dave", {Folder("/", "", true, "RL")});
        AddUser("erin", {Folder(Tree("homelink"), "", true, "RL")});
    }
};

struct MapRow {
    const char* name;
    const char* user;
    std::string current;
    std::string path;
    int result;
    std::string local;   // compared on 1
    const char* rights;  // compared on 1
};

void CheckRows(CUserFileManager& files, const std::vector<MapRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object for each row, so a failed mapping can't pass on values from the row
        // before.
        CDirectory mapped;
        EXPECT_EQ(files.ConvertPathToLocal(row.current, row.path, row.user, mapped), row.result);
        if (row.result == 1) {
            EXPECT_EQ(mapped.Path, row.local);
            EXPECT_EQ(RightsOf(mapped), row.rights);
        }
    }
}

TEST_F(PathMapping, MapsHomeVirtualGroupWildcardAndRuleCases) {
    // /MUSIC matches no physical name and reaches the alias, which ignores case; /music matches
    // the empty physical directory exactly, so x.txt is not found there. The directory /a/b need
    // not exist, since parent steps are resolved on the text alone. A wildcard is passed on
    // unexpanded. The strings with a NUL byte are built with an explicit length, because
    // construction from a plain literal would stop at that byte.
    const std::vector<MapRow> rows = {
        {"root is the home", "alice", "/", "/", 1, Home(), "RL"},
        {"relative to the current directory", "alice", "/docs", "readme.txt", 1,
         Home("docs/readme.txt"), "RWL"},
        {"parent steps from /a/b", "alice", "/a/b", "../../..", 1, Home(), "RL"},
        {"alias without slash, any case", "alice", "/", "/MUSIC/x.txt", 1, Tree("media/x.txt"),
         "RWL"},
        {"physical directory hides the alias", "alice", "/", "/music/x.txt", -2, "", ""},
        {"a file ends the walk", "alice", "/", "/docs/readme.txt/more", -2, "", ""},
        {"wildcard component", "alice", "/", "/pub/*.zip", 1, Home("pub/*.zip"), "RL"},
        {"missing name", "alice", "/", "/nothere", -2, "", ""},
        {"rule covers its directory", "alice", "/", "/private", 1, Home("private"), "R"},
        {"rule covers what lies below", "alice", "/", "/private/file.txt", 1,
         Home("private/file.txt"), "R"},
        {"longer rule wins", "alice", "/", "/private/deeper/f", 1, Home("private/deeper/f"), "RWD"},
        {"braces in a rule mean themselves", "alice", "/", "/x{1}/file", 1, Home("x{1}/file"),
         "RD"},
        {"rule stops at its own name", "alice", "/", "/private2/f", 1, Home("private2/f"), "RL"},
        {"group rule where the user has none", "alice", "/", "/docs", 1, Home("docs"), "RWL"},
        {"group virtual directory", "alice", "/", "/shared", 1, Tree("shared"), "RWL"},
        {"group home after groups without one", "bob", "/", "/", 1, Tree("groups/g2"), "RWL"},
        {"no home: root has no local directory", "carol", "/", "/", 1, "", "RL"},
        {"no home: names are not found", "carol", "/", "/x", -2, "", ""},
        {"no home: wildcards are not found", "carol", "/", "/*.txt", -2, "", ""},
        {"no home: virtual directory", "carol", "/", "/v/x.txt", 1, Tree("media/x.txt"), "RL"},
        {"home at the host root", "dave", "/", "/", 1, "/", "RL"},
        {"below a home at the host root", "dave", "/", "/tmp", 1, "/tmp", "RL"},
        {"unknown user", "nobody", "/", "/", -1, "", ""},
        // A name on disk may hold one; none here does.
        {"control byte in the path", "alice", "/", "/docs\n", -2, "", ""},
        {"NUL byte in the path", "alice", "/", std::string("/docs\0", 6), -1, "", ""},
        {"control byte in the current directory", "alice", std::string("/\0", 2), "docs", -1, "",
         ""},
    };
    CheckRows(Files(), rows);
}

TEST_F(PathMapping, WritesSomewhereLooksAtEveryFolderOfTheAccountAndItsGroups) {
    const std::pair<const char*, bool> rows[] = {
        {"alice", true},    // a virtual folder and her group's rules may be written
        {"bob", true},      // only through a group's home
        {"carol", false},   // a single read-only folder
        {"dave", false},    // a read-only home
        {"nobody", false},  // no such account
    };
    for (const auto& [user, writes] : rows) {
        SCOPED_TRACE(user);
        EXPECT_EQ(Files().WritesSomewhere(user), writes);
    }
}

TEST_F(PathMapping, SymbolicLinksFollowTheDomainOption) {
    // With links refused, a link at the end of the path or on the way fails. A linked home fails
    // only when it is itself the target: erin's "/" is refused while "/docs" below it maps.
    CheckRows(Files(),
              {
                  {"linked directory", "alice", "/", "/outlink", -1, "", ""},
                  {"below a linked directory", "alice", "/", "/outlink/secret.txt", -1, "", ""},
                  {"linked file", "alice", "/", "/filelink", -1, "", ""},
                  {"linked home itself", "erin", "/", "/", -1, "", ""},
                  {"below a linked home", "erin", "/", "/docs", 1, Tree("homelink/docs"), "RL"},
              });
    CDirectory mapped;
    // The second form of the mapping has to refuse the same links as the first.
    EXPECT_EQ(Files().ConvertPathToLocal2("/", "/outlink", "alice", mapped), -1);
    EXPECT_EQ(Files().ConvertPathToLocal2("/", "/filelink", "alice", mapped), -1);
    EXPECT_EQ(Files().ConvertPathToLocal2("/", "/", "erin", mapped), -1);

    // The option takes effect on the next call, with the same users and manager.
    SetOption(DomainOption::Enable_Symbolic_Link, 1);
    // The mapped path keeps the link's own name and is not replaced by the link's target.
    CheckRows(Files(),
              {
                  {"allowed linked directory", "alice", "/", "/outlink/secret.txt", 1,
                   Home("outlink/secret.txt"), "RL"},
                  {"allowed linked file", "alice", "/", "/filelink", 1, Home("filelink"), "RL"},
              });
}

TEST_F(PathMapping, SecondFormMarksTheRootAndVirtualDirectories) {
    struct Row {
        const char* name;
        const char* path;
        bool root;
    };
    // Home_Dir is set just for places where a folder is mounted, the root and the virtual
    // directory itself, not for what lies below them.
    const Row rows[] = {
        {"virtual root", "/", true},
        {"virtual directory itself", "/MUSIC", true},
        {"below a virtual directory", "/MUSIC/x.txt", false},
        {"physical directory", "/docs", false},
        {"wildcard", "/pub/*.zip", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CDirectory mapped;
        // Stops the test on failure, since the flag of an unmapped path would tell nothing.
        ASSERT_EQ(Files().ConvertPathToLocal2("/", row.path, "alice", mapped), 1);
        EXPECT_EQ(mapped.Home_Dir, row.root);
    }
}

TEST_F(PathMapping, ExistenceTestFollowsLinks) {
    // The second argument chooses the kind: true accepts directories, false files. A link counts
    // as what it points to, so filelink passes as a file and outlink as a directory.
    EXPECT_TRUE(CUserFileManager::FileExists(Home("docs"), true));
    EXPECT_FALSE(CUserFileManager::FileExists(Home("docs"), false));
    EXPECT_TRUE(CUserFileManager::FileExists(Home("filelink"), false));
    EXPECT_TRUE(CUserFileManager::FileExists(Home("outlink"), true));
    EXPECT_FALSE(CUserFileManager::FileExists(Home("gone"), false));
    EXPECT_FALSE(CUserFileManager::FileExists("", true));
}

// Every probe aims at the outside directory (or the file a.txt through which it walks) and must
// leave everything outside the home as it was. Most are refused; those marked may act on the
// decoys inside the home that carry the names the probe climbs to ("outside/y", "x").
class Confinement : public VfsTest {
protected:
    // The home gets a plain file, a linked directory and a linked file, the three things the
    // probes try to walk through.
    void SetUp() override {
        VfsTest::SetUp();
        AddHomeUser("mallory");
        WriteFile(Home("a.txt"), "keep");
        MakeDirs(Home("sub"));
        Symlink(Outside(), Home("link"));
        Symlink(Outside("secret.txt"), Home("flink"));
        // An empty directory outside, which a directory removal could really delete if it escaped;
        // the snapshot would then differ.
        MakeDirs(Outside("y"));
    }
};

TEST_F(Confinement, TraversalProbesNeverReachOutsideTheHome) {
    CUserFileManager& files = Files();
    const CStdStr user = "mallory";
    struct Probe {
        const char* name;
        std::function<int()> run;
        // Marks probes whose result is not checked. From /sub, "../../outside/y" stops at the root
        // and becomes /outside/y, which exists inside the home as a decoy, so removing it is
        // allowed.
        bool on_decoy = false;
    };
    // The probes capture these by reference, so they are declared first and live as long as the
    // list.
    CStdStr local;
    CStdStr old_local;
    CStdStr text;
    bool writable = false;
    int encoding = 0;
    const std::vector<Probe> probes = {
        {"delete up the argument",
         [&] { return files.DeleteFile(user, "../outside/secret.txt", "/"); }},
        {"delete from a climbing base",
         [&] { return files.DeleteFile(user, "secret.txt", "/../outside"); }},
        {"delete through a linked directory",
         [&] { return files.DeleteFile(user, "link/secret.txt", "/"); }},
        {"delete a linked file", [&] { return files.DeleteFile(user, "flink", "/"); }},
        {"delete through a file", [&] { return files.DeleteFile(user, "/a.txt/b", "/"); }},
        {"rmd up the argument", [&] { return files.DeleteDir(user, "../../outside/y", "/sub"); },
         true},
        {"rmd through a name and up",
         [&] { return files.DeleteDir(user, "x/../../../../outside/y", "/"); }, true},
        {"rmd from a climbing base", [&] { return files.DeleteDir(user, "y", "/../../outside"); },
         true},
        {"rmd a linked directory", [&] { return files.DeleteDir(user, "link", "/"); }},
        {"rmd a file", [&] { return files.DeleteDir(user, "a.txt", "/"); }},
        {"web delete through a name and up",
         [&] { return files.DeleteDirWeb(user, "x/../../outside", "/"); }, true},
        {"web delete from a climbing base",
         [&] { return files.DeleteDirWeb(user, "outside", "/.."); }, true},
        {"web delete a linked directory", [&] { return files.DeleteDirWeb(user, "link", "/"); }},
        {"store through a linked file",
         [&] { return files.StoreFile(user, "flink", "/", local, false); }},
        {"store in a linked directory",
         [&] { return files.StoreFile(user, "link/new.txt", "/", local, false); }},
        {"store named ..", [&] { return files.StoreFile(user, "sub/..", "/", local, false); }},
        {"store with a control byte",
         [&] { return files.StoreFile(user, "a\nb", "/", local, false); }},
        {"mkdir in a linked directory", [&] { return files.MkDir(user, "link/newdir", "/"); }},
        {"mkdir with a NUL byte", [&] { return files.MkDir(user, std::string("x\0y", 3), "/"); }},
        {"rename out of a linked directory",
         [&] {
             return files.RenameSSH(user, "link/secret.txt", "stolen.txt", "/", old_local, local);
         }},
        {"rename into a linked directory",
         [&] { return files.RenameSSH(user, "a.txt", "link/a.txt", "/", old_local, local); }},
        {"rename source up the argument",
         [&] { return files.RenameFrom(user, "../outside/secret.txt", "/", local); }},
        {"rename source .. of the root", [&] { return files.RenameFrom(user, "..", "/", local); }},
        {"copy of a linked directory",
         [&] {
             CStdStr source;
             const int from = files.RenameFrom(user, "link", "/", source);
             // The second step runs only if the first accepted the link; otherwise the first
             // step's code is the result. The last argument asks for a copy instead of a move.
             return from == 1 ? files.RenameTo(user, source, "copy", "/", old_local, local, true)
                              : from;
         }},
        {"read up the argument",
         [&] { return files.GetFile(user, "../outside/secret.txt", "/", local); }},
        {"read a linked file", [&] { return files.DownLoadFile(user, "flink", "/", local); }},
        {"edit through a linked directory",
         [&] {
             return files.GetFileContent(user, "link/secret.txt", "/", text, writable, encoding);
         }},
        {"save over a linked file",
         [&] {
             CStdStr content = "pwned";
             return files.SetFileContent(user, "flink", "/", content, 0);
         }},
        {"checksum a linked file",
         [&] { return files.GetFileCRC32(user, "flink", 0, 0, "/", text); }},
        {"touch a linked file",
         [&] { return files.ChangeTime(user, "flink", "20240101123045", "/"); }},
        {"touch a linked file by name",
         [&] { return files.SetCreationTime(user, "/link/secret.txt", "20240101123045", "/"); }},
        {"enter a linked directory",
         [&] {
             CStdStr current = "/";
             return files.ChangeDirectory(user, current, "link");
         }},
    };
    // Taken once, before the first probe, so each result is compared with the untouched state and
    // not with what an earlier probe left.
    const auto before = OutsideSnapshot();
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        // Made anew for each probe, because one before it may have deleted the decoys.
        MakeDirs(Home("outside/y"));
        MakeDirs(Home("x"));
        // Cleared so that the failure message shows a path from this probe and not from an earlier
        // one.
        local.clear();
        const int result = probe.run();
        if (!probe.on_decoy) {
            // Any code but 1 counts as a refusal; the exact code is left open here.
            EXPECT_NE(result, 1) << local;
        }
        EXPECT_EQ(OutsideSnapshot(), before);
        // These entries inside the home must survive too: the file that probes walk through or try
        // to rename, and the link itself, which must not be removed in place of its target. An
        // entry named copy would mean that the linked directory had been copied.
        EXPECT_TRUE(Exists(Home("a.txt")));
        EXPECT_TRUE(Exists(Home("link")));
        EXPECT_FALSE(Exists(Home("copy")));
    }
}

// Created paths may have at most three components here; "old" holds a deeper file made before.
class PathDepth : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        AddHomeUser("deb");
        // Components are counted from the user's root, so /a/b/c is just allowed and /a/b/c/d is
        // not.
        SetOption(DomainOption::Max_Path_Depth, 3);
        MakeDirs(Home("a/b"));
        // Written straight to the disk, past the limit, to stand for a file of five components
        // that was there before.
        WriteFile(Home("old/x/y/z/f.txt"), "old");
        WriteFile(Home("t/u/v.txt"), "v");
    }
};

TEST_F(PathDepth, NothingIsCreatedBeyondTheLimit) {
    struct Row {
        const char* name;
        const char* path;
        int result;
    };
    const Row made[] = {
        {"a folder at the limit", "/a/b/c", 1},
        {"a folder beyond it", "/a/b/c/d", -1},
        {"beyond it, relative to a deep current directory", "d", -1},
    };
    for (const Row& row : made) {
        SCOPED_TRACE(row.name);
        // The relative row runs from /a/b/c, which the first row creates, so the order of the rows
        // matters; "d" then becomes /a/b/c/d with four components.
        EXPECT_EQ(Files().MkDir("deb", row.path, row.path[0] == '/' ? "/" : "/a/b/c"), row.result);
    }
    EXPECT_FALSE(Exists(Home("a/b/c/d")));
    // Overwriting creates no new path, so the existing file of five components is accepted while a
    // new one of four is refused.
    const Row stored[] = {
        {"a new file at the limit", "/a/b/f.txt", 1},
        {"a new file beyond it", "/a/b/c/f.txt", -1},
        {"a file that is there already", "/old/x/y/z/f.txt", 1},
    };
    for (const Row& row : stored) {
        SCOPED_TRACE(row.name);
        CStdStr local;
        EXPECT_EQ(Files().StoreFile("deb", row.path, "/", local, false), row.result);
    }
}

TEST_F(PathDepth, AMovedOrCopiedFolderBringsItsLevelsAlong) {
    struct Row {
        const char* name;
        const char* source;
        const char* target;
        bool copy;
        int result;
    };
    // t holds u/v.txt: two levels below it.
    WriteFile(Home("top.txt"), "top");
    // A second file is needed because the row before moves top.txt away.
    WriteFile(Home("top2.txt"), "top");
    // Makes the parent exist, so that the refusal below comes from the depth and not from a
    // missing directory.
    MakeDirs(Home("a/b/c"));
    // Moving t to /a/t would give /a/t/u/v.txt, four components against a limit of three. The
    // folder old is already deeper than that, but as /older it gets no deeper, so the move is
    // allowed.
    const Row rows[] = {
        {"moved one level down", "t", "/a/t", false, -1},
        {"copied one level down", "t", "/a/t", true, -1},
        {"a file moved to the limit", "top.txt", "/a/b/top.txt", false, 1},
        {"a file moved beyond it", "top2.txt", "/a/b/c/top2.txt", false, -1},
        {"a folder moved beside itself", "old", "/older", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr source;
        // The second row can name t again because the refused move before it left the folder in
        // place.
        ASSERT_EQ(Files().RenameFrom("deb", row.source, "/", source), 1);
        CStdStr old_local;
        CStdStr new_local;
        EXPECT_EQ(Files().RenameTo("deb", source, row.target, "/", old_local, new_local, row.copy),
                  row.result);
    }
    EXPECT_FALSE(Exists(Home("a/t")));
    CStdStr old_local;
    CStdStr new_local;
    // The one-step rename must apply the same depth check as the two-step form.
    EXPECT_EQ(Files().RenameSSH("deb", "/t", "/a/t", "/", old_local, new_local), -1);
    // One level more is exactly what /a/t/u/v.txt needs, so the same call now succeeds; this shows
    // that the depth was the reason for the refusal.
    SetOption(DomainOption::Max_Path_Depth, 4);
    EXPECT_EQ(Files().RenameSSH("deb", "/t", "/a/t", "/", old_local, new_local), 1);
}

}  // namespace
