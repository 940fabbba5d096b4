/*
 * Exercises the administration functions for domains, their listeners and the administration
 * listener against a server installation made for each test. A test opens a page state with a
 * chosen session, calls the functions from Lua, then checks the outcome through the domain
 * manager, the files under Data, the administration log or a real connection to the port. Only a
 * full administrator, or a script state not marked as a page, gets changes through. Other sessions
 * get no values back, while a permitted call that fails returns a code, often with a message.
 */
#include "script/domain_admin_functions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "config/admin_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "domain/domain.h"
#include "domain/server_install_fixture.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"

namespace {

namespace fs = boost::filesystem;

constexpr char kDomainsRoot[] = "_SESSION = {admin = 'root'}";
constexpr char kDomainsViewer[] = "_SESSION = {admin = 'viewer', admin_readonly = 1}";
// Holds rights over 'shop' alone; 'books' in the tests below stands for a domain outside its list.
constexpr char kDomainsKeeper[] =
    "_SESSION = {admin = 'keeper', admin_domainadmin = 1, admin_domainlist = 'shop'}";

class DomainAdminTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        // The manager has to read the installation's domains before a test adds its own.
        Manager()->LoadDomains();
    }

    // A page state with the session given as Lua text; empty for a page before login.
    static std::unique_ptr<LuaStateHolder> Page(const std::string& session) {
        auto page = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        // Marking comes before the session is set, so a page with an empty session text has no
        // rights at all, rather than the full rights of an unmarked state.
        g_MarkAdminPageState(page->get());
        if (!session.empty()) {
            page->Eval(session);
        }
        return page;
    }

    static int EnableDomain(const std::string& name) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
        // -1 stands for a domain without an option manager, which keeps it apart from the switch
        // values 0 and 1.
        return options.valid() ? options->GetOptionVal(DomainOption::Enable_Domain) : -1;
    }

    // Creates the domain with no listeners as the full administrator.
    void Create(const std::string& name) {
        // A port of -1 means that this listener is not wanted, so five of them give a domain
        // without listeners. A failed assertion only leaves this helper; the calling test goes on.
        ASSERT_EQ(
            Page(kDomainsRoot)->Eval("return c_AddDomain('" + name + "', '*', -1, -1, -1, -1, -1)"),
            "1");
    }
};

TEST_F(DomainAdminTest, AddDomainStripsTheNameAndCreatesItsListeners) {
    const int port = FreePort();
    auto page = Page(kDomainsRoot);
    // The slash and the comma are dropped from the name, so 'a/b,c' becomes 'abc' in the manager,
    // on disk and in the log. Only the first port is given, which makes a single listener of type
    // 1.
    EXPECT_EQ(page->Eval("return c_AddDomain('a/b,c', '127.0.0.1', " + std::to_string(port) +
                         ", -1, -1, -1, -1)"),
              "1");
    EXPECT_TRUE(Manager()->DomainExist("abc"));
    EXPECT_TRUE(fs::is_regular_file(Path("Data/abc/portlistener.xml")));
    EXPECT_NE(AdminLog().find("administrator 'root' added a domain 'abc'. "), std::string::npos);
    EXPECT_EQ(page->Eval("local rows = c_GetListenerList('abc') return #rows .. ' ' .. "
                         "rows[1].Type .. ' ' .. rows[1].Port .. ' ' .. rows[1].Ip_Address"),
              "1 1 " + std::to_string(port) + " 127.0.0.1");
    // The port opens some time after the call returns, so both the connection and the Is_Listening
    // flag are polled.
    EXPECT_TRUE(WaitFor([&] { return Connects(port); }));
    EXPECT_TRUE(WaitFor(
        [&] { return page->Eval("return c_GetListenerList('abc')[1].Is_Listening") == "true"; }));
    EXPECT_EQ(page->Eval("return c_IsDomainOnline('abc')"), "true");
    EXPECT_EQ(page->Eval("return c_GetSessionCount('abc')"), "0");

    // The same name in other letters exists already; a refused port leaves nothing behind.
    EXPECT_EQ(page->Eval("return c_AddDomain('ABC', '*', -1, -1, -1, -1, -1)"), "2");
    EXPECT_NE(AdminLog().find("administrator 'root' failed to add a domain 'ABC'. "),
              std::string::npos);
    // Port 0 is a wrong port, not an absent listener as -1 is, so the whole domain is refused and
    // no directory remains.
    EXPECT_EQ(page->Eval("return c_AddDomain('portless', '*', 0, -1, -1, -1, -1)"), "0");
    EXPECT_FALSE(fs::exists(Path("Data/portless")));
    EXPECT_EQ(page->Eval("return c_AddDomain('noip', '', " + std::to_string(FreePort()) +
                         ", -1, -1, -1, -1)"),
              "0");

    EXPECT_EQ(page->Eval("return c_DeleteDomain('abc')"), "1");
    EXPECT_NE(AdminLog().find("administrator 'root' deleted domain 'abc'. "), std::string::npos);
    EXPECT_FALSE(fs::exists(Path("Data/abc")));
    // The second delete finds nothing, returns 0 and is still logged as a failure, unlike a name
    // refused for its form.
    EXPECT_EQ(page->Eval("return c_DeleteDomain('abc')"), "0");
    EXPECT_NE(AdminLog().find("administrator 'root' failed to delete domain 'abc'. "),
              std::string::npos);
    // An unknown domain gives no values, whereas a domain without listeners gives an empty table.
    EXPECT_EQ(page->Eval("return select('#', c_GetListenerList('abc'))"), "0");
}

TEST_F(DomainAdminTest, NamesThatWouldReachTheFileSystemSpeciallyAreRefused) {
    // Directories the installation keeps for itself, with content that must survive.
    for (const char* kept : {"_UPLOADLINK", "_WEBLINK", "_cache"}) {
        fs::create_directories(dir_ / "Data" / kept);
        WriteFile(Path(std::string("Data/") + kept + "/keep.txt"), "keep");
    }
    struct Row {
        const char* name;
        std::string domain;
    };
    // The check applies to the name after stripping: './.' turns into '..', and the slash, comma
    // and backslash row turns into nothing. The four backslashes reach Lua as two, which it reads
    // as one.
    const std::vector<Row> rows = {
        {"empty", ""},
        {"empty once stripped", "/,\\\\"},
        {"dot", "."},
        {"dot dot", ".."},
        {"dot dot once stripped", "./."},
        {"web link store", "_WEBLINK"},
        {"upload link store", "_UPLOADLINK"},
        {"administration in lower case", "_administrator"},
        {"any name with a leading underscore", "_cache"},
        {"129 bytes", std::string(129, 'x')},
    };
    auto page = Page(kDomainsRoot);
    const std::string log_before = AdminLog();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(page->Eval("return c_AddDomain('" + row.domain + "', '*', -1, -1, -1, -1, -1)"),
                  "0");
        // Deleting is tried with the same names, since a delete that accepted '..' or '_WEBLINK'
        // could remove a directory that is no domain.
        EXPECT_EQ(page->Eval("return c_DeleteDomain('" + row.domain + "')"), "0");
        EXPECT_EQ(Manager()->GetDomainList(), "");
    }
    for (const char* kept : {"_UPLOADLINK", "_WEBLINK", "_cache"}) {
        EXPECT_EQ(ReadFile(Path(std::string("Data/") + kept + "/keep.txt")), "keep") << kept;
        // A settings.xml here would mean that the kept directory had been turned into a domain.
        EXPECT_FALSE(fs::exists(Path(std::string("Data/") + kept + "/settings.xml"))) << kept;
    }
    EXPECT_EQ(AdminLog(), log_before) << "a refused name writes no log line";

    // 128 bytes is the longest name accepted, one less than the row refused above.
    EXPECT_EQ(
        page->Eval("return c_AddDomain('" + std::string(128, 'y') + "', '*', -1, -1, -1, -1, -1)"),
        "1");
}

TEST_F(DomainAdminTest, ListenersAreAddedChangedAndRemoved) {
    Create("shop");
    auto page = Page(kDomainsRoot);
    const std::string port = std::to_string(FreePort());
    // Blanks around the address and the gateway host are trimmed. A gateway port out of range does
    // not refuse the listener: 70000 is stored as 0. The result 0 means success for listener
    // calls, while for c_AddDomain it means failure.
    EXPECT_EQ(page->Eval("return c_AddListener('shop', 1, ' 127.0.0.1 ', " + port +
                         ", ' gw.example ', 70000)"),
              "0");
    EXPECT_EQ(page->Eval("local row = c_GetListenerList('shop')[1] return row.Ip_Address .. '|' "
                         ".. row.Gateway_Host .. '|' .. row.Gateway_Port"),
              "127.0.0.1|gw.example|0");
    // A port nothing listens on, so that only the refusal each row is about can answer.
    const std::string spare = std::to_string(FreePort());
    struct Row {
        const char* name;
        std::string call;
        std::string result;
    };
    // Code 4 stands for a conflict, 1 for the address, 2 for the port and 3 for an unknown id. A
    // domain that does not exist gives no value instead of a code.
    const std::vector<Row> rows = {
        {"same type, address and port", "c_AddListener('shop', 1, '127.0.0.1', " + port + ")", "4"},
        {"bad address", "c_AddListener('shop', 1, 'nowhere', " + spare + ")", "1"},
        {"bad port", "c_AddListener('shop', 1, '*', 70000)", "2"},
        {"update of an unknown id", "c_UpdateListener('shop', 99, 1, '127.0.0.1', " + spare + ")",
         "3"},
        {"delete of an unknown id", "c_DeleteListener('shop', 99)", "3"},
        {"add to a domain that does not exist",
         "select('#', c_AddListener('none', 1, '127.0.0.1', " + spare + "))", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(page->Eval("return " + row.call), row.result);
    }
    // The id is assigned by the server, so it is read from the listing rather than assumed.
    const std::string id = page->Eval("return c_GetListenerList('shop')[1].ID");
    const std::string moved = std::to_string(FreePort());
    EXPECT_EQ(page->Eval("return c_UpdateListener('shop', " + id + ", 1, '127.0.0.1', " + moved +
                         ", '', 0)"),
              "0");
    EXPECT_EQ(page->Eval("return c_GetListenerList('shop')[1].Port"), moved);
    EXPECT_EQ(page->Eval("return c_DeleteListener('shop', " + id + ")"), "0");
    EXPECT_EQ(page->Eval("return #c_GetListenerList('shop')"), "0");
}

TEST_F(DomainAdminTest, AListenerOnAPortAnotherProgramHoldsIsStoredAndListensOnceItIsFree) {
    const std::string port = std::to_string(FreePort());
    auto page = Page(kDomainsRoot);
    ASSERT_EQ(page->Eval("return c_AddDomain('shop', '127.0.0.1', " + port + ", -1, -1, -1, -1)"),
              "1");
    boost::asio::io_context io;
    // Binding to port 0 lets the system choose a free port, and the acceptor listens on it from
    // its construction. It sits behind a pointer so that the test can release the port halfway.
    auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string held = std::to_string(holder->local_endpoint().port());
    // The call succeeds with code 0 and still explains itself in a second value, so both are
    // joined into one text to compare.
    EXPECT_EQ(page->Eval("local code, why = c_AddListener('shop', 5, '127.0.0.1', " + held +
                         ") return code .. '|' .. tostring(why)"),
              "0|Port " + held +
                  " is in use by another program: the listener is stored, not listening yet; the "
                  "server opens the port once it is free.");
    // Looks the row up by port, because the domain already has another listener. Port is compared
    // as text. The answer 'missing' tells a lost listener from one that is merely not listening
    // yet.
    const std::string listening =
        "for _, row in ipairs(c_GetListenerList('shop')) do if row.Port == '" + held +
        "' then return tostring(row.Is_Listening) end end return 'missing'";
    EXPECT_EQ(page->Eval(listening), "false");
    // The listener must be on disk while its port is still taken, or a restart would lose it.
    EXPECT_NE(ReadFile("Data/shop/portlistener.xml").find("<Port>" + held + "</Port>"),
              std::string::npos);
    // Destroying the acceptor frees the port. No further call asks for a start, so the server has
    // to open the listener by itself.
    holder.reset();
    EXPECT_TRUE(WaitFor([&] { return page->Eval(listening) == "true"; }));
}

TEST_F(DomainAdminTest, ListenerConflictsAreRefusedBeforeTheyAreAdded) {
    Create("shop");
    Create("mall");
    auto page = Page(kDomainsRoot);
    const std::string port = std::to_string(FreePort());
    ASSERT_EQ(page->Eval("return c_AddListener('shop', 1, '127.0.0.1', " + port + ")"), "0");
    // A port another program holds.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // A program outside the server holds this port, while the one above belongs to a listener of
    // 'shop'; the two cases give different messages.
    const std::string held = std::to_string(holder.local_endpoint().port());
    const std::string spare = std::to_string(FreePort());
    struct Row {
        const char* name;
        std::string call;
        std::string answer;  // "code|part of the message"
    };
    // The final true in the port-in-use row turns a held port into a refusal instead of a stored
    // listener. 2^32 + 21 would become 21 if cut to 32 bits, so the range has to be checked on the
    // full number. The update row names an id although 'mall' has no listeners: it gets 4 and not
    // 3, so the conflict is checked before the id.
    const std::vector<Row> rows = {
        {"port of another domain", "c_AddListener('mall', 3, '*', " + port + ")",
         "4|belongs to the FTP listener of the domain 'shop'"},
        {"second listener on one port", "c_AddListener('shop', 5, '127.0.0.1', " + port + ")",
         "4|This domain has a FTP listener on port"},
        {"port in use, refused as the administration page asks",
         "c_AddListener('mall', 1, '127.0.0.1', " + held + ", '', 0, true)", "4|is in use"},
        {"port 0", "c_AddListener('mall', 1, '*', 0)", "2|Ports go from 1 to 65535"},
        {"port 70000", "c_AddListener('mall', 1, '*', 70000)", "2|Ports go from 1 to 65535"},
        {"port that wraps to a small one", "c_AddListener('mall', 1, '*', 2^32 + 21)",
         "2|Ports go from 1 to 65535"},
        {"type outside the table", "c_AddListener('mall', 9, '*', " + spare + ")",
         "99|type must be"},
        {"address not on this host", "c_AddListener('mall', 1, '192.0.2.1', " + spare + ")",
         "1|not an address of this computer"},
        {"changed onto another domain's port", "c_UpdateListener('mall', 1, 1, '*', " + port + ")",
         "4|domain 'shop'"},
        {"new domain on a taken port", "c_AddDomain('d2', '*', " + port + ", -1, -1, -1, -1)",
         "0|domain 'shop'"},
        {"new domain with one port twice",
         "c_AddDomain('d3', '127.0.0.1', " + spare + ", -1, " + spare + ", -1, -1)",
         "0|Two listeners of the new domain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string answer =
            page->Eval("local code, why = " + row.call + " return code .. '|' .. tostring(why)");
        // Keeps the bar with the code, so "4|is in use" splits into "4|" and "is in use". The code
        // has to open the answer, which rfind at position 0 tests, while the rest may stand
        // anywhere in the message.
        const std::string code = row.answer.substr(0, row.answer.find('|') + 1);
        EXPECT_EQ(answer.rfind(code, 0), 0u) << answer;
        EXPECT_NE(answer.find(row.answer.substr(code.size())), std::string::npos) << answer;
    }
    // None of the refusals may leave a listener behind, in the target domain or in the one that
    // owns the port.
    EXPECT_EQ(page->Eval("return #c_GetListenerList('mall')"), "0");
    EXPECT_EQ(page->Eval("return #c_GetListenerList('shop')"), "1");
    EXPECT_FALSE(fs::exists("Data/d2"));
    // The listener may keep its own port when it changes.
    const std::string id = page->Eval("return c_GetListenerList('shop')[1].ID");
    // Address, type and port stay the same and only the gateway changes, so a conflict check that
    // counted the listener against itself would answer 4.
    EXPECT_EQ(page->Eval("return c_UpdateListener('shop', " + id + ", 1, '127.0.0.1', " + port +
                         ", 'gw.example', 2100)"),
              "0");
}

TEST_F(DomainAdminTest, StartAndStopKeepTheSwitchInLine) {
    Create("shop");
    Create("books");
    auto page = Page(kDomainsRoot);
    page->Eval("c_StopDomain('shop', 1)");
    EXPECT_EQ(page->Eval("return c_IsDomainOnline('shop')"), "false");
    // Stopping also writes the domain's enable option, so the stored switch agrees with the
    // running state.
    EXPECT_EQ(EnableDomain("shop"), 0);
    page->Eval("c_StartDomain('shop')");
    EXPECT_EQ(page->Eval("return c_IsDomainOnline('shop')"), "true");
    EXPECT_EQ(EnableDomain("shop"), 1);

    // Stopping the server acts on the domains one by one, and each switch goes to 0 just as with a
    // single stop.
    page->Eval("c_StopServer()");
    for (const char* name : {"shop", "books"}) {
        EXPECT_EQ(page->Eval(std::string("return c_IsDomainOnline('") + name + "')"), "false");
        EXPECT_EQ(EnableDomain(name), 0) << name;
    }
    // Starting the server puts the switch of both domains back to 1, not only their running state.
    page->Eval("c_StartServer()");
    for (const char* name : {"shop", "books"}) {
        EXPECT_EQ(page->Eval(std::string("return c_IsDomainOnline('") + name + "')"), "true");
        EXPECT_EQ(EnableDomain(name), 1) << name;
    }
    // A domain that does not exist gives no value, so a page can tell it from one that is offline.
    EXPECT_EQ(page->Eval("return select('#', c_IsDomainOnline('none'))"), "0");
}

TEST_F(DomainAdminTest, RightsDecideWhoSeesAndWhoChanges) {
    Create("shop");
    Create("books");
    // A free port keeps the listener calls below valid in themselves, so only the missing right
    // can stop them.
    const std::string port = std::to_string(FreePort());
    struct Row {
        const char* name;
        std::string session;
        std::string list;
        bool reads_books;
    };
    const std::vector<Row> rows = {
        {"full administrator", kDomainsRoot, "books,shop", true},
        {"read-only administrator", kDomainsViewer, "books,shop", true},
        {"domain administrator of shop", kDomainsKeeper, "shop", false},
        {"page before login", "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        EXPECT_EQ(page->Eval("return table.concat(c_GetDomainList(), ',')"), row.list);
        // A refused call returns no values, which Lua turns into nil inside a comparison, so one
        // check covers both refusal and answer.
        EXPECT_EQ(page->Eval("return c_IsDomainOnline('books') ~= nil"),
                  row.reads_books ? "true" : "false");
        EXPECT_EQ(page->Eval("return c_GetListenerList('books') ~= nil"),
                  row.reads_books ? "true" : "false");
        // The full administrator would carry out the changes below, deleting 'shop' and stopping
        // the server for the rows that follow.
        if (row.session == kDomainsRoot) {
            continue;
        }
        // None of them may change a domain, not even a domain administrator its own.
        const std::vector<std::string> changes = {
            "c_AddDomain('new', '*', -1, -1, -1, -1, -1)",
            "c_DeleteDomain('shop')",
            "c_AddListener('shop', 1, '127.0.0.1', " + port + ")",
            "c_StopDomain('shop', 0)",
            "c_StopServer()",
            "c_ChangeAdminListener(" + port + ", false, '127.0.0.1')",
        };
        for (const std::string& change : changes) {
            // Counting the results tells a refusal from a failure: a failed call would still
            // return a code, and the count would be 1.
            EXPECT_EQ(page->Eval("return select('#', " + change + ")"), "0") << change;
        }
        EXPECT_EQ(Manager()->GetDomainList(), "books,shop");
        // A fresh page with full rights looks at the outcome, because the page under test might
        // not be allowed to see it.
        EXPECT_EQ(Page(kDomainsRoot)->Eval("return #c_GetListenerList('shop')"), "0");
        EXPECT_EQ(Page(kDomainsRoot)->Eval("return c_IsDomainOnline('shop')"), "true");
    }
    // Event and task scripts have no _SESSION and pass every guard.
    LuaStateHolder script(InitAdminLuaModule());
    // The state is built like the pages above but never marked, and that alone lets the call
    // through without a session.
    EXPECT_EQ(script.Eval("return c_AddDomain('scripted', '*', -1, -1, -1, -1, -1)"), "1");
}

TEST_F(DomainAdminTest, TheAdministrationListenerMovesOnlyToAPortItCanUse) {
    auto page = Page(kDomainsRoot);
    EXPECT_EQ(page->Eval("return c_ChangeAdminListener(0, false, '127.0.0.1')"), "false");
    EXPECT_EQ(page->Eval("return c_ChangeAdminListener(70000, false, '127.0.0.1')"), "false");
    // A refused port must not reach the stored option either, which still holds the port the
    // fixture chose.
    EXPECT_EQ(CSingletonBase<CAdminOptionManager>::instance()->GetOptionVal(AdminOption::HttpPort),
              admin_port_);
    const int port = FreePort();
    // The second argument may be nil as well as false.
    EXPECT_EQ(
        page->Eval("return c_ChangeAdminListener(" + std::to_string(port) + ", nil, '127.0.0.1')"),
        "true");
    // There is no polling here, unlike with domain listeners: the new port has to accept
    // connections by the time the call returns.
    EXPECT_TRUE(Connects(port));
    // The new port and address are stored only with a successful move, so the option and the open
    // listener agree.
    EXPECT_EQ(CSingletonBase<CAdminOptionManager>::instance()->GetOptionVal(AdminOption::HttpPort),
              port);
    EXPECT_EQ(
        CSingletonBase<CAdminOptionManager>::instance()->GetOptionStr(AdminOption::ListenerAddress),
        "127.0.0.1");
}

}  // namespace
