/*
 * Checks the rights, name, link and quota rules that hold when a user renames, moves or copies
 * files and folders. A two-step rename passes the local path returned by RenameFrom into RenameTo,
 * while RenameSSH takes source and target in one call; recursive_copy works on local paths
 * directly. Success is 1 and refusals are negative codes, which the tables compare exactly. Rows
 * of a table run in order against one file tree, so a row can depend on what an earlier one moved.
 * A second fixture repeats the renames for folders with permission rules on or below them.
 */
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// gus: every right at home; "a" and "b" allow renaming files but not writing, "bw" allows both,
// "sealed" is a directory whose own rule forbids renaming it.
class RenameCopy : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        const char* rule = SUBDIR_PERMISSION_ALIAS;
        CUser user;
        user.UserName = "gus";
        // W is the only letter that separates bw from a and b, so a different result between them
        // comes from the write right alone. The alias rows put rights on folders inside the home,
        // while the mount row gives a local folder the virtual name /mnt.
        user.Folder = {Folder(Home(), "", true, kAll),
                       Folder(Tree("mount"), "/mnt", false, kAll),
                       Folder(Home("a"), rule, false, "RLF"),
                       Folder(Home("b"), rule, false, "RLF"),
                       Folder(Home("bw"), rule, false, "RWLF"),
                       Folder(Home("box/sealed"), rule, false, "RLW")};
        // The tests expect -3 for x.EXE although no such file is made, so the mask has to ignore
        // case and be applied before the source is looked up; a missing name that no mask covers
        // gives -2.
        user.File_Mask = {CFileMask{"*.exe", true}};
        user.EnableQuota = true;
        // The quota test depends on this limit in bytes: its 600 byte tree fits once, and the
        // second copy stops halfway at 900.
        user.MaxQuota = 1000;
        Users().AddUser(user);
        WriteFile(Home("x.txt"), "x");
        WriteFile(Home("a/x"), "ax");
        WriteFile(Home("a/other"), "other");
        MakeDirs(Home("b"));
        MakeDirs(Home("bw"));
        MakeDirs(Home("box/sealed"));
        // This folder shares only its last name with the ruled box/sealed. Renaming it has to
        // succeed, because a rule belongs to a whole path and not to a name.
        MakeDirs(Home("sealed"));
        MakeDirs(Tree("mount"));
    }

    // The file name is the link id computed from the user and the local path, so the path must be
    // the one the file had when it was shared. The result only names a place below Data; callers
    // write or look up the file themselves.
    std::string LinkFile(const char* kind, const std::string& local) {
        return (install_dir_ / "Data" / kind / Files().GetLinkId("gus", local).c_str()).string();
    }
};

TEST_F(RenameCopy, TwoStepRenameTestsSourceAndTargetRights) {
    struct Row {
        const char* name;
        const char* source;
        const char* target;
        const char* current;
        int from;
        // Expected result of RenameTo. Rows whose RenameFrom fails hold 0 here, which is not
        // compared.
        int to;
        const char* moved_to;  // below the home
    };
    // Order matters here. The first row turns a/x into a/y, and later rows use y as their source;
    // x.txt survives the refused move into b and so is still there for the move into bw.
    const Row rows[] = {
        {"same directory", "x", "y", "/a", 1, 1, "a/y"},
        {"into a directory without write", "/x.txt", "b/x.txt", "/", 1, -1, nullptr},
        {"into a directory with write", "/x.txt", "bw/x.txt", "/", 1, 1, "bw/x.txt"},
        {"onto an existing name", "y", "other", "/a", 1, -4, nullptr},
        {"onto a virtual directory", "a/y", "/mnt", "/", 1, -4, nullptr},
        {"onto an asterisk", "a/y", "/a/*", "/", 1, -4, nullptr},
        {"onto a masked name", "y", "y.exe", "/a", 1, -3, nullptr},
        {"onto dot-dot", "a/y", "/b/..", "/", 1, -4, nullptr},
        {"a missing source", "nothere", "z", "/", -2, 0, nullptr},
        {"a masked source", "x.EXE", "z", "/", -3, 0, nullptr},
        {"a directory whose own rule forbids it", "box/sealed", "opened", "/", -1, 0, nullptr},
        {"a directory of the same name elsewhere", "sealed", "opened", "/", 1, 1, "opened"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr source;
        // An unexpected result ends the test, since later rows rely on the tree left by earlier
        // ones. On success source holds the local path that RenameTo needs.
        ASSERT_EQ(Files().RenameFrom("gus", row.source, row.current, source), row.from);
        if (row.from != 1) {
            continue;
        }
        CStdStr old_local;
        CStdStr new_local;
        // The target is resolved against the same current directory as the source: y in /a becomes
        // a/y below the home. False as the last argument asks for a move, so after a success the
        // source must be gone.
        EXPECT_EQ(
            Files().RenameTo("gus", source, row.target, row.current, old_local, new_local, false),
            row.to);
        if (row.moved_to) {
            EXPECT_EQ(new_local, Home(row.moved_to));
            EXPECT_EQ(old_local, source);
            EXPECT_FALSE(Exists(source));
            EXPECT_TRUE(Exists(Home(row.moved_to)));
        } else {
            // A refused target must leave the source where it was.
            EXPECT_TRUE(Exists(source));
        }
    }
}

TEST_F(RenameCopy, OneStepRenameComparesParentTexts) {
    struct Row {
        const char* name;
        const char* from;
        const char* to;
        int result;
        const char* moved_to;
    };
    // Whether the write right is needed depends on the text of the two parents. From /a/x to /a/y
    // both are /a, so the rename passes although a lacks write. From /a/other to /a/../a/z the
    // parents are /a and /a/../a; they lead to the same folder but differ as text, so write is
    // asked for and the result is -1. The rows that start from /a/other are all refused, which
    // keeps that file in place for the next one.
    const Row rows[] = {
        {"same parent needs no write", "/a/x", "/a/y", 1, "a/y"},
        {"other parent without write", "/a/y", "/b/y", -1, nullptr},
        {"other parent with write", "/a/y", "/bw/y", 1, "bw/y"},
        {"same parent written another way", "/a/other", "/a/../a/z", -1, nullptr},
        {"onto an existing name", "/a/other", "/x.txt", -4, nullptr},
        {"a missing source", "/a/none", "/a/some", -2, nullptr},
        {"a masked target", "/a/other", "/a/o.exe", -3, nullptr},
        {"an empty target", "/a/other", "/", -2, nullptr},
        {"a directory whose own rule forbids it", "/box/sealed", "/box/open", -1, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr old_local;
        CStdStr new_local;
        EXPECT_EQ(Files().RenameSSH("gus", row.from, row.to, "/", old_local, new_local),
                  row.result);
        if (row.moved_to) {
            EXPECT_EQ(new_local, Home(row.moved_to));
            EXPECT_TRUE(Exists(Home(row.moved_to)));
        }
    }
    CStdStr old_local;
    CStdStr new_local;
    // Rename takes names relative to the current directory and reports both local paths.
    EXPECT_EQ(Files().Rename("gus", "x.txt", "renamed.txt", "/", old_local, new_local), 1);
    EXPECT_EQ(old_local, Home("x.txt"));
    EXPECT_EQ(new_local, Home("renamed.txt"));
}

TEST_F(RenameCopy, MovingDropsTheLinksAndCopyingKeepsThem) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "dropped");
        SetOption(DomainOption::Keep_Old_Weblink, keep ? 1 : 0);
        // Without this the second pass would still see the two rows deleted in the first.
        rows_.deleted.clear();
        WriteFile(Home("shared.txt"), "s");
        const std::string web = LinkFile("_WEBLINK", Home("shared.txt"));
        const std::string upload = LinkFile("_UPLOADLINK", Home("shared.txt"));
        WriteFile(web, "w");
        WriteFile(upload, "u");
        CStdStr old_local;
        CStdStr new_local;
        ASSERT_EQ(Files().RenameSSH("gus", "shared.txt", "moved.txt", "/", old_local, new_local),
                  1);
        EXPECT_EQ(Exists(web), keep);
        EXPECT_EQ(Exists(upload), keep);
        // The id is asked for the old path although the file has moved by now; it is the same id
        // that names the two link files. Dropping the links deletes one row per flag value, false
        // first.
        const std::string id = Files().GetLinkId("gus", Home("shared.txt"));
        using Rows = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(rows_.deleted, keep ? Rows() : Rows({{id, false}, {id, true}}));
        // The next pass moves to the same name, and an existing target would be refused.
        fs::remove(Home("moved.txt"));
    }

    // The loop ends with keeping switched on. Back at 0, a surviving link shows that a copy leaves
    // links alone, not that the option protected them.
    SetOption(DomainOption::Keep_Old_Weblink, 0);
    rows_.deleted.clear();
    const std::string web = LinkFile("_WEBLINK", Home("x.txt"));
    WriteFile(web, "w");
    CStdStr source;
    ASSERT_EQ(Files().RenameFrom("gus", "x.txt", "/", source), 1);
    CStdStr old_local;
    CStdStr new_local;
    ASSERT_EQ(Files().RenameTo("gus", source, "copy.txt", "/", old_local, new_local, true), 1);
    EXPECT_TRUE(Exists(Home("x.txt")));
    EXPECT_EQ(ReadFile(Home("copy.txt")), "x");
    EXPECT_TRUE(Exists(web));
    EXPECT_TRUE(rows_.deleted.empty());
}

TEST_F(RenameCopy, CopyBooksEachFileAndStopsAtTheQuota) {
    // Both files have the same size, so the quota results do not depend on which one is copied
    // first.
    WriteFile(Home("tree/one"), std::string(300, '1'));
    WriteFile(Home("tree/deeper/two"), std::string(300, '2'));
    ::chmod(Home("tree/one").c_str(), 0640);
    // New folders take this mode, given as octal text, while a copied file keeps its own 0640.
    SetServerOption(GlobalOption::DefaultFolderPerm, CStdStr("0750"));
    EXPECT_EQ(recursive_copy(Home("tree"), Home("copy1"), kDomain, "gus"), 1);
    EXPECT_EQ(ReadFile(Home("copy1/deeper/two")), std::string(300, '2'));
    EXPECT_EQ(Mode(Home("copy1/one")), 0640u);
    EXPECT_EQ(Mode(Home("copy1/deeper")), 0750u);
    EXPECT_EQ(UsedQuota("gus"), 600);

    // 400 bytes left: the first file fits, the second does not (a quota may not fill up).
    EXPECT_EQ(recursive_copy(Home("tree"), Home("copy2"), kDomain, "gus"), -9);
    // The file copied before the stop stays on disk and stays booked: 600 + 300 = 900, and another
    // 300 would make 1200, above the limit of 1000.
    EXPECT_EQ(UsedQuota("gus"), 900);
    int copied = 0;
    // Either file may be the one that fitted, so regular files are counted instead of looking for
    // a name.
    for (fs::recursive_directory_iterator it(Home("copy2")), end; it != end; ++it) {
        copied += fs::is_regular_file(it->path()) ? 1 : 0;
    }
    EXPECT_EQ(copied, 1);

    // An existing target gives -4, a missing source -2 and an unknown domain -6; the last two must
    // not leave a target folder behind.
    EXPECT_EQ(recursive_copy(Home("tree"), Home("copy1"), kDomain, "gus"), -4);
    EXPECT_EQ(recursive_copy(Home("nothere"), Home("copy3"), kDomain, "gus"), -2);
    EXPECT_EQ(recursive_copy(Home("tree"), Home("copy3"), "nodomain", "gus"), -6);
    EXPECT_FALSE(Exists(Home("copy3")));
}

TEST_F(RenameCopy, CopyRefusesItsOwnSubtree) {
    WriteFile(Home("tree/one"), "1");
    MakeDirs(Home("tree/deeper"));
    // A copy into its own tree could go on finding the files it has just written. The path with
    // dot-dot must be recognised as lying in the same tree.
    const std::vector<std::string> targets = {Home("tree/deeper/copy"), Home("tree/copy"),
                                              Home("tree/../tree/deeper/x")};
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(recursive_copy(Home("tree"), target, kDomain, "gus"), -6);
        EXPECT_FALSE(Exists(target));
    }
    CStdStr source;
    ASSERT_EQ(Files().RenameFrom("gus", "tree", "/", source), 1);
    CStdStr old_local;
    CStdStr new_local;
    // The copy form of RenameTo returns the same -6 as the direct call, and the quota still at 0
    // shows that none of the four attempts booked anything.
    EXPECT_EQ(Files().RenameTo("gus", source, "tree/deeper/copy", "/", old_local, new_local, true),
              -6);
    EXPECT_FALSE(Exists(Home("tree/deeper/copy")));
    EXPECT_EQ(UsedQuota("gus"), 0);
}

TEST_F(RenameCopy, CopyFollowsLinksOnlyWhereTheDomainAllowsThem) {
    WriteFile(Home("tree/one"), "1");
    Symlink(Outside("secret.txt"), Home("tree/file-link"));
    Symlink(Outside(), Home("tree/dir-link"));
    Symlink(Home("tree"), Home("tree/loop"));

    // Links do not make the copy fail while the domain forbids them: they are left out, and the
    // result is still 1.
    EXPECT_EQ(recursive_copy(Home("tree"), Home("refused"), kDomain, "gus"), 1);
    EXPECT_TRUE(Exists(Home("refused/one")));
    EXPECT_FALSE(Exists(Home("refused/file-link")));
    EXPECT_FALSE(Exists(Home("refused/dir-link")));
    EXPECT_FALSE(Exists(Home("refused/loop")));
    // When the source itself is such a link there is nothing to pass over, so the call fails with
    // the code of a missing source.
    EXPECT_EQ(recursive_copy(Home("tree/dir-link"), Home("outer"), kDomain, "gus"), -2);
    EXPECT_FALSE(Exists(Home("outer")));

    SetOption(DomainOption::Enable_Symbolic_Link, 1);
    EXPECT_EQ(recursive_copy(Home("tree"), Home("allowed"), kDomain, "gus"), 1);
    // A link to a file is copied as a link, but a link to a folder becomes a real folder that
    // holds the files behind it.
    EXPECT_TRUE(fs::is_symlink(Home("allowed/file-link")));
    EXPECT_EQ(ReadFile(Home("allowed/dir-link/secret.txt")), "secret");
    EXPECT_FALSE(fs::is_symlink(Home("allowed/dir-link")));
    // The loop leads back into the tree being copied and is passed over.
    EXPECT_FALSE(Exists(Home("allowed/loop")));
}

// ivy has every right at home, but nothing at all in sub/private; her group's rule shuts
// gsub/private. "box/inner" and "waiting" are rules whose folders are not there yet.
class RenameUnderRules : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        const char* rule = SUBDIR_PERMISSION_ALIAS;
        AddGroup("shut", {Folder(Home("gsub/private"), rule, false, "")});
        AddUser(
            "ivy",
            {Folder(Home(), "", true, kAll), Folder(Home("sub/private"), rule, false, ""),
             Folder(Home("own"), rule, false, "RWLNF"), Folder(Home("box/inner"), rule, false, "L"),
             Folder(Home("waiting"), rule, false, "L")},
            {"shut"});
        WriteFile(Home("sub/private/secret.txt"), "secret");
        WriteFile(Home("gsub/private/secret.txt"), "secret");
        WriteFile(Home("own/kept.txt"), "kept");
        WriteFile(Home("plain/free.txt"), "free");
        WriteFile(Home("stuff/thing.txt"), "thing");
        // Neither box nor waiting is created here. If they existed, a rename onto them could be
        // refused for the existing name instead of for the rule.
        MakeDirs(Home("other"));
    }
};

TEST_F(RenameUnderRules, AFolderCarriesNoRuleAwayAndIntoNone) {
    struct Row {
        const char* name;
        const char* from;
        const char* to;
        int result;
    };
    // Rules are tied to paths. Were /sub renamed to /sub_moved, the secret would end up in
    // sub_moved/private, where no rule shuts ivy out. In the other direction, /stuff renamed to
    // /box would put its contents where the rule for box/inner applies.
    const Row rows[] = {
        {"a rule below the folder", "/sub", "/sub_moved", -1},
        {"a rule below, moved elsewhere", "/sub", "/other/sub", -1},
        {"a group's rule below the folder", "/gsub", "/gsub_moved", -1},
        {"the folder's own rule, though it allows renaming", "/own", "/own2", -1},
        {"onto a rule that waits for its folder", "/stuff", "/waiting", -1},
        {"onto a folder name below which a rule waits", "/stuff", "/box", -1},
        {"a folder without rules", "/plain", "/plain2", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr old_local;
        CStdStr new_local;
        EXPECT_EQ(Files().RenameSSH("ivy", row.from, row.to, "/", old_local, new_local),
                  row.result);
    }
    EXPECT_TRUE(Exists(Home("plain2/free.txt")));
    // Nothing left the rules: the secret is still refused where it always was.
    EXPECT_TRUE(Exists(Home("sub/private/secret.txt")));
    EXPECT_FALSE(Exists(Home("sub_moved")));
    EXPECT_TRUE(Exists(Home("stuff/thing.txt")));
    CStdStr local;
    EXPECT_EQ(Files().GetFile("ivy", "/sub/private/secret.txt", "/", local), -1);
}

TEST_F(RenameUnderRules, TwoStepRenameAndCopyRefuseTheSameFolders) {
    const char* refused_sources[] = {"sub", "gsub", "own"};
    for (const char* name : refused_sources) {
        SCOPED_TRACE(name);
        CStdStr source;
        EXPECT_EQ(Files().RenameFrom("ivy", name, "/", source), -1);
    }
    // RNTO checks again what RNFR handed over, for a move and for a copy.
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "move");
        CStdStr old_local;
        CStdStr new_local;
        // The local path of sub is passed in directly, without the RenameFrom that would have
        // refused it, so the -1 has to come from RenameTo itself.
        EXPECT_EQ(
            Files().RenameTo("ivy", Home("sub"), "sub_moved", "/", old_local, new_local, copy), -1);
        // No rule touches stuff, so here the target alone causes the refusal.
        EXPECT_EQ(
            Files().RenameTo("ivy", Home("stuff"), "waiting", "/", old_local, new_local, copy), -1);
        EXPECT_FALSE(Exists(Home("sub_moved")));
        EXPECT_FALSE(Exists(Home("waiting")));
    }
    CStdStr source;
    // A folder without rules still moves to a place without rules, so the refusals above are no
    // general ban on renaming folders.
    ASSERT_EQ(Files().RenameFrom("ivy", "plain", "/", source), 1);
    CStdStr old_local;
    CStdStr new_local;
    EXPECT_EQ(Files().RenameTo("ivy", source, "other/plain", "/", old_local, new_local, false), 1);
    EXPECT_TRUE(Exists(Home("other/plain/free.txt")));
}

}  // namespace
