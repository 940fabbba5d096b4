/*
 * Checks which folders an administrator may name: a path is refused when it holds the
 * installation, lies in one of its guarded folders, or leaves a domain administrator's own folder.
 * The first test hands the own folder straight to g_PathRefusal; the second lets
 * g_AdminPathRefusal find it through the session of a Lua state and the stored record. Both
 * compare a short form of the refusal text. The fixture makes real folders and symbolic links,
 * because the answers depend on where a path leads and not on how it is spelled.
 */
#include "script/admin_folder_rules.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "core/io_service.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"
#include "support/installation_dir.h"

namespace {

namespace fs = boost::filesystem;

class AdminFolderRulesTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        // A second tree beside the temporary installation; the random part of the name keeps
        // parallel runs apart.
        outside_ = fs::temp_directory_path() / fs::unique_path("tulf-outside-%%%%-%%%%");
        fs::create_directories(outside_ / "own" / "alice");
        fs::create_directories(Path("home"));
        fs::create_directories(Path("webadmin/pages"));
        fs::create_directories(Path("session_admin"));
        // A link inside the own folder that leads into the installation's accounts.
        fs::create_symlink(Path("Data"), outside_ / "own" / "to-data");
        // Leads out of the own folder without touching the installation, so the refusal has to
        // come from the own folder rule.
        fs::create_symlink("/etc", outside_ / "own" / "to-etc");
    }

    void TearDown() override {
        // Removes the links themselves and does not follow them, so their targets keep their
        // contents.
        fs::remove_all(outside_);
        InstallationDirTest::TearDown();
    }

    std::string Install(const std::string& relative) const { return Path(relative).string(); }
    std::string Outside(const std::string& relative) const {
        return (outside_ / relative).string();
    }

    fs::path outside_;
};

// The first words of a refusal, or "" when the path passes.
std::string Kind(const CStdStr& refusal) {
    if (refusal.empty()) {
        return "";
    }
    // The first phrase found decides. A text with none of them is returned whole, so a failed
    // comparison shows it.
    for (const char* kind : {"is not an absolute path", "is or contains", "lies inside",
                             "lies outside", "has no own folder"}) {
        if (refusal.find(kind) != std::string::npos) {
            return kind;
        }
    }
    return std::string(refusal);
}

TEST_F(AdminFolderRulesTest, FoldersStayOutOfTheInstallationAndInsideTheOwnFolder) {
    const CStdStr own = Outside("own");
    // An empty own folder is not the same as a null one: null lifts the own folder rule, while
    // empty refuses a path such as own/alice with "has no own folder".
    const CStdStr none;
    struct Row {
        const char* name;
        std::string path;
        const CStdStr* own_folder;  // null: a full administrator
        const char* kind;
    };
    // The installation rules outrank the own folder: own/to-data is spelled inside it but leads to
    // Data, so it "lies inside". Dot steps are resolved first: own/alice/../../x becomes x beside
    // own and "lies outside". Folders need not exist, as Log/x and own/bob show, and an empty path
    // passes even without an own folder.
    const Row rows[] = {
        {"no path", "", nullptr, ""},
        {"relative path", "../..", nullptr, "is not an absolute path"},
        {"relative name", "home", nullptr, "is not an absolute path"},
        {"the root", "/", nullptr, "is or contains"},
        {"the installation", Install(""), nullptr, "is or contains"},
        {"the installation with a trailing dot step", Install("home/.."), nullptr,
         "is or contains"},
        {"the installation's parent", dir_.parent_path().string(), nullptr, "is or contains"},
        {"accounts folder", Install("Data"), nullptr, "lies inside"},
        {"below the accounts folder", Install("Data/_ADMINISTRATOR"), nullptr, "lies inside"},
        {"pages", Install("webadmin/pages"), nullptr, "lies inside"},
        {"administration sessions", Install("session_admin"), nullptr, "lies inside"},
        {"scripts", Install("lua"), nullptr, "lies inside"},
        {"logs not made yet", Install("Log/x"), nullptr, "lies inside"},
        {"dot steps into the pages", Install("home/../webadmin"), nullptr, "lies inside"},
        {"a link into the accounts", Outside("own/to-data"), nullptr, "lies inside"},
        {"another folder of the installation", Install("home"), nullptr, ""},
        {"a folder elsewhere", "/srv/ftp/alice", nullptr, ""},
        {"domain administrator inside its folder", Outside("own/alice"), &own, ""},
        {"domain administrator, its own folder", Outside("own"), &own, ""},
        {"domain administrator, a folder that does not exist yet", Outside("own/bob"), &own, ""},
        {"domain administrator outside its folder", "/etc", &own, "lies outside"},
        {"domain administrator, dot steps out", Outside("own/alice/../../x"), &own, "lies outside"},
        {"domain administrator, a link out", Outside("own/to-etc"), &own, "lies outside"},
        {"domain administrator, a link into the accounts", Outside("own/to-data"), &own,
         "lies inside"},
        {"domain administrator, the installation", Install(""), &own, "is or contains"},
        {"domain administrator without own folder", Outside("own/alice"), &none,
         "has no own folder"},
        {"domain administrator without own folder, no path", "", &none, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Kind(g_PathRefusal(row.path, row.own_folder)), row.kind) << row.path;
    }
}

TEST_F(AdminFolderRulesTest, TheOwnFolderComesFromTheAdministratorsRecord) {
    fs::create_directories(Path("Data/_ADMINISTRATOR"));
    CAdminManager* admins = CSingletonBase<CAdminManager>::instance();
    CAdmin keeper;
    keeper.Admin_Name = "keeper";
    keeper.IsDomainAdmin = true;
    keeper.DomainList = "d1";
    keeper.MyDirectory = Outside("own");
    ASSERT_TRUE(admins->AddAdmin(keeper));
    // A copy that differs in name and folder alone, so a different answer for the two comes from
    // the missing folder.
    CAdmin bare = keeper;
    bare.Admin_Name = "bare";
    bare.MyDirectory.clear();
    ASSERT_TRUE(admins->AddAdmin(bare));

    struct Row {
        const char* name;
        const char* session;
        const char* kind;
    };
    const Row rows[] = {
        {"full administrator", "_SESSION = {admin = 'root'}", ""},
        {"domain administrator with the folder",
         "_SESSION = {admin = 'keeper', "
         "admin_domainadmin = 1, admin_domainlist = 'd1'}",
         "lies outside"},
        {"domain administrator without a folder",
         "_SESSION = {admin = 'bare', "
         "admin_domainadmin = 1, admin_domainlist = 'd1'}",
         "has no own folder"},
        // A page cannot hand itself a folder: only the record counts.
        {"a folder claimed in the session",
         "_SESSION = {admin = 'bare', admin_domainadmin = 1, "
         "admin_domainlist = 'd1', admin_mydirectory = '/'}",
         "has no own folder"},
        {"event or task script", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LuaStateHolder page(InitAdminLuaModule());
        // An empty text leaves the state unmarked and without _SESSION, which is how an event or
        // task script looks.
        if (*row.session) {
            g_MarkAdminPageState(page.get());
            page.Eval(row.session);
        }
        // This path is outside both the installation and keeper's folder, so the row's answer
        // shows the own folder rule by itself.
        EXPECT_EQ(Kind(g_AdminPathRefusal(page.get(), "/srv/elsewhere")), row.kind);
        // The installation is refused in every row, for full administrators and scripts too, and
        // also for bare, whose missing folder would otherwise be the reason.
        EXPECT_EQ(Kind(g_AdminPathRefusal(page.get(), Install(""))), "is or contains");
    }
    // The instances outlive the fixture, so keeper and bare would still be there for the next
    // test.
    CSingletonBase<CAdminManager>::uninstance();
    CSingletonBase<CAdminLog>::uninstance();
    // The restart lets poll run handlers left in the queue even if the io_service has stopped
    // before.
    g_io_service().restart();
    g_io_service().poll();
}

}  // namespace
