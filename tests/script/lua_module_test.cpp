/*
 * Checks the Lua states that the host builds for the web client and for administration: which
 * functions and libraries each holds, that scripts end when their time runs out, and that string
 * functions keep their normal results on long subjects. Most tests walk a table of names or
 * scripts and run each entry in a state through LuaStateHolder. The deadline scripts run instead
 * on a detached thread with a state of its own, so one that never ends fails its test and does not
 * block the run.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lua_fixture.h"
#include "script/lua_module.h"

namespace {

// A true flag means the global must be a function in that kind of state, a false one that it must
// be nil.
struct NamePresence {
    const char* name;
    bool in_web_client;
    bool in_administration;
};

// Rows with two false flags pin names that must stay absent from both kinds of state.
// c_RepaceGlobalVar and c_ReplaceGlobalVar are both expected, so neither spelling can be dropped.
const NamePresence kNamePresence[] = {
    {"md5", true, true},
    {"sha2", true, true},
    {"c_getMD5", false, false},
    {"c_getSHA2", false, false},
    {"c_GetFileDir", true, true},
    {"c_RemoveFile", true, false},
    {"c_RemoveFileDir", false, true},
    {"c_IsValidDir", false, true},
    {"c_GetDir", false, true},
    {"c_GetRootDir", false, true},
    {"c_CheckAccessTime", false, false},
    {"c_GetVersion", true, true},
    {"c_GetUserAbsolutePath", true, true},
    {"c_GetDomainLogo", true, false},
    {"c_GetDomainSmallLogo", true, false},
    {"c_KickSession", false, true},
    {"c_GetTransferLimit", false, true},
    {"c_GetChartData", false, true},
    {"c_AddSfvDir", false, false},
    {"c_AddIPMask", false, false},
    {"c_AddAdminIPMask", false, false},
    {"c_AddFileMask", false, false},
    {"c_ReplaceGlobalVar", false, true},
    {"c_RepaceGlobalVar", false, true},
    {"c_DoSQL", false, true},
    {"c_GetSSLCertList", false, true},
    {"c_TestSMTP", false, true},
};

// The returned 1 tells Lua how many values on the stack are results; 0 would make the call yield
// nothing.
int c_LaterFamilyProbe(lua_State* state) {
    lua_pushstring(state, "later");
    return 1;
}

const LuaFunctionRow kLaterRows[] = {{"c_LaterFamilyProbe", c_LaterFamilyProbe}};

// Passed by address to the registration, which takes a function and not a finished family. The
// rows it refers to have static storage, so they last as long as the process.
LuaFunctionFamily LaterFamily() { return g_LuaFamily(kLaterRows); }

}  // namespace

TEST(LuaModule, EachKindOfStateHoldsItsOwnFunctions) {
    LuaStateHolder web(InitLuaModule());
    LuaStateHolder admin(InitAdminLuaModule());
    ASSERT_NE(web.get(), nullptr);
    ASSERT_NE(admin.get(), nullptr);
    for (const NamePresence& row : kNamePresence) {
        SCOPED_TRACE(row.name);
        // An unset global is nil, so type() answers "nil" and raises no error for a missing name.
        const std::string probe = std::string("return type(") + row.name + ")";
        EXPECT_EQ(web.Eval(probe), row.in_web_client ? "function" : "nil");
        EXPECT_EQ(admin.Eval(probe), row.in_administration ? "function" : "nil");
    }
}

TEST(LuaModule, WebClientStatesCarryCacheTablesAndTheStandardLibraries) {
    LuaStateHolder web(InitLuaModule());
    LuaStateHolder admin(InitAdminLuaModule());
    // The chain gives 'yes' only if every library is present; one missing makes the whole
    // expression nil.
    const char* const libraries =
        "return string and table and math and io and os and coroutine and debug and package "
        "and 'yes'";
    EXPECT_EQ(web.Eval(libraries), "yes");
    EXPECT_EQ(admin.Eval(libraries), "yes");
    // Both type names are joined, so "tabletable" needs both tables and "nilnil" needs both to be
    // absent.
    EXPECT_EQ(web.Eval("return type(_CACHE_ID) .. type(_CACHE_CONTENT)"), "tabletable");
    EXPECT_EQ(admin.Eval("return type(_CACHE_ID) .. type(_CACHE_CONTENT)"), "nilnil");
    // The two tables are distinct: a page keeps keys and contents apart.
    EXPECT_EQ(web.Eval("return rawequal(_CACHE_ID, _CACHE_CONTENT)"), "false");
    // A new state sets no request globals.
    EXPECT_EQ(admin.Eval("return type(domain) .. type(_SESSION)"), "nilnil");
}

// A library built after the Lua host adds its functions to the administration states only.
TEST(LuaModule, LaterFamiliesJoinTheAdministrationStates) {
    // Adding the same family twice must do no harm. Both calls come before the states are created,
    // as the new functions are looked for in states built afterwards. The probe's name is not in
    // kNamePresence, so that test does not depend on which of the two runs first.
    g_AddAdministrationFamily(&LaterFamily);
    g_AddAdministrationFamily(&LaterFamily);
    LuaStateHolder web(InitLuaModule());
    LuaStateHolder admin(InitAdminLuaModule());
    EXPECT_EQ(admin.Eval("return c_LaterFamilyProbe()"), "later");
    EXPECT_EQ(web.Eval("return type(c_LaterFamilyProbe)"), "nil");
}

struct DeadlineEscape {
    const char* name;
    const char* script;
};

// The scripts try the places where a limit checked between Lua instructions may not bite: errors
// caught by pcall or xpcall, coroutines, finalizers, and long work inside one C call, where Lua
// runs no count hook. With 'a*b' over a million letters a plain search tries every start and scans
// to the end each time, about 5 * 10^11 steps. Rows that need newproxy or debug.setmetatable stop
// at once with an error, which also counts as ending.
const DeadlineEscape kDeadlineEscapes[] = {
    {"a plain loop", "while true do end"},
    {"a loop inside pcall, retried", "while true do pcall(function() while true do end end) end"},
    {"a loop inside nested pcalls",
     "local function f() while true do pcall(f) end end while true do pcall(f) end"},
    {"an error handler that loops",
     "while true do xpcall(function() error('x') end, function() while true do end end) end"},
    {"a body and its error handler that loop",
     "while true do xpcall(function() while true do end end, "
     "function() while true do pcall(function() while true do end end) end end) end"},
    {"the hook taken away", "pcall(debug.sethook) while true do end"},
    {"a coroutine that loops", "coroutine.wrap(function() while true do end end)()"},
    {"coroutines that catch and start over",
     "while true do coroutine.resume(coroutine.create(function() "
     "while true do pcall(function() while true do end end) end end)) end"},
    {"short C calls in a loop", "while true do string.find(string.rep('a', 1000), 'b') end"},
    {"a callback of a C function that loops",
     "string.gsub('a', 'a', function() while true do end end)"},
    {"an __index metamethod that loops",
     "return setmetatable({}, {__index = function() while true do end end}).x"},
    {"a __gc on a proxy",
     "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end "
     "p = nil collectgarbage() while true do end"},
    {"a __gc on the file handles",
     "getmetatable(io.stdout).__gc = function() while true do end end "
     "io.open('/dev/null') collectgarbage() while true do end"},
    {"a pattern that backtracks at every start", "string.find(string.rep('a', 100000), '.-.-.-b')"},
    {"a pattern of many optional items",
     "string.match(string.rep('a', 40), string.rep('a?', 40) .. string.rep('a', 40))"},
    {"a gsub that backtracks", "string.gsub(string.rep(' ', 100000) .. 'x', '%s*%s*%s*y', '')"},
    {"a gmatch searched start by start",
     "for _ in string.gmatch(string.rep('a', 1000000), 'a*b') do end"},
    {"a find searched start by start", "('a'):rep(1000000):find('a*b')"},
    {"an empty string repeated without end", "local s = string.rep('', 1e15) while true do end"},
    {"a __gc set through the debug library",
     "debug.setmetatable(io.stdout, {__gc = function() while true do end end}) "
     "while true do end"},
};

// Runs the script under a short limit on a thread of its own and closes its state, which runs
// any __gc left; false when that has not ended within the outer wait.
bool RunsOutItsDeadline(const char* script, std::string& message) {
    // Shared with the thread, since this function may return after the wait while the thread still
    // runs and later sets the value. The future of a promise does not block when destroyed, unlike
    // one from std::async.
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = result->get_future();
    // Detached because joining would wait forever for a script that does not end, and destroying a
    // joinable std::thread terminates the process. The captured script pointer stays valid, as the
    // rows are string literals.
    std::thread([script, result] {
        lua_State* state = InitAdminLuaModule();
        std::string text;
        {
            // The block destroys the deadline before lua_close frees the state it was given.
            const CLuaDeadline deadline(state, std::chrono::milliseconds(200));
            if (luaL_dostring(state, script) != 0) {
                // lua_tostring gives null for an error value that is neither text nor a number,
                // and a std::string must not be built from null. A script that finishes without
                // error leaves text empty, which the caller treats as a failure.
                const char* error = lua_tostring(state, -1);
                text = error ? error : "an error that is not text";
            }
        }
        lua_close(state);
        // Set only after lua_close, so a finalizer that loops while the state closes also shows up
        // as a timeout.
        result->set_value(text);
    }).detach();
    // A script that escapes spins on; the test fails instead of hanging.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return false;
    }
    message = done.get();
    return true;
}

TEST(LuaModule, ScriptsCannotOutrunTheirDeadline) {
    for (const DeadlineEscape& row : kDeadlineEscapes) {
        SCOPED_TRACE(row.name);
        std::string message;
        const auto started = std::chrono::steady_clock::now();
        // Stops at the first script that outlasts the wait: its thread keeps a processor busy and
        // would disturb the timing of the rows after it.
        ASSERT_TRUE(RunsOutItsDeadline(row.script, message));
        // The limit is 200 ms; 5 s leaves room for a loaded machine and still lies below the 10 s
        // wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(message.empty());
    }
}

// Only traceback is left of the debug library: the rest could take the hook away or reach
// metatables that scripts may not change.
TEST(LuaModule, ScriptsGetNoWayToTheHookOrAGarbageCollectorMetamethod) {
    LuaStateHolder admin(InitAdminLuaModule());
    LuaStateHolder web(InitLuaModule());
    // Goes over pointers because LuaStateHolder cannot be copied.
    for (const LuaStateHolder* state : {&admin, &web}) {
        EXPECT_EQ(state->Eval("return type(debug.traceback)"), "function");
        // Together with the line above, a count of 1 proves that traceback is the only entry.
        EXPECT_EQ(state->Eval("local n = 0 for _ in pairs(debug) do n = n + 1 end return n"), "1");
        EXPECT_EQ(state->Eval("return type(newproxy)"), "nil");
        // Lua's getmetatable returns the __metatable field when there is one, so false here is
        // that field and scripts never receive the real table. This is why the file handle rows
        // above fail when they index the result.
        EXPECT_EQ(state->Eval("return getmetatable(io.stdout)"), "false");
        // xpcall still works as it should while the limit holds.
        EXPECT_EQ(state->Eval("return select(2, xpcall(function() error('x', 0) end, "
                              "function(m) return m .. '!' end))"),
                  "x!");
        // select(2, ...) drops the status that xpcall returns first. On success the body's 7 comes
        // through and the handler is not used; in the check above the handler's "x!" takes the
        // place of the error.
        EXPECT_EQ(state->Eval("return select(2, xpcall(function() return 7 end, print))"), "7");
    }
}

// The expected text is the first result as Eval renders it. Examples: 20000 times 'word ' is
// 100000 characters, and trimming the last space leaves 99999; three characters match in each
// '<a&b>', so 200000 copies give 600000, although only '<' has a replacement.
struct PatternCase {
    const char* name;
    const char* chunk;
    const char* expected;
};

// Patterns of the pages over long subjects still run as the library runs them, including those
// searched start by start because one call over the whole subject could cost too much; results
// beyond the state's memory fail as memory errors.
const PatternCase kPatternCases[] = {
    {"trimming a long text",
     "return #(('  ' .. string.rep('word ', 20000) .. '  '):match('^%s*(.-)%s*$'))", "99999"},
    {"a long form field",
     "local name, value = ('content=' .. ('x'):rep(210000)):match('^([^=]*)=(.*)$') "
     "return name .. ' ' .. #value",
     "content 210000"},
    {"the lines of a long text",
     "local n = 0 for _ in string.gmatch(string.rep('line of text\\n', 80000), '[^\\r\\n]+') "
     "do n = n + 1 end return n",
     "80000"},
    {"escaping a long text",
     "return select(2, ('<a&b>'):rep(200000):gsub('[&<>]', {['<'] = '&lt;'}))", "600000"},
    {"the rows of a long listing",
     "local n = 0 for row in string.rep('<rowdata><name>x</name></rowdata>', 5000)"
     ":gmatch('<rowdata>(.-)</rowdata>') do n = n + #row end return n",
     "70000"},
    {"a find searched start by start",
     "return table.concat({('a'):rep(10000):find('a*b')}, ' ') "
     ".. '|' .. table.concat({(('a'):rep(10000) .. 'b'):find('a*b')}, ' ')",
     "|1 10001"},
    {"a find from a later start", "return (('a'):rep(10000) .. 'b'):find('a*b', -5)", "9997"},
    {"a gmatch searched start by start, with an empty match at the end",
     "local t = {} for m in (('a'):rep(30000) .. '1' .. ('b'):rep(30000)):gmatch('%a*%d?') "
     "do t[#t + 1] = #m end return table.concat(t, ',')",
     "30001,30000,0"},
    {"a match with captures searched start by start",
     "local a, b = (('x'):rep(30000) .. 'key=value'):match('(%a*)=(%a*)') "
     "return #a .. ' ' .. b",
     "30003 value"},
    {"a plain find", "return (('.-'):rep(100000) .. 'b'):find('.-b', 1, true)", "199999"},
    {"a repeat beyond the memory", "return select(2, pcall(string.rep, 'abc', 1e9))",
     "not enough memory"},
    {"a concatenation beyond the memory",
     "local t, s = {}, string.rep('x', 1000000) for i = 1, 300 do t[i] = s end "
     "return select(2, pcall(table.concat, t))",
     "not enough memory"},
    {"an empty string repeated", "return '[' .. string.rep('', 1e15) .. ']'", "[]"},
};

// Further expected values follow from the subjects: start -5 in 10001 characters is position 9997;
// 30000 letters and a digit give 30001, then 30000, then an empty match at the end; a plain '.-b'
// is first found at the last '.-', position 199999.
TEST(LuaModule, PatternsOverLongSubjectsRunAsTheLibraryRunsThem) {
    for (const PatternCase& row : kPatternCases) {
        SCOPED_TRACE(row.name);
        // A new state for each row, so memory used by one does not count against the next. The
        // deadline is declared after it and is therefore destroyed first, before the holder closes
        // the state.
        LuaStateHolder web(InitLuaModule());
        // Only a guard against a search that never ends: a loaded machine copies the rows
        // beyond the memory slowly.
        const CLuaDeadline deadline(web.get(), std::chrono::seconds(120));
        EXPECT_EQ(web.Eval(row.chunk), row.expected);
    }
}
