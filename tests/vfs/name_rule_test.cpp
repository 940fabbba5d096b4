#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/name_validation.h"
#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

// nell has every right at home, which holds report.txt and, as an archive or a program on the
// server may leave them, entries whose names hold a line break, a tab and DEL.
class NameRule : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        AddHomeUser("nell");
        WriteFile(Home("report.txt"), "report");
        for (const std::string& name : kOddNames) {
            WriteFile(Home(name), "odd");
        }
    }

    // Every entry below the folder, with its contents.
    static std::map<std::string, std::string> Contents(const std::string& folder) {
        std::map<std::string, std::string> found;
        namespace fs = boost::filesystem;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
            found[it->path().string()] =
                fs::is_regular_file(it->path()) ? ReadFile(it->path().string()) : "<dir>";
        }
        return found;
    }

    const std::vector<std::string> kOddNames = {"line\nbreak.txt", "tab\tbed.txt", "del\x7f.txt"};
};

TEST_F(NameRule, ANewNameWithAControlCharacterIsRefusedAndNothingIsMade) {
    const std::string user = "nell";
    CStdStr local;
    CStdStr old_local;
    for (const std::string& bad : {std::string("new\nline"), std::string("new\ttab"),
                                   std::string("new\x7f"), std::string("new\rreturn")}) {
        SCOPED_TRACE(g_ShownControlBytes(bad));
        struct Door {
            const char* name;
            std::function<int()> run;
        };
        const std::vector<Door> doors = {
            {"make a folder", [&] { return Files().MkDir(user, bad, "/"); }},
            {"store a new file", [&] { return Files().StoreFile(user, bad, "/", local, false); }},
            {"rename in one step",
             [&] { return Files().RenameSSH(user, "report.txt", bad, "/", old_local, local); }},
            {"rename in two steps",
             [&] {
                 CStdStr source;
                 EXPECT_EQ(Files().RenameFrom(user, "report.txt", "/", source), 1);
                 return Files().RenameTo(user, source, bad, "/", old_local, local, false);
             }},
        };
        const auto before = Contents(Home());
        for (const Door& door : doors) {
            SCOPED_TRACE(door.name);
            EXPECT_EQ(door.run(), ERROR_SYNTAX);
            EXPECT_EQ(Contents(Home()), before);
        }
    }
}

// An entry already so named is no new name: it is read, written, moved under its own name,
// renamed to a good name and deleted like any other.
TEST_F(NameRule, AnEntryAlreadyNamedWithAControlCharacterIsStillReached) {
    const std::string user = "nell";
    MakeDirs(Home("elsewhere"));
    for (const std::string& name : kOddNames) {
        SCOPED_TRACE(g_ShownControlBytes(name));
        CStdStr local;
        CStdStr old_local;
        ASSERT_EQ(Files().DownLoadFile(user, name, "/", local), 1);
        EXPECT_EQ(local, Home(name));
        ASSERT_EQ(Files().StoreFile(user, name, "/", local, false), 1);
        CStdStr source;
        ASSERT_EQ(Files().RenameFrom(user, name, "/", source), 1);
        ASSERT_EQ(Files().RenameTo(user, source, "elsewhere/" + name, "/", old_local, local, true),
                  1);
        EXPECT_EQ(ReadFile(Home("elsewhere/" + name)), "odd");
        ASSERT_EQ(Files().RenameSSH(user, name, "renamed.txt", "/", old_local, local), 1);
        EXPECT_EQ(ReadFile(Home("renamed.txt")), "odd");
        EXPECT_EQ(Files().DeleteFile(user, "renamed.txt", "/"), 1);
        EXPECT_EQ(Files().DeleteFile(user, "elsewhere/" + name, "/"), 1);
        EXPECT_FALSE(Exists(Home("elsewhere/" + name)));
    }
    // A NUL byte is no part of any name.
    CStdStr local;
    EXPECT_EQ(Files().DownLoadFile(user, std::string("report.txt\0x", 12), "/", local), -1);
}

TEST(NameRuleText, ControlBytesAreShownOnOneLine) {
    EXPECT_EQ(g_ShownControlBytes(std::string("a\nb\tc\rd\x7f\x01\0e", 11)),
              "a\\nb\\tc\\rd\\x7F\\x01\\x00e");
    EXPECT_TRUE(g_NewNameAllowed("caf\xc3\xa9 & co.txt"));
    for (const char* bad : {"a\tb", "a\nb", "a\x7f", "a\x1f"}) {
        EXPECT_FALSE(g_NewNameAllowed(bad)) << g_ShownControlBytes(bad);
    }
}

}  // namespace
