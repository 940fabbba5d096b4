/*
 * Runs the general file, digest, clock and listing functions in both Lua modules, web client and
 * administration, over a small directory tree built anew for each test. Most checks are table rows
 * holding a Lua chunk and the text its result should turn into. The web rows share one state and
 * one tree and change both as they go, so their order matters. Removal in the administration
 * module also depends on the _SESSION value set just before it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "lua_fixture.h"
#include "script/lua_module.h"
#include "support/installation_dir.h"

namespace {

struct ScriptCase {
    const char* name;
    const char* chunk;
    const char* expected;
};

class CommonFunctionsTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        // The tree holds a directory with nested content, an empty one, and one that mixes a
        // folder, a hidden file, a plain file, a dangling link and a pipe.
        boost::filesystem::create_directories(Path("full/inner"));
        boost::filesystem::create_directories(Path("empty"));
        boost::filesystem::create_directories(Path("list/docs"));
        WriteFile("full/inner/file.txt", "x");
        WriteFile("plain.txt", "plain");
        WriteFile("list/.profile", "p");
        WriteFile("list/a.txt", "a");
        ::symlink("missing-target", Path("list/dangling").c_str());
        ::mkfifo(Path("list/pipe").c_str(), 0600);
    }

    // The range is half open: end points past the last row and is not read.
    void RunCases(const LuaStateHolder& state, const ScriptCase* begin, const ScriptCase* end) {
        for (const ScriptCase* row = begin; row != end; ++row) {
            SCOPED_TRACE(row->name);
            EXPECT_EQ(state.Eval(row->chunk), row->expected);
        }
    }
};

// Rows that use an entry have to stand before the row that removes it: 'empty' must still exist
// for the mkdir refusal, and plain.txt for the app path check. Removing a missing path counts as
// success, so that row alone does not show that anything was deleted.
const ScriptCase kFileCases[] = {
    {"md5 of text", "return md5('abc')", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5 keeps zero bytes", "return md5('a\\0b') ~= md5('a')", "true"},
    {"sha2 of text", "return sha2('abc')",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"app path is the working directory",
     "return c_GetAppPath():sub(-1) == '/' and c_FileExist(c_GetAppPath() .. 'plain.txt')", "true"},
    {"mkdir on an existing directory", "return c_MkDir('empty')", "false"},
    {"mkdir with a missing parent", "return c_MkDir('nowhere/new')", "false"},
    {"mkdir makes one directory", "return c_MkDir('made') and c_IsDir('made')", "true"},
    {"remove a missing path", "return c_RemoveFile('not-there')", "true"},
    {"remove a directory with content", "return c_RemoveFile('full')", "false"},
    {"remove an empty directory", "return c_RemoveFile('empty') and not c_IsDir('empty')", "true"},
    {"remove a file", "return c_RemoveFile('plain.txt') and not c_FileExist('plain.txt')", "true"},
    {"file time of a missing file", "return c_GetFileTime('not-there')", "0"},
    {"file time of a file", "return c_GetFileTime('list/a.txt') > 1000000000", "true"},
    {"a file is no directory", "return c_IsDir('list/a.txt')", "false"},
    {"a directory is no file", "return c_FileExist('list')", "false"},
    {"strict argument refuses a table", "return c_IsDir({})",
     "error: [string \"return c_IsDir({})\"]:1: bad argument #1 to 'c_IsDir' (string expected, "
     "got table)"},
    {"random lies in 32 bits", "local r = c_GetRandom() return r >= 0 and r <= 4294967295", "true"},
    {"clocks", "return c_GetTimeUS() > 1e15 and c_GetTimeMS() >= 0", "true"},
    {"file listing of a file is nil", "return c_GetFileDir('list/a.txt')", "nil"},
    {"file listing of a missing path is nil", "return c_GetFileDir('not-there')", "nil"},
    // Only directories and regular files; the dangling link and the pipe are skipped.
    {"file listing",
     "local seen = {} for isdir, name, hidden in c_GetFileDir('list') do "
     "seen[#seen + 1] = name .. ':' .. tostring(isdir) .. ':' .. tostring(hidden) end "
     "table.sort(seen) return table.concat(seen, ' ')",
     ".profile:false:true a.txt:false:false docs:true:false"},
    {"an ended listing stays ended",
     "local step = c_GetFileDir('list') while step() ~= nil do end return select('#', step())",
     "0"},
};

}  // namespace

// Under the mask 077 a plain mkdir with 0755 would give 0700, so a result of 0755 shows that the
// mode is set apart from the mask. The mask belongs to the whole process, hence the 022 at the end
// for whatever runs next.
TEST_F(CommonFunctionsTest, FileDigestAndClockFunctionsOfTheWebClient) {
    ::umask(077);
    LuaStateHolder web(InitLuaModule());
    RunCases(web, std::begin(kFileCases), std::end(kFileCases));
    // The new directory takes the configured mode (0755 by default) whatever the mask.
    EXPECT_EQ(InstallationFiles::FileMode(Path("made").string()), 0755u);
    ::umask(022);
}

TEST_F(CommonFunctionsTest, ChmodTakesOctalDigitsUpToTheFirstOtherCharacter) {
    struct ModeCase {
        const char* mode;
        unsigned expected;
    };
    // "0750x" is read as 0750 and stops at the x. "a12", "9" and "" have no leading octal digit,
    // so the value stays 0 and the file loses its permission bits. The owner may still change the
    // mode, so the rows can follow one another.
    const ModeCase cases[] = {{"644", 0644}, {"0750x", 0750}, {"a12", 0}, {"", 0}, {"9", 0}};
    LuaStateHolder web(InitLuaModule());
    for (const ModeCase& row : cases) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(web.Eval(std::string("return c_Chmod('plain.txt', '") + row.mode + "')"), "nil");
        EXPECT_EQ(InstallationFiles::FileMode(Path("plain.txt").string()), row.expected);
    }
}

TEST_F(CommonFunctionsTest, AdministrationListingsAndRemovalUnderTheReadOnlyGuard) {
    LuaStateHolder admin(InitAdminLuaModule());
    // c_GetDir gives only folders, so a.txt and .profile are left out, unlike in c_GetFileDir.
    EXPECT_EQ(admin.Eval("local s = '' for name in c_GetDir('list') do s = s .. name end "
                         "return s"),
              "docs");
    EXPECT_EQ(admin.Eval("local t = c_GetRootDir() local ok = #t > 0 for _, e in ipairs(t) do "
                         "ok = ok and e.dir:sub(1, 1) == '/' and type(e.isdir) == 'boolean' end "
                         "return ok"),
              "true");
    EXPECT_EQ(admin.Eval("return c_IsValidDir('list')"), "true");

    EXPECT_EQ(admin.Eval("_SESSION = {admin_readonly = 1} return c_RemoveFileDir('full')"), "nil");
    EXPECT_TRUE(boost::filesystem::exists(Path("full/inner/file.txt")));
    // A domain administrator is refused like a read-only one, and the flag counts as text too.
    // _SESSION is a global that outlives the chunk, so each call sets it afresh.
    EXPECT_EQ(admin.Eval("_SESSION = {admin_domainadmin = '1'} return c_RemoveFileDir('full')"),
              "nil");
    EXPECT_TRUE(boost::filesystem::exists(Path("full/inner/file.txt")));
    // This state is not marked as a page, so a missing session passes the guard. Here the
    // directory goes with its content, where c_RemoveFile refuses a full one.
    EXPECT_EQ(admin.Eval("_SESSION = nil return c_RemoveFileDir('full')"), "true");
    EXPECT_FALSE(boost::filesystem::exists(Path("full")));
}

TEST_F(CommonFunctionsTest, ALoopLeftEarlyIsReleasedByTheCollector) {
    LuaStateHolder web(InitLuaModule());
    // Each pass drops a listing after one step, before it can end by itself. Any directory handle
    // such a listing still held would have to be freed by collection, or 2000 of them could exceed
    // a common limit on open files.
    EXPECT_EQ(web.Eval("for i = 1, 2000 do local step = c_GetFileDir('list') step() end "
                       "collectgarbage() return 'done'"),
              "done");
}
