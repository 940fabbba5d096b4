/*
 * Checks that web session files, which are Lua statements assigning to _SESSION, give the same
 * values whether Lua executes them or g_ParseWebSessionText reads them. ExecutedValue supplies the
 * Lua side, and the hostile values try to end their literal early and run as code. The cases on
 * disk send values through write, append and read, and check which ids are refused.
 */
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "support/installation_dir.h"

namespace {

// Runs the file text as the pages do and returns _SESSION[key], or "<error>" and the message.
std::string ExecutedValue(const std::string& text, const std::string& key,
                          bool* injected = nullptr) {
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    // The statements only set fields of _SESSION, so without this table the first one would fail.
    lua_newtable(state);
    lua_setglobal(state, "_SESSION");
    std::string result;
    // The text is passed as a C string, so a raw zero byte would cut it short; a value holding one
    // reads back only if the writer escaped it.
    if (luaL_dostring(state, text.c_str()) != 0) {
        result = std::string("<error>") + lua_tostring(state, -1);
    } else {
        lua_getglobal(state, "_SESSION");
        lua_getfield(state, -1, key.c_str());
        size_t length = 0;
        // The explicit length keeps zero bytes inside the value. The pointer belongs to the Lua
        // state, so the bytes are copied before lua_close.
        const char* value = lua_tolstring(state, -1, &length);
        result = value ? std::string(value, length) : "<nil>";
    }
    if (injected) {
        // This global exists only if part of a value ran as code.
        lua_getglobal(state, "injected");
        *injected = !lua_isnil(state, -1);
    }
    lua_close(state);
    return result;
}

struct HostileValue {
    const char* name;
    std::string value;
};

// The split literals stop C++ from taking the following digits into the hex escape, and the length
// 6 keeps the bytes after the zero. Byte 1 followed by "23" catches a writer that emits a short
// escape: Lua would read \123 as a single byte.
const HostileValue kHostileValues[] = {
    {"closing long bracket", "x]]injected=1--"},
    {"closing quote", "x\"injected=1--"},
    {"backslash before quote", "x\\\"injected=1--"},
    {"line ends", "a\r\nb\nc\rinjected=1"},
    {"zero and control bytes", std::string("a\0b\x01\x7f"
                                           "9",
                                           6)},
    {"digit after control byte", std::string("\x01"
                                             "23")},
    {"brackets", "/docs/[old]/]]"},
    {"non-ASCII bytes", "caf\xc3\xa9 \xff"},
    {"empty", ""},
};

}  // namespace

TEST(WebSessionFile, EveryValueReadsBackExactlyWhenExecutedAndWhenParsed) {
    for (const HostileValue& row : kHostileValues) {
        SCOPED_TRACE(row.name);
        const CStdStr text = g_WebSessionStatement("username", row.value) + "\r\n" +
                             g_WebSessionStatement("currentpath", "/") + "\r\n";
        // Starts as true, so the check below passes only if ExecutedValue really cleared it.
        bool injected = true;
        EXPECT_EQ(ExecutedValue(text, "username", &injected), row.value);
        EXPECT_FALSE(injected);
        const auto parsed = g_ParseWebSessionText(text);
        ASSERT_EQ(parsed.count("username"), 1u);
        EXPECT_EQ(parsed.at("username"), row.value);
        EXPECT_EQ(parsed.at("currentpath"), "/");
    }
}

TEST(WebSessionFile, ParsesWhatLuaQuotingAndLongBracketsWrite) {
    // string.format("%q") writes a line end as a backslash before a real line end and a zero
    // byte as \000; the pages write their files with it.
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    ASSERT_EQ(luaL_dostring(state,
                            "return \"_SESSION['username']=\" .. string.format('%q', "
                            "'a\\nb\\r\\0c\"d\\\\') .. \"_SESSION['ipaddress']=[[127.0.0.1]]\""),
              0);
    const CStdStr text = lua_tostring(state, -1);
    lua_close(state);
    const auto parsed = g_ParseWebSessionText(text);
    // Nine bytes, counted explicitly because of the zero in the middle. The next assignment
    // follows the closing quote with no separator and must still be found.
    EXPECT_EQ(parsed.at("username"), std::string("a\nb\r\0c\"d\\", 9));
    EXPECT_EQ(parsed.at("ipaddress"), "127.0.0.1");
}

TEST(WebSessionFile, LaterAssignmentsWinAndUnreadableStatementsStopTheReader) {
    // The second currentpath replaces "/a" with "/b", and single quotes work as well as double
    // ones. The key with a blank ends the reading, so "late" is missing although its own statement
    // is well formed.
    const auto parsed = g_ParseWebSessionText(
        "_SESSION['currentpath']=\"/a\"\r\n_SESSION['currentpath']=\"/b\";"
        "_SESSION['username']='u'\r\n_SESSION['bad key']=\"x\"_SESSION['late']=\"y\"");
    EXPECT_EQ(parsed.at("currentpath"), "/b");
    EXPECT_EQ(parsed.at("username"), "u");
    EXPECT_EQ(parsed.count("late"), 0u);
    // A value without its closing quote is dropped whole, not stored in part.
    EXPECT_TRUE(g_ParseWebSessionText("_SESSION['username']=\"unfinished").empty());
    EXPECT_TRUE(g_WebSessionStatement("user']=1--", "x").empty());
}

class WebSessionFileOnDisk : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        boost::filesystem::create_directories(Path("session"));
    }
    const CStdStr id_ = CStdStr(64, 'a');
};

TEST_F(WebSessionFileOnDisk, WritesPrivatelyAppendsOnlyToExistingFilesAndRefusesOtherIds) {
    EXPECT_FALSE(g_AppendWebSessionFile(id_, {{"upload_errorcode", "-6"}}));
    EXPECT_FALSE(boost::filesystem::exists(Path("session/" + id_ + ".lua")));

    ASSERT_TRUE(g_WriteWebSessionFile(id_, {{"username", "bob]]"}, {"currentpath", "/"}}));
    // Mode 0600 lets only the file's owner read and write it.
    EXPECT_EQ(InstallationFiles::FileMode(Path("session/" + id_ + ".lua").string()), 0600u);
    ASSERT_TRUE(g_AppendWebSessionFile(id_, {{"last_filename", "a]b"}}));

    std::map<CStdStr, CStdStr> values;
    ASSERT_TRUE(g_ReadWebSessionFile(id_, values));
    EXPECT_EQ(values["username"], "bob]]");
    EXPECT_EQ(values["last_filename"], "a]b");
    // Executing the file as well shows that the appended statement forms one valid Lua chunk with
    // those written earlier.
    EXPECT_EQ(ExecutedValue(ReadFile("session/" + id_ + ".lua"), "last_filename"), "a]b");

    for (const char* other : {"", "../../etc/passwd",
                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(g_WriteWebSessionFile(other, {{"username", "x"}}));
        EXPECT_FALSE(g_ReadWebSessionFile(other, values));
    }
}
