/*
 * Runs the read-only and domain guards against different _SESSION values, set through Lua in one
 * state and read back from C++. The first test uses a plain administration state, where a missing
 * or non-table session passes both guards. The second marks its state as a page, which turns the
 * same two sessions into no rights.
 */
#include <string>

#include <gtest/gtest.h>

#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"

TEST(AdminRights, GuardsReadTheSessionTable) {
    struct Row {
        const char* name;
        const char* session;
        bool readonly;
        bool granted_d1;
        bool granted_d2;
    };
    // A domain administrator counts as read-only too, even for a domain it is granted. In
    // 'x,d1,,d10' the entry d1 matches whole; in ' d1,D2' the leading blank and the capital letter
    // keep both names from matching.
    const Row rows[] = {
        {"event or task script", "_SESSION = nil", false, true, true},
        {"not a table", "_SESSION = 'admin'", false, true, true},
        {"full administrator", "_SESSION = {admin = 'root'}", false, true, true},
        {"read-only",
         "_SESSION = {admin_readonly = 1, admin_domainadmin = 1, "
         "admin_domainlist = 'd1'}",
         true, false, false},
        {"read-only as text", "_SESSION = {admin_readonly = '1'}", true, false, false},
        {"true is not 1", "_SESSION = {admin_readonly = true}", false, true, true},
        {"domain administrator",
         "_SESSION = {admin_domainadmin = 1, admin_domainlist = "
         "'x,d1,,d10'}",
         true, true, false},
        {"names match exactly",
         "_SESSION = {admin_domainadmin = 1, admin_domainlist = "
         "' d1,D2'}",
         true, false, false},
    };
    LuaStateHolder admin(InitAdminLuaModule());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(admin.Eval(row.session), "nil");
        EXPECT_EQ(IsReadonlyAdmin(admin.get()), row.readonly);
        EXPECT_EQ(IsGrantedAdmin(admin.get(), "d1"), row.granted_d1);
        EXPECT_EQ(IsGrantedAdmin(admin.get(), "d2"), row.granted_d2);
        // One state serves the whole table, so a guard has to pop what it pushed or the leftovers
        // pile up row after row.
        EXPECT_EQ(lua_gettop(admin.get()), 0);
    }
    admin.Eval("_SESSION = {admin = 'root'}");
    EXPECT_EQ(GetAdminName(admin.get()), "root");
}

TEST(AdminRights, PageStateWithoutSessionHasNoRights) {
    LuaStateHolder page(InitAdminLuaModule());
    g_MarkAdminPageState(page.get());
    EXPECT_TRUE(IsReadonlyAdmin(page.get()));
    EXPECT_FALSE(IsGrantedAdmin(page.get(), "d1"));
    page.Eval("_SESSION = 'root'");
    EXPECT_FALSE(IsGrantedAdmin(page.get(), "d1"));
    page.Eval("_SESSION = {admin = 'root'}");
    EXPECT_FALSE(IsReadonlyAdmin(page.get()));
    EXPECT_TRUE(IsGrantedAdmin(page.get(), "d1"));
    EXPECT_EQ(lua_gettop(page.get()), 0);
}
