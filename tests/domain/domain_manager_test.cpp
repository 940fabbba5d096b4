/*
 * Runs the domain manager on an installation laid out below dir_ and checks what loading,
 * creating, deleting and shutting down leave behind. Tests write domain folders and files first,
 * then call LoadDomains, and only after that create or delete domains. Results are judged from
 * several sides: return codes, the per-domain objects still registered under a name, files on
 * disk, log text and whether a port accepts connections. The fixture also plugs in a small object
 * type of its own, so the hooks for objects from outside the manager are covered by the same
 * checks.
 */
#include "domain/domain_manager.h"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/variable_manager.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/dynamicip_manager.h"
#include "domain/server_install_fixture.h"

namespace {

namespace fs = boost::filesystem;

// Stands in for a per-domain object of a later library.
class LaterObject : public CMultiBase<LaterObject> {
public:
    explicit LaterObject(const CStdStr& name) : CMultiBase<LaterObject>(name) {}
    // The object frees itself here, so it has to live on the heap and must not be touched after
    // Close.
    void Close() override { delete this; }
};

class DomainManagerTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        // The hooks are set before a test calls LoadDomains, so that the domains found at the
        // start get a LaterObject too.
        Manager()->SetDomainObjectHooks(LaterDomainObject::EventManager,
                                        g_MakeDomainObjectHooks<LaterObject>());
    }

    template <typename T>
    static bool Has(const std::string& name) {
        // The lookup by name gives an invalid pointer when nothing is registered, which is how a
        // test sees that an object is gone. The pointer lives only until the return, so the check
        // keeps no hold on the instance.
        typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(name));
        return instance.valid();
    }

    // The lookups are joined with "or". A false result therefore proves that none of the listed
    // types is left under the name, while a true result proves only that at least one is there.
    static bool HasAnyObject(const std::string& name) {
        return Has<domain>(name) || Has<CDomainLog>(name) || Has<CDynamicipManager>(name) ||
               Has<LaterObject>(name) || Has<CVariableManager>(name) ||
               Has<CConnectionManager>(name) || Has<COptionManager>(name) ||
               Has<CUserManager>(name);
    }

    // False stands for a domain that is stopped as well as for one that is not loaded, so a test
    // that expects false needs a second check to tell the two apart.
    static bool Running(const std::string& name) {
        CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(name));
        return loaded.valid() && loaded->GetDomainStatus();
    }

    static int Option(const std::string& name, int index) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
        return options->GetOptionVal(index);
    }

    // Every path of the installation, the busy logs aside.
    std::set<std::string> Tree() const {
        // Holds relative paths only, not contents. Two equal sets mean that nothing was added or
        // removed, but a rewritten file would not show.
        std::set<std::string> paths;
        for (fs::recursive_directory_iterator entry(dir_), end; entry != end; ++entry) {
            const std::string relative = entry->path().lexically_relative(dir_).string();
            // Finding the text at position 0 is a prefix test, so whatever lies below these two
            // log paths is left out as well. Their files may change while a test runs and would
            // upset the comparison.
            if (relative.rfind("Log/Admin", 0) != 0 && relative.rfind("Log/System", 0) != 0) {
                paths.insert(relative);
            }
        }
        return paths;
    }
};

TEST_F(DomainManagerTest, LoadsDirectoriesWithSettingsAndStartsTheEnabledOnes) {
    WriteDomain("alpha", "");
    WriteDomain("beta", "<Enable_Domain>0</Enable_Domain>");
    // A folder without a settings file, which the load has to pass over. The plain file notes.txt
    // below is the other entry that must not become a domain.
    fs::create_directories(dir_ / "Data" / "gamma");
    WriteDomain("_ADMINISTRATOR", "");
    WriteFile(Path("Data/notes.txt"), "not a domain");
    Manager()->LoadDomains();

    EXPECT_EQ(Manager()->GetDomainList(), "alpha,beta");
    EXPECT_TRUE(Running("alpha"));
    EXPECT_FALSE(Running("beta"));
    // Together with the check above this shows that a disabled domain is loaded with its objects
    // and merely not started.
    EXPECT_TRUE(HasAnyObject("beta"));
    EXPECT_TRUE(Has<LaterObject>("beta"));
    EXPECT_FALSE(HasAnyObject("gamma"));
    // The administration gets a domain object but no option manager, and it does not appear in the
    // domain list.
    EXPECT_TRUE(Has<domain>("_ADMINISTRATOR"));
    EXPECT_FALSE(Has<COptionManager>("_ADMINISTRATOR"));
    EXPECT_TRUE(Manager()->DomainExist("alpha"));
    // The lookup is exact about case, unlike the check for a taken name in CreateDomain.
    EXPECT_FALSE(Manager()->DomainExist("ALPHA"));
    std::map<CStdStr, int> names;
    Manager()->GetDomainList(names);
    // Only alpha and beta are counted; the administration is kept out of this form of the list
    // too.
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(DomainManagerTest, NoDomainGivesAnEmptyList) {
    Manager()->LoadDomains();
    EXPECT_EQ(Manager()->GetDomainList(), "");
}

TEST_F(DomainManagerTest, AnOldHostKeyMovesIntoDataOnce) {
    WriteFile(Path("ssh_host_key"), "old key");
    WriteDomain("alpha", "");
    WriteDomain("beta", "<Enable_Domain>0</Enable_Domain>");
    Manager()->LoadDomains();
    EXPECT_FALSE(fs::exists(Path("ssh_host_key")));
    EXPECT_EQ(ReadFile(Path("Data/ssh_host_key")), "old key");
    CMultiBase<COptionManager>::PTR alpha(CMultiBase<COptionManager>::getinstance("alpha"));
    CMultiBase<COptionManager>::PTR beta(CMultiBase<COptionManager>::getinstance("beta"));
    // The two domains differ only in Enable_Domain. The enabled one is switched to the moved key,
    // while the disabled one keeps the other name.
    EXPECT_EQ(alpha->GetOptionStr(DomainOption::SSH_Name), "GLOBAL_ssh_host_key");
    EXPECT_EQ(beta->GetOptionStr(DomainOption::SSH_Name), "tulf_default_ssh");
}

TEST_F(DomainManagerTest, CreateAndDeleteRoundTripTheDomainFiles) {
    Manager()->LoadDomains();
    const int port = FreePort();
    // The spaces around the address are deliberate. CreateDomain trims them in the caller's own
    // vector, which is checked after the call.
    std::vector<CPortListener> listeners = {Listener(LISTENER_FTP, " 127.0.0.1 ", port)};
    ASSERT_EQ(Manager()->CreateDomain("shop", listeners), 1);
    EXPECT_EQ(listeners[0].m_strIpAddress, "127.0.0.1");
    EXPECT_TRUE(fs::is_regular_file(Path("Data/shop/settings.xml")));
    EXPECT_NE(ReadFile(Path("Data/shop/portlistener.xml")).find("<Port>" + std::to_string(port)),
              std::string::npos);
    EXPECT_TRUE(Running("shop"));
    // The port may open a little after CreateDomain returns, so the test polls instead of trying
    // once.
    ASSERT_TRUE(WaitFor([&] { return Connects(port); }));
    // Returns 2 for a name that is already taken, ignoring case: "SHOP" collides with "shop".
    // Success is 1 and other refusals are 0.
    EXPECT_EQ(Manager()->CreateDomain("SHOP", listeners), 2);

    // Deletion compares case exactly, so "Shop" matches nothing, returns 0 and leaves "shop" in
    // place for the real deletion below.
    EXPECT_EQ(Manager()->DeleteDomain("Shop"), 0);
    EXPECT_NE(
        SystemLog().find("Failed to delete domain \"Shop\", maybe the domain is not existed."),
        std::string::npos);

    ASSERT_EQ(Manager()->DeleteDomain("shop"), 1);
    EXPECT_NE(SystemLog().find("Delete domain \"shop\" successfully"), std::string::npos);
    EXPECT_FALSE(Manager()->DomainExist("shop"));
    EXPECT_FALSE(HasAnyObject("shop"));
    // No polling here: the port has to be closed by the time DeleteDomain returns.
    EXPECT_FALSE(Connects(port));
    // Nothing the released objects write afterwards may bring the directory back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(Path("Data/shop")));
}

TEST_F(DomainManagerTest, BadNamesAreRefusedWithoutTouchingAnything) {
    Manager()->LoadDomains();
    fs::create_directories(dir_ / "outside");
    WriteFile(Path("outside/keep.txt"), "keep");
    // Taken after LoadDomains and after the outside folder is made, so the files written by the
    // start itself do not count as changes.
    const std::set<std::string> before = Tree();
    struct Row {
        const char* name;
        std::string domain;
    };
    // Seen from Data, "../outside" leads to the folder made above, so a name used unchecked as a
    // path would reach an existing directory.
    const std::vector<Row> rows = {
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"climbs with slash", "../outside"},
        {"slash", "a/b"},
        {"backslash", "..\\outside"},
        {"colon", "a:b"},
        {"control byte", "tab\tname"},
        {"administration", "_ADMINISTRATOR"},
        {"administration in other case", "_Administrator"},
        {"web link store", "_WEBLINK"},
        {"upload link store", "_uploadlink"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<CPortListener> listeners = {Listener(LISTENER_FTP, "*", 0)};
        EXPECT_EQ(Manager()->CreateDomain(row.domain, listeners), 0);
        EXPECT_EQ(Manager()->GetDomainList(), "");
        EXPECT_EQ(Tree(), before);
    }
    // Tree compares paths alone, so the content is checked separately.
    EXPECT_EQ(ReadFile(Path("outside/keep.txt")), "keep");
}

TEST_F(DomainManagerTest, AFailedCreationRemovesOnlyWhatItMade) {
    Manager()->LoadDomains();
    // Port 0 is what makes these creations fail.
    std::vector<CPortListener> bad_port = {Listener(LISTENER_FTP, "*", 0)};
    EXPECT_EQ(Manager()->CreateDomain("fresh", bad_port), 0);
    EXPECT_FALSE(Manager()->DomainExist("fresh"));
    EXPECT_FALSE(HasAnyObject("fresh"));
    EXPECT_FALSE(fs::exists(Path("Data/fresh")));
    // The log folder of the domain lies outside its Data folder and has to be cleared as well.
    EXPECT_FALSE(fs::exists(Path("Log/Domains/fresh")));

    // A directory that was there keeps what it held, and loses what the attempt wrote.
    fs::create_directories(dir_ / "Data" / "kept" / "files");
    WriteFile(Path("Data/kept/keep.txt"), "keep");
    EXPECT_EQ(Manager()->CreateDomain("kept", bad_port), 0);
    EXPECT_EQ(ReadFile(Path("Data/kept/keep.txt")), "keep");
    EXPECT_TRUE(fs::is_directory(Path("Data/kept/files")));
    EXPECT_FALSE(fs::exists(Path("Data/kept/settings.xml")));
    EXPECT_FALSE(fs::exists(Path("Data/kept/portlistener.xml")));

    // A file where the directory would go stays as it is.
    WriteFile(Path("Data/plain"), "a file");
    // With an empty list, no refused listener can be the cause of this failure; the file in the
    // way is.
    std::vector<CPortListener> none;
    EXPECT_EQ(Manager()->CreateDomain("plain", none), 0);
    EXPECT_EQ(ReadFile(Path("Data/plain")), "a file");
    EXPECT_FALSE(Manager()->DomainExist("plain"));
}

TEST_F(DomainManagerTest, CreationWithARefusedListenerUndoesEverything) {
    Manager()->LoadDomains();
    const int port = FreePort();
    struct Row {
        const char* name;
        CPortListener second;
    };
    // The first listener is good in both rows, so the failure comes at the second one and what was
    // done for the first must be taken back. The bad address gets port + 1 so that it does not
    // also clash with the first listener.
    const std::vector<Row> rows = {
        {"bad address", Listener(LISTENER_HTTP, "nowhere", port + 1)},
        {"duplicate", Listener(LISTENER_FTP, "127.0.0.1", port)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<CPortListener> listeners = {Listener(LISTENER_FTP, "127.0.0.1", port),
                                                row.second};
        EXPECT_EQ(Manager()->CreateDomain("undone", listeners), 0);
        EXPECT_FALSE(Manager()->DomainExist("undone"));
        EXPECT_FALSE(fs::exists(Path("Data/undone")));
    }
}

// A folder with a settings file is a domain at the next start, so its listener file must be
// whole before the settings file is written: the objects made along with the settings file find
// every listener in it already.
TEST_F(DomainManagerTest, TheListenerFileIsWholeBeforeTheSettingsFileIsMade) {
    Manager()->LoadDomains();
    const int port = FreePort();
    std::string seen;
    CDomainObjectHooks hooks = g_MakeDomainObjectHooks<LaterObject>();
    // Copied before Create is replaced. The lambda passes the call on through this copy; going
    // through hooks.Create instead would make it call itself without end.
    const CDomainObjectHooks plain = hooks;
    hooks.Create = [&](const CStdStr& name) {
        // Records the state on disk at the moment the object is created, in the order the files
        // are looked at. The text is printed when an expectation below fails.
        seen = fs::exists(Path("Data/shop/settings.xml")) ? "settings first|" : "";
        seen += fs::exists(Path("Data/shop/portlistener.xml"))
                    ? ReadFile(Path("Data/shop/portlistener.xml"))
                    : "no listener file";
        plain.Create(name);
    };
    // Replaces the hooks that SetUp installed for the same slot, and has to happen before
    // CreateDomain.
    Manager()->SetDomainObjectHooks(LaterDomainObject::EventManager, hooks);
    std::vector<CPortListener> listeners = {Listener(LISTENER_FTP, "127.0.0.1", port),
                                            Listener(LISTENER_HTTP, "127.0.0.1", port + 1)};
    ASSERT_EQ(Manager()->CreateDomain("shop", listeners), 1);
    // The closing tag makes the match exact: without it, port 2121 would also be found in 21210.
    EXPECT_NE(seen.find("<Port>" + std::to_string(port) + "</Port>"), std::string::npos) << seen;
    EXPECT_NE(seen.find("<Port>" + std::to_string(port + 1) + "</Port>"), std::string::npos)
        << seen;
    EXPECT_TRUE(fs::is_regular_file(Path("Data/shop/settings.xml")));
}

// What a creation cut off after its listener file leaves: a folder without a settings file. The
// start passes over it, and the domain is made again from the listeners then given; an attempt
// that fails leaves the folder as it found it.
TEST_F(DomainManagerTest, AListenerFileWithoutSettingsIsNoDomainAndGivesWayToANewOne) {
    const int port = FreePort();
    fs::create_directories(dir_ / "Data" / "shop");
    // Lists port and port + 2. The later creation asks for port alone, so port + 2 tells whether
    // the old file was replaced or merged.
    const std::string leftover =
        "<?xml version=\"1.0\" ?>\n<PORT_LISTENER>" + ListenerXml(LISTENER_FTP, "127.0.0.1", port) +
        ListenerXml(LISTENER_SFTP, "127.0.0.1", port + 2) + "</PORT_LISTENER>\n";
    WriteFile(Path("Data/shop/portlistener.xml"), leftover);
    Manager()->LoadDomains();
    EXPECT_EQ(Manager()->GetDomainList(), "");

    std::vector<CPortListener> refused = {Listener(LISTENER_FTP, "127.0.0.1", port),
                                          Listener(LISTENER_HTTP, "nowhere", port + 1)};
    EXPECT_EQ(Manager()->CreateDomain("shop", refused), 0);
    // The failed attempt has to put back the old text unchanged, not merely leave some listener
    // file there.
    EXPECT_EQ(ReadFile(Path("Data/shop/portlistener.xml")), leftover);
    EXPECT_FALSE(fs::exists(Path("Data/shop/settings.xml")));

    std::vector<CPortListener> listeners = {Listener(LISTENER_FTP, "127.0.0.1", port)};
    ASSERT_EQ(Manager()->CreateDomain("shop", listeners), 1);
    const std::string written = ReadFile(Path("Data/shop/portlistener.xml"));
    EXPECT_NE(written.find("<Port>" + std::to_string(port) + "</Port>"), std::string::npos);
    EXPECT_EQ(written.find("<Port>" + std::to_string(port + 2) + "</Port>"), std::string::npos)
        << written;
    ASSERT_TRUE(WaitFor([&] { return Connects(port); }));
}

// A domain loaded without a listener file runs without a port; the start says so.
TEST_F(DomainManagerTest, ADomainWithoutAListenerFileIsLoggedAtTheStart) {
    const int port = FreePort();
    WriteDomain("alpha", "", ListenerXml(LISTENER_FTP, "127.0.0.1", port));
    WriteDomain("beta", "");
    WriteDomain("gamma", "");
    // Only the backup exists for gamma, so it counts as having a listener file once the load has
    // restored it.
    WriteFile(Path("Data/gamma/portlistener.xml.bakfile"),
              "<?xml version=\"1.0\" ?>\n<PORT_LISTENER>" +
                  ListenerXml(LISTENER_FTP, "127.0.0.1", port + 1) + "</PORT_LISTENER>\n");
    Manager()->LoadDomains();
    EXPECT_EQ(Manager()->GetDomainList(), "alpha,beta,gamma");
    // The path must be absolute and free of spaces to match, because the pattern wants a slash
    // followed by non-space characters up to Data.
    const std::regex line(
        "Domain \"beta\" has no listener file /\\S*/Data/beta/portlistener\\.xml; it opens no "
        "port until a listener is added on its page\\.");
    EXPECT_TRUE(std::regex_search(SystemLog(), line)) << SystemLog();
    // The same line has to reach the domain's own log as well as the system log.
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance("beta"));
    ASSERT_TRUE(log.valid());
    EXPECT_TRUE(std::regex_search(log->GetAllLog(), line)) << log->GetAllLog();
    // A file that is there, or that its backup restores, is no finding.
    EXPECT_EQ(SystemLog().find("Domain \"alpha\" has no listener file"), std::string::npos);
    EXPECT_EQ(SystemLog().find("Domain \"gamma\" has no listener file"), std::string::npos);
}

TEST_F(DomainManagerTest, AStoppedDomainKeepsItsListenerFileAtShutDown) {
    // The domain is disabled and never opens the port, so a fixed number does here without asking
    // for a free one.
    const std::string listeners = ListenerXml(LISTENER_FTP, "127.0.0.1", 2121);
    WriteDomain("idle", "<Enable_Domain>0</Enable_Domain>", listeners);
    const std::string before = ReadFile(Path("Data/idle/portlistener.xml"));
    Manager()->LoadDomains();
    CSingletonBase<CDomainManager>::uninstance();
    // Leaves time for a late write by the released objects, which would otherwise come after the
    // comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadFile(Path("Data/idle/portlistener.xml")), before);
}

TEST_F(DomainManagerTest, ShutDownReleasesEveryDomainAndClosesTheirPorts) {
    const int port = FreePort();
    WriteDomain("alpha", "", ListenerXml(LISTENER_FTP, "127.0.0.1", port));
    Manager()->LoadDomains();
    // The port must be seen open first, or finding it closed after the shutdown would prove
    // nothing.
    ASSERT_TRUE(WaitFor([&] { return Connects(port); }));
    CSingletonBase<CDomainManager>::uninstance();
    EXPECT_FALSE(HasAnyObject("alpha"));
    EXPECT_FALSE(Has<domain>("_ADMINISTRATOR"));
    EXPECT_FALSE(Connects(port));
    // The administration's own port has to close along with those of the domains.
    EXPECT_FALSE(Connects(admin_port_));
    // Closing a listener at shutdown must not remove it from the file, or the domain would come
    // back without its port at the next start.
    EXPECT_NE(ReadFile(Path("Data/alpha/portlistener.xml")).find(std::to_string(port)),
              std::string::npos);
}

}  // namespace
