/*
 * Checks the Lua functions through which administration pages read and change domain, server and
 * site options. A test opens a Page with a session, evaluates a getter or setter by option number,
 * and then looks at the returned text, at the option managers or at the settings files on disk.
 * Three things meet in each call: the rights of the session, the range or form the option table
 * allows, and the saving of the file. The tests take these in turn, including calls that must
 * leave the files untouched.
 */
#include "script/option_admin_functions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/admin_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "core/cert_creator.h"
#include "domain/server_install_fixture.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"

namespace {

namespace fs = boost::filesystem;

// These chunks set the _SESSION table a page would have after login, and its fields decide the
// rights. A name alone is a full administrator, admin_readonly may look but not change, and
// admin_domainadmin is tied to the domains in admin_domainlist.
constexpr char kOptionsRoot[] = "_SESSION = {admin = 'root'}";
constexpr char kOptionsViewer[] = "_SESSION = {admin = 'viewer', admin_readonly = 1}";
constexpr char kOptionsKeeper[] =
    "_SESSION = {admin = 'keeper', admin_domainadmin = 1, admin_domainlist = 'shop'}";

class OptionAdminTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        // Both domains have to be written before LoadDomains runs, since loading is what makes
        // them known to the manager.
        WriteDomain("shop", "");
        WriteDomain("books", "");
        Manager()->LoadDomains();
    }

    static std::unique_ptr<LuaStateHolder> Page(const std::string& session) {
        auto page = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        // The mark makes the state count as a page, so that session rights and hidden passwords
        // apply. A state without it, as in the password test below, reads the stored text itself.
        g_MarkAdminPageState(page->get());
        // An empty session leaves _SESSION unset, which stands for a page before login.
        if (!session.empty()) {
            page->Eval(session);
        }
        return page;
    }

    // Every settings file the option setters may write, in one text.
    std::string SettingsFiles() const {
        return ReadFile(Path("Data/shop/settings.xml")) + ReadFile(Path("Data/settings.xml")) +
               ReadFile(Path("Data/_ADMINISTRATOR/settings.xml"));
    }

    // Reads the option manager directly instead of calling a Lua getter, so that a check on a
    // setter does not depend on the getter being right.
    static std::string DomainText(const std::string& name, int index) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
        return options->GetOptionStr(index);
    }

    static int DomainValue(const std::string& name, int index) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
        return options->GetOptionVal(index);
    }

    static std::string AdminCertificate() {
        return CSingletonBase<CAdminOptionManager>::instance()->GetOptionStr(AdminOption::SSLName);
    }

    // A usable certificate record "good", and "broken", whose key went away after it was
    // stored.
    void AddCertificates() const {
        const std::string folder = Path("certs");
        fs::create_directories(folder);
        CServerRecordLists records;
        for (const char* name : {"good", "broken"}) {
            // A failed ASSERT ends only this helper, which must return void for that, and the
            // calling test goes on.
            ASSERT_TRUE(g_CreateSslCertificate(name, folder, 2048, "DE", "", "", "Tulm", "",
                                               "localhost", "", 1, ""));
            CSSLCertificate record;
            record.Name = name;
            record.CertificatePath = folder + "/" + name + ".crt";
            record.KeyPath = folder + "/" + name + ".key";
            ASSERT_TRUE(records.AddUpdateSslOpt(name, record));
        }
        // The key is deleted only after both records were stored, so 'broken' is a known name
        // whose certificate can no longer be loaded.
        fs::remove(folder + "/broken.key");
    }
};

TEST_F(OptionAdminTest, IndicesPastTheTablesAreRefused) {
    auto page = Page(kOptionsRoot);
    // A negative index reads option 0, unlike an index past the end, which is refused.
    EXPECT_EQ(page->Eval("return c_GetOptionInt('shop', -5)"),
              page->Eval("return c_GetOptionInt('shop', 0)"));
    // 37 and 8 are the last valid indices of the server and site tables; the calls below start at
    // 38 and 9.
    EXPECT_EQ(page->Eval("return c_GetGlobalOptionInt(37) ~= nil"), "true");
    EXPECT_EQ(page->Eval("return c_GetAdminOptionInt(8) ~= nil"), "true");

    const std::string before = SettingsFiles();
    // The large indices catch a conversion to 32 bits before the range check: 2^40 would wrap to
    // 0, which is a valid option, and 2^31 to a negative number.
    const std::vector<std::string> reads = {
        "c_GetOptionInt('shop', " + std::to_string(DOMAIN_OPTIONS_NUM) + ")",
        "c_GetOptionStr('shop', 2^40)",
        "c_GetGlobalOptionInt(38)",
        "c_GetGlobalOptionStr(1000)",
        "c_GetAdminOptionInt(9)",
        "c_GetAdminOptionStr(2^31)",
    };
    for (const std::string& read : reads) {
        // select('#', ...) counts the returned values. 0 means the function returned nothing at
        // all, whereas an explicit nil would count as 1.
        EXPECT_EQ(page->Eval("return select('#', " + read + ")"), "0") << read;
    }
    const std::vector<std::string> writes = {
        "c_SetOptionInt('shop', " + std::to_string(DOMAIN_OPTIONS_NUM) + ", 5)",
        "c_SetOptionStr('shop', 2^40, 'x')",
        "c_SetGlobalOptionInt(38, 1)",
        "c_SetGlobalOptionStr(500, 'x')",
        "c_SetAdminOptionInt(9, 1)",
        "c_SetAdminOptionStr(2^31, 'x')",
    };
    for (const std::string& write : writes) {
        EXPECT_EQ(page->Eval("return select('#', " + write + ")"), "0") << write;
    }
    // The files are compared as a whole, so a refused write that landed in some other option would
    // show up as well.
    EXPECT_EQ(SettingsFiles(), before);
}

TEST_F(OptionAdminTest, TheWebLinkAddressIsNormalised) {
    struct Row {
        const char* name;
        std::string given;
        std::string stored;
    };
    // 8 characters of scheme and 192 letters make 200. The slash is added as character 201, and
    // the cut to 128 then removes it again, so the stored address has no slash at its end.
    const std::string long_address = "https://" + std::string(192, 'a');
    const std::vector<Row> rows = {
        {"capital scheme, slash added", "HTTPS://Files.Example/Links",
         "https://files.example/links/"},
        {"quotes removed", "http://a'b\"c/", "http://abc/"},
        {"other scheme", "ftp://files.example/", ""},
        {"no scheme", "files.example", ""},
        {"cut after the slash was added", long_address, long_address.substr(0, 128)},
    };
    auto page = Page(kOptionsRoot);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The address is handed over as a global because one row holds both kinds of quote, which
        // would end a string literal written into the chunk.
        lua_pushlstring(page->get(), row.given.data(), row.given.size());
        lua_setglobal(page->get(), "given");
        page->Eval("c_SetOptionStr('shop', 158, given)");
        EXPECT_EQ(DomainText("shop", DomainOption::Weblink_URL), row.stored);
    }
}

TEST_F(OptionAdminTest, CertificateNamesAreTakenOnlyWhenTheyLoad) {
    AddCertificates();
    auto page = Page(kOptionsRoot);
    const std::string domain_before = DomainText("shop", DomainOption::SSL_Name);
    page->Eval("c_SetOptionStr('shop', 41, 'nosuch')");
    page->Eval("c_SetOptionStr('shop', 41, 'broken')");
    // The integer setter must not be a way round the name check: 7 is no certificate name, and the
    // option keeps its text.
    page->Eval("c_SetOptionInt('shop', 41, 7)");
    EXPECT_EQ(DomainText("shop", DomainOption::SSL_Name), domain_before);
    page->Eval("c_SetOptionStr('shop', 41, 'good')");
    EXPECT_EQ(DomainText("shop", DomainOption::SSL_Name), "good");

    // The site's own certificate: one that does not load would take the HTTPS site down.
    const std::string admin_before = AdminCertificate();
    // The empty name is refused as well, so the site cannot be left without a certificate through
    // this option.
    for (const char* call : {"c_SetAdminOptionStr(2, 'nosuch')", "c_SetAdminOptionStr(2, 'broken')",
                             "c_SetAdminOptionStr(2, '')", "c_SetAdminOptionInt(2, 5)"}) {
        page->Eval(call);
        EXPECT_EQ(AdminCertificate(), admin_before) << call;
    }
    page->Eval("c_SetAdminOptionStr(2, 'good')");
    EXPECT_EQ(AdminCertificate(), "good");
    // Looks in the file too, since the manager's value alone would not show that the change was
    // saved.
    EXPECT_NE(ReadFile(Path("Data/_ADMINISTRATOR/settings.xml")).find(">good<"), std::string::npos);
}

TEST_F(OptionAdminTest, PagesReadPasswordsOnlyAsSetOrNotSet) {
    // This state is not marked as a page, so it stores the two passwords and reads them back in
    // clear.
    LuaStateHolder script(InitAdminLuaModule());
    script.Eval("c_SetOptionStr('shop', 21, 'db-secret') c_SetGlobalOptionStr(14, 'srv-secret')");
    EXPECT_EQ(script.Eval("return c_GetOptionStr('shop', 21)"), "db-secret");
    EXPECT_EQ(script.Eval("return c_GetGlobalOptionStr(14)"), "srv-secret");

    auto page = Page(kOptionsRoot);
    // A page gets the same fixed text for both passwords. It can tell that one is set, because a
    // password that is not set reads as empty.
    EXPECT_EQ(page->Eval("return c_GetOptionStr('shop', 21)"), kSecretSetText);
    EXPECT_EQ(page->Eval("return c_GetGlobalOptionStr(14)"), kSecretSetText);
    EXPECT_EQ(page->Eval("return c_GetOptionStr('shop', 113)"), "") << "not set";
    EXPECT_EQ(page->Eval("return c_GetOptionStr('shop', 0)"), "") << "an integer option";
}

TEST_F(OptionAdminTest, TheOptionTablesDescribeTheirEntriesForThePages) {
    auto page = Page(kOptionsRoot);
    struct Row {
        const char* name;
        std::string chunk;
        std::string result;
    };
    // Lua tables count from 1 while option numbers count from 0, so entry n describes option n -
    // 1: entry 15 is Min_Passive_Port, option 14, and entry 22 is MYSQL_Password, option 21. An
    // integer without a bound of its own reports the 32-bit limit, so a page has numbers to show
    // and check against.
    const std::vector<Row> rows = {
        {"domain size", "return #c_GetOptionTable('domain')", std::to_string(DOMAIN_OPTIONS_NUM)},
        {"bounded integer",
         "local e = c_GetOptionTable('domain')[15] return e.name .. e.kind .. e.min .. e.max",
         "Min_Passive_Port"
         "int"
         "1024"
         "65535"},
        {"secret text",
         "local e = c_GetOptionTable('domain')[22] return e.name .. e.kind .. tostring(e.secret)",
         "MYSQL_Password"
         "text"
         "true"},
        {"bounded below only: the largest value is named",
         "local e = c_GetOptionTable('domain')[3] return e.name .. e.min .. '|' .. e.max",
         "Per_Session_Max_Download_Speed0|2147483647"},
        {"unbounded integer: the bounds of 32 bits",
         "local e = c_GetOptionTable('admin')[7] return e.min .. '|' .. e.max",
         "-2147483648|2147483647"},
        {"text has no bounds",
         "local e = c_GetOptionTable('domain')[11] return tostring(e.min) .. tostring(e.max)",
         "nilnil"},
        {"server secret", "return tostring(c_GetOptionTable('server')[15].secret)", "true"},
        {"unknown table", "return select('#', c_GetOptionTable('nope'))", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The chunks join the fields without separators, so the first bounded integer reads
        // Min_Passive_Portint102465535.
        EXPECT_EQ(page->Eval(row.chunk), row.result);
    }
}

// A number past 32 bits meets the option's range as any other value outside it does, instead of
// wrapping to one inside (4294967295 to -1 and so to 0, "no limit").
TEST_F(OptionAdminTest, NumbersPastThirtyTwoBitsMeetTheRangeInsteadOfWrapping) {
    auto page = Page(kOptionsRoot);
    struct Row {
        const char* name;
        std::string set;  // with %s for the value
        std::string read;
        const char* value;
        const char* held;
    };
    const std::string speed = "c_SetOptionInt('shop', 2, %s)";
    // The values are chosen by what they would wrap to: 4294967295 to -1, 4294967296 to 0 and
    // -4294967297 to -1. Held at the range instead, the speed ends at 2147483647 or 0, the port at
    // 65535 and the passive refresh at 10000.
    const std::vector<Row> rows = {
        {"2^32 - 1", speed, "c_GetOptionInt('shop', 2)", "4294967295", "2147483647"},
        {"2^31", speed, "c_GetOptionInt('shop', 2)", "2147483648", "2147483647"},
        {"the largest taken", speed, "c_GetOptionInt('shop', 2)", "2147483647", "2147483647"},
        {"far past", speed, "c_GetOptionInt('shop', 2)", "1e300", "2147483647"},
        {"below 0", speed, "c_GetOptionInt('shop', 2)", "-1", "0"},
        {"far below", speed, "c_GetOptionInt('shop', 2)", "-4294967297", "0"},
        {"port past 32 bits", "c_SetOptionInt('shop', 14, %s)", "c_GetOptionInt('shop', 14)",
         "4294967295", "65535"},
        {"server speed without bounds", "c_SetGlobalOptionInt(10, %s)", "c_GetGlobalOptionInt(10)",
         "4294967295", "2147483647"},
        {"site log size", "c_SetAdminOptionInt(5, %s)", "c_GetAdminOptionInt(5)", "4294967296",
         "2147483647"},
        {"passive refresh", "c_SetDomainPasvOption('shop', 0, '', '', '', %s, 0, 2000, 3000)",
         "c_GetOptionInt('shop', 9)", "4294967295", "10000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string set = row.set;
        // Each row first sets 5, so that a limit left over from the row before cannot pass for the
        // result of this one. The 2 is the length of the %s being replaced.
        set.replace(set.find("%s"), 2, "5");
        page->Eval(set);
        set = row.set;
        set.replace(set.find("%s"), 2, row.value);
        // Clamping is not a failure: the setter still reports true, and only reading the option
        // back shows the value that was kept.
        EXPECT_EQ(page->Eval("return tostring((" + set + "))"), "true");
        EXPECT_EQ(page->Eval("return " + row.read), row.held);
    }
}

TEST_F(OptionAdminTest, RightsDecideWhoReadsAndWhoChanges) {
    struct Row {
        const char* name;
        std::string session;
        bool reads_books;
        bool reads_server;
    };
    const std::vector<Row> rows = {
        {"read-only administrator", kOptionsViewer, true, true},
        {"domain administrator of shop", kOptionsKeeper, false, false},
        {"page before login", "", false, false},
    };
    const std::string before = SettingsFiles();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        // A getter that is refused gives nil in the comparison, so the expression turns into a
        // plain yes or no about the right to read.
        EXPECT_EQ(page->Eval("return c_GetOptionInt('books', 0) ~= nil"),
                  row.reads_books ? "true" : "false");
        EXPECT_EQ(page->Eval("return c_GetGlobalOptionInt(13) ~= nil"),
                  row.reads_server ? "true" : "false");
        EXPECT_EQ(page->Eval("return c_GetAdminOptionInt(0) ~= nil"),
                  row.reads_server ? "true" : "false");
        // The results are ignored on purpose; what counts is that the files stay the same. The
        // changes include ones to shop, whose own administrator may read its options, as the last
        // check shows, but not set them.
        for (const char* change :
             {"c_SetOptionInt('shop', 0, 9)", "c_SetOptionStr('shop', 161, 'hi')",
              "c_SetDomainPasvOption('shop', 1, '10.0.0.1', '', '', 5, 0, 2000, 3000)",
              "c_SetGlobalOptionInt(13, 3)", "c_SetAdminOptionInt(5, 3)",
              "c_SetAdminOptionStr(4, 'x')"}) {
            page->Eval(change);
        }
        EXPECT_EQ(SettingsFiles(), before);
    }
    EXPECT_EQ(Page(kOptionsKeeper)->Eval("return c_GetOptionInt('shop', 0) ~= nil"), "true");
}

TEST_F(OptionAdminTest, PassiveOptionsAreWrittenTogether) {
    auto page = Page(kOptionsRoot);
    // The lowest port, 70000, lies above the highest, 2000. Both end at 2000, so the stored range
    // is never upside down.
    page->Eval("c_SetDomainPasvOption('shop', 1, '10.0.0.1', 'lookup', 'dns', 5, 0, 70000, 2000)");
    EXPECT_EQ(DomainValue("shop", DomainOption::Passive_Type), 1);
    EXPECT_EQ(DomainText("shop", DomainOption::Fixed_Ip), "10.0.0.1");
    EXPECT_EQ(DomainValue("shop", DomainOption::Min_Passive_Port), 2000)
        << "the lowest port comes down to the highest";
    EXPECT_EQ(DomainValue("shop", DomainOption::Max_Passive_Port), 2000);

    page->Eval("c_SetOptionInt('shop', 86, 1)");
    EXPECT_EQ(DomainValue("shop", DomainOption::Enable_UPnP_For_Listener_Ports), 1);
    // The change has to reach the file as well as the manager, here as an element named after the
    // option.
    EXPECT_NE(ReadFile(Path("Data/shop/settings.xml")).find("<Fixed_Ip>10.0.0.1</Fixed_Ip>"),
              std::string::npos);
}

// A setter whose file could not be written says so and why, and the option keeps the value its
// file holds.
TEST_F(OptionAdminTest, SettersSayWhenTheFileCouldNotBeWritten) {
    auto page = Page(kOptionsRoot);
    // A folder where a settings file's backup goes refuses every save of the file, as a full
    // disk does, while the file itself stays as its store read it: a reload meanwhile finds
    // nothing changed.
    const std::vector<std::string> files = {"Data/shop/settings.xml", "Data/settings.xml",
                                            "Data/_ADMINISTRATOR/settings.xml"};
    for (const std::string& file : files) {
        // The folder is meant to block only the backup, so the settings file itself must already
        // be there to be read.
        ASSERT_TRUE(fs::exists(Path(file))) << file;
        fs::create_directory(Path(file + ".bakfile"));
    }
    struct Row {
        const char* name;
        std::string change;
        std::string read;
    };
    const std::vector<Row> rows = {
        {"domain number", "c_SetOptionInt('shop', 0, 9)", "c_GetOptionInt('shop', 0)"},
        {"domain text", "c_SetOptionStr('shop', 161, 'hi')", "c_GetOptionStr('shop', 161)"},
        {"passive options",
         "c_SetDomainPasvOption('shop', 1, '10.0.0.1', '', '', 5, 0, 2000, 3000)",
         "c_GetOptionInt('shop', 8) .. c_GetOptionStr('shop', 10)"},
        {"server number", "c_SetGlobalOptionInt(13, 3)", "c_GetGlobalOptionInt(13)"},
        {"server text", "c_SetGlobalOptionStr(19, '0640')", "c_GetGlobalOptionStr(19)"},
        {"site number", "c_SetAdminOptionInt(5, 3)", "c_GetAdminOptionInt(5)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reading the value before the change lets the last check show that a failed save also
        // undoes the change in memory.
        const std::string before = page->Eval("return " + row.read);
        // The setter returns false and a reason as its second value. If it returned only true,
        // joining the nil in why would raise an error, so a save that went through cannot match
        // either.
        EXPECT_EQ(
            page->Eval("local done, why = " + row.change + " return tostring(done) .. '|' .. why"),
            "false|The options could not be stored: is a directory.");
        EXPECT_EQ(page->Eval("return " + row.read), before);
    }
    // The stores write once more as they close, after the logs they would report to.
    for (const std::string& file : files) {
        fs::remove(Path(file + ".bakfile"));
    }
}

}  // namespace
