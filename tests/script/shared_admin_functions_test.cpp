/*
 * Checks which login and logo pictures Lua reports for a domain: its own when the option is on and
 * the files exist, else the standard ones. The rows change the option and the image folder while
 * one Lua state stays in use, and the checks after the loop build on what the last row left.
 */
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "config/option_table.h"
#include "config/server_version.h"
#include "lua_fixture.h"
#include "script/lua_module.h"

class DomainPicturesTest : public DomainTest {};

TEST_F(DomainPicturesTest, OwnPicturesOnlyWhenSwitchedOnAndPresent) {
    struct Row {
        const char* name;
        int enabled;
        bool files;
        const char* logo;
        const char* small_logo;
    };
    const Row rows[] = {
        {"switched off", 0, true, "loginbg.jpg", "logo.gif"},
        {"switched on without files", 1, false, "loginbg.jpg", "logo.gif"},
        {"switched on with files", 1, true, "loginbg_testdomain.jpg", "logodomain_testdomain.gif"},
    };
    const std::string images = (install_dir_ / "webclient" / "images").string();
    LuaStateHolder web(InitLuaModule());
    web.Eval(std::string("domain = '") + kDomain + "'");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the folder because the first row leaves the domain's files there, and the second
        // must run without them.
        boost::filesystem::remove_all(images);
        if (row.files) {
            WriteFile(images + "/loginbg_testdomain.jpg", "jpg");
            WriteFile(images + "/logodomain_testdomain.gif", "gif");
        }
        SetOption(DomainOption::Enable_Domain_Logo, row.enabled);
        EXPECT_EQ(web.Eval("return c_GetDomainLogo()"), row.logo);
        EXPECT_EQ(web.Eval("return c_GetDomainSmallLogo()"), row.small_logo);
    }
    // The domain named in the call wins over the page's own.
    web.Eval("domain = 'nosuchdomain'");
    // Works because the last row left the option on and both files in place.
    EXPECT_EQ(web.Eval(std::string("return c_GetDomainLogo('") + kDomain + "')"),
              "loginbg_testdomain.jpg");
    EXPECT_EQ(web.Eval(std::string("return c_GetDomainSmallLogo('") + kDomain + "')"),
              "logodomain_testdomain.gif");
    // A domain without options has no pictures at all.
    EXPECT_EQ(web.Eval("return c_GetDomainLogo()"), "nil");
    // An unknown domain in the call gives nil; it does not fall back to the page's domain.
    EXPECT_EQ(web.Eval("domain = '" + std::string(kDomain) + "' return c_GetDomainLogo('other')"),
              "nil");
    EXPECT_EQ(web.Eval("return c_GetVersion()"), SERVER_VERSION);
    boost::filesystem::remove_all(images);
}
