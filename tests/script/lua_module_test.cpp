#include <string>

#include <gtest/gtest.h>

#include "lua_fixture.h"
#include "script/lua_module.h"

namespace {

struct NamePresence {
    const char* name;
    bool in_web_client;
    bool in_administration;
};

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
};

}  // namespace

TEST(LuaModule, EachKindOfStateHoldsItsOwnFunctions) {
    LuaStateHolder web(InitLuaModule());
    LuaStateHolder admin(InitAdminLuaModule());
    ASSERT_NE(web.get(), nullptr);
    ASSERT_NE(admin.get(), nullptr);
    for (const NamePresence& row : kNamePresence) {
        SCOPED_TRACE(row.name);
        const std::string probe = std::string("return type(") + row.name + ")";
        EXPECT_EQ(web.Eval(probe), row.in_web_client ? "function" : "nil");
        EXPECT_EQ(admin.Eval(probe), row.in_administration ? "function" : "nil");
    }
}

TEST(LuaModule, WebClientStatesCarryCacheTablesAndTheStandardLibraries) {
    LuaStateHolder web(InitLuaModule());
    LuaStateHolder admin(InitAdminLuaModule());
    const char* const libraries =
        "return string and table and math and io and os and coroutine and debug and package "
        "and 'yes'";
    EXPECT_EQ(web.Eval(libraries), "yes");
    EXPECT_EQ(admin.Eval(libraries), "yes");
    EXPECT_EQ(web.Eval("return type(_CACHE_ID) .. type(_CACHE_CONTENT)"), "tabletable");
    EXPECT_EQ(admin.Eval("return type(_CACHE_ID) .. type(_CACHE_CONTENT)"), "nilnil");
    // The two tables are distinct: a page keeps keys and contents apart.
    EXPECT_EQ(web.Eval("return rawequal(_CACHE_ID, _CACHE_CONTENT)"), "false");
    // A new state sets no request globals.
    EXPECT_EQ(admin.Eval("return type(domain) .. type(_SESSION)"), "nilnil");
}
