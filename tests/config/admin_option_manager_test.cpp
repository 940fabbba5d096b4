/*
 * Tests the administrator option store against a real settings.xml in an installation directory of
 * its own. store() makes the singleton, which reads the file or creates it; options and block
 * entries set through it are saved at once, and closing it writes the file again. Edits from
 * outside are picked up by a reload timer that RunIo lets fire, and a change of port, TLS or
 * address goes to a restarter callback whose calls the fixture records. A file that does not parse
 * at the start is not written over.
 */
#include "config/admin_option_manager.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/install_dir_fixture.h"
#include "config/system_log.h"
#include "core/xml_file.h"

namespace {

// The body goes in unchecked, so a test can pass an element left open to get a file that does not
// parse.
std::string admin_settings_with(const std::string& body) {
    return "<?xml version=\"1.0\" ?>\n<Administrator Description=\"x\">" + body +
           "</Administrator>\n";
}

struct RestartCall {
    int port;
    bool secure;
    CStdStr address;
};

}  // namespace

class AdminOptionManagerTest : public InstallDirTest {
protected:
    CAdminOptionManager* store() { return CSingletonBase<CAdminOptionManager>::instance(); }
    void Reopen() {
        CSingletonBase<CAdminOptionManager>::uninstance();
        store();
    }
    // Closing the store writes its file, so the new text goes in between.
    void ReopenWith(const std::string& text) {
        CSingletonBase<CAdminOptionManager>::uninstance();
        WriteFile(Settings(), text);
        store();
    }
    std::string Settings() const { return Path("Data/_ADMINISTRATOR/settings.xml"); }
    static CStdStr AdminLogText() { return CSingletonBase<CAdminLog>::instance()->GetAllLog(); }

    // The text must be there: replace() at npos would throw. The assertion ends only this helper,
    // so a failed edit does not stop the test that asked for it.
    void ReplaceInFile(const std::string& from, const std::string& to) {
        std::string text = ReadFile(Settings());
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
        WriteFile(Settings(), text);
        TouchLater(Settings());
    }

    // Records the restarts the reload asks for and answers with `succeed`.
    void InstallRestarter(bool succeed) {
        // The flag is captured by value because the calls come later, from the reload, when this
        // function has returned; the fixture's list is reached through this.
        store()->SetListenerRestarter(
            [this, succeed](int port, bool secure, const CStdStr& address) {
                calls_.push_back({port, secure, address});
                return succeed;
            });
    }

    std::vector<RestartCall> calls_;
};

TEST_F(AdminOptionManagerTest, FirstStartCreatesTheSettingsFile) {
    store();
    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(Settings().c_str()));
    const TiXmlElement* root = document.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "Administrator");
    EXPECT_STREQ(root->Attribute("Description"), "Tulm FTP Server Administrator Options");
    int count = 0;
    for (const TiXmlElement* child = root->FirstChildElement(); child;
         child = child->NextSiblingElement(), ++count) {
        // Checked before the table is indexed, so a file with too many elements ends the test
        // instead of reading past the end of m_Admin_Options.
        ASSERT_LT(count, ADMIN_OPTIONS_NUM);
        EXPECT_STREQ(child->Value(), m_Admin_Options[count].Name);
    }
    // An equal count also shows that no option is left out and that an empty block list adds no
    // element.
    EXPECT_EQ(count, ADMIN_OPTIONS_NUM);
    struct stat info {};
    ASSERT_EQ(::stat(Settings().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), 5466);
    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpSecure), 0);
    EXPECT_EQ(store()->GetOptionStr(AdminOption::SSLName), "tulf_default_ssl");
    EXPECT_EQ(store()->GetOptionStr(AdminOption::ListenerAddress), "");
}

TEST_F(AdminOptionManagerTest, PortIsCheckedOnLoad) {
    struct Row {
        const char* element;
        int expected;
    };
    // Numbers out of range are moved to the nearest port, 0 to 1 and 70000 to 65535, while text or
    // an empty element gives the default 5466.
    const Row rows[] = {{"<HttpPort>0</HttpPort>", 1},
                        {"<HttpPort>70000</HttpPort>", 65535},
                        {"<HttpPort>abc</HttpPort>", 5466},
                        {"<HttpPort></HttpPort>", 5466},
                        {"<HttpPort>8443</HttpPort>", 8443}};
    boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.element);
        ReopenWith(admin_settings_with(row.element));
        EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), row.expected);
    }
}

TEST_F(AdminOptionManagerTest, BlockListRefuseFlag) {
    struct Row {
        const char* name;
        const char* children;
        bool refuse;
    };
    // Leaving the element out means refuse. Once it is present, of the values tried only 1
    // refuses; yes and an empty element both read as allow.
    const Row rows[] = {
        {"absent", "<Ip>1.2.3.4</Ip>", true},
        {"one", "<Ip>1.2.3.4</Ip><Refuse>1</Refuse>", true},
        {"zero", "<Ip>1.2.3.4</Ip><Refuse>0</Refuse>", false},
        {"yes", "<Ip>1.2.3.4</Ip><Refuse>yes</Refuse>", false},
        {"empty", "<Ip>1.2.3.4</Ip><Refuse></Refuse>", false},
    };
    boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReopenWith(
            admin_settings_with(std::string("<Blocked_Ip>") + row.children + "</Blocked_Ip>"));
        // The stale entry must be gone afterwards: GetBlockIpList replaces what the caller's list
        // holds instead of adding to it.
        std::vector<CBlockedIp> list{{"stale", "", true}};
        store()->GetBlockIpList(list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Ip, "1.2.3.4");
        EXPECT_EQ(list[0].Refuse, row.refuse);
    }
}

TEST_F(AdminOptionManagerTest, CommentIsNotStored) {
    ASSERT_TRUE(store()->AddBlockIp({"10.0.0.1", "office", true}));
    // The same address is accepted twice; both entries are kept, as the size of 2 after the reload
    // shows.
    ASSERT_TRUE(store()->AddBlockIp({"10.0.0.1", "office", true}));
    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(Settings().c_str()));
    const TiXmlElement* entry = document.RootElement()->FirstChildElement("Blocked_Ip");
    ASSERT_NE(entry, nullptr);
    const TiXmlElement* child = entry->FirstChildElement();
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->Value(), "Ip");
    EXPECT_STREQ(child->GetText(), "10.0.0.1");
    child = child->NextSiblingElement();
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->Value(), "Refuse");
    EXPECT_STREQ(child->GetText(), "1");
    EXPECT_EQ(child->NextSiblingElement(), nullptr);
    EXPECT_EQ(ReadFile(Settings()).find("office"), std::string::npos);
    // Reading the file again replaces the list, so it stays at two entries instead of growing to
    // four, and the comments given with the entries are gone.
    ASSERT_TRUE(store()->LoadOptXML());
    std::vector<CBlockedIp> list;
    store()->GetBlockIpList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].Comment, "");
}

TEST_F(AdminOptionManagerTest, ReloadOfABrokenFileKeepsTheValuesHeld) {
    // Both values differ from a fresh store's, so a fall back to defaults would show as 0 and an
    // empty list.
    store()->SetOption(AdminOption::HttpSecure, 1);
    store()->AddBlockIp({"203.0.113.9", "", true});
    InstallRestarter(true);
    store()->SetReloadInterval(std::chrono::milliseconds(50));
    const std::string text = ReadFile(Settings());
    // Half the text cuts off the closing root tag, so the file no longer parses.
    WriteFile(Settings(), text.substr(0, text.size() / 2));
    TouchLater(Settings());
    RunIo(std::chrono::milliseconds(300));

    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpSecure), 1);
    std::vector<CBlockedIp> list;
    store()->GetBlockIpList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Ip, "203.0.113.9");
    EXPECT_TRUE(calls_.empty());
    EXPECT_NE(AdminLogText().find("Failed to read the administrator settings file"),
              std::string::npos);
}

TEST_F(AdminOptionManagerTest, DamagedFileAtStartOpensNothingAndIsLeftAlone) {
    // The site on loopback only, with a deny rule, and one element left open.
    const std::string broken =
        "<?xml version=\"1.0\" ?>\n<Administrator>\n<ListenerAddress>127.0.0.1</ListenerAddress>\n"
        "<Blocked_Ip><Ip>10.0.0.1</Ip><Refuse>1</Refuse></Blocked_Ip>\n<HttpPort>5466\n"
        "</Administrator>\n";
    CSingletonBase<CAdminOptionManager>::uninstance();
    boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
    WriteFile(Settings(), broken);
    // The start reads the file once: the listener's set-up does not read it (and log it) again.
    int reads = 0;
    // The hook holds a reference to a local counter and has to be taken out again before the test
    // ends.
    g_SetXmlRecoveryLog(
        [&reads](const CStdStr& line) { reads += line.Find("does not parse") >= 0 ? 1 : 0; });
    EXPECT_FALSE(store()->EnsureLoaded());
    EXPECT_FALSE(store()->EnsureLoaded());
    g_SetXmlRecoveryLog(nullptr);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(store()->SettingsPath().Find("//"), -1) << store()->SettingsPath();
    // No defaults: no port, and every interface is not what the file asked for.
    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), 0);
    // A change is refused while nothing is loaded, as saving it would write over the damaged text.
    EXPECT_FALSE(store()->SetOption(AdminOption::HttpSecure, 1));
    EXPECT_NE(std::string(CSingletonBase<CSystemLog>::instance()->GetAllLog())
                  .find("The administration site is not started: "),
              std::string::npos);
    // The open HttpPort element is found out at the closing root tag, which starts the sixth line
    // of the text.
    EXPECT_NE(std::string(store()->LoadError()).find("(line 6, column 1: "), std::string::npos)
        << store()->LoadError();
    // Closing normally writes the file; after a failed load it must leave the text as it was.
    CSingletonBase<CAdminOptionManager>::uninstance();
    EXPECT_EQ(ReadFile(Settings()), broken);
}

TEST_F(AdminOptionManagerTest, ADamagedFileIsReadAgainOnceMended) {
    CSingletonBase<CAdminOptionManager>::uninstance();
    boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
    WriteFile(Settings(), admin_settings_with("<HttpPort>6010\n"));
    EXPECT_FALSE(store()->EnsureLoaded());
    WriteFile(Settings(), admin_settings_with("<HttpPort>6010</HttpPort>"));
    TouchLater(Settings());
    // The same store tries again because the file has changed since the failed load; with the file
    // unchanged, the second call in the test above did not read it.
    EXPECT_TRUE(store()->EnsureLoaded());
    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), 6010);
}

// An owner whose service still runs closes the logs before the option stores; the stores' last
// writes, refused here as their files do not read, then make no log anew: a log made then would
// run its writer's timer with nobody left to stop it.
TEST_F(AdminOptionManagerTest, StoresClosingAfterTheLogsMakeNoLogAnew) {
    CSingletonBase<CAdminOptionManager>::uninstance();
    boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
    const std::string damaged = "<?xml version=\"1.0\" ?>\n<Administrator>\n<HttpPort>5466\n";
    WriteFile(Settings(), damaged);
    WriteFile(Path("Data/settings.xml"), damaged);
    EXPECT_FALSE(store()->EnsureLoaded());
    CSingletonBase<CGlobalOptionManager>::instance();

    CSingletonBase<CAdminLog>::uninstance();
    CSingletonBase<CSystemLog>::uninstance();
    CSingletonBase<CAdminOptionManager>::uninstance();
    CSingletonBase<CGlobalOptionManager>::uninstance();
    // exists() is asked because instance() would itself make the log.
    EXPECT_FALSE(CSingletonBase<CAdminLog>::exists());
    EXPECT_FALSE(CSingletonBase<CSystemLog>::exists());
    EXPECT_EQ(ReadFile(Settings()), damaged);
}

TEST_F(AdminOptionManagerTest, OutsideEditMovesTheListener) {
    store();
    InstallRestarter(true);
    store()->SetReloadInterval(std::chrono::milliseconds(50));
    ReplaceInFile("<HttpPort>5466</HttpPort>", "<HttpPort>6000</HttpPort>");
    RunIo(std::chrono::milliseconds(400));
    EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), 6000);
    // The file is read at every check until the store writes it, but the listener moves once.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].port, 6000);
    EXPECT_FALSE(calls_[0].secure);
    EXPECT_EQ(calls_[0].address, "");
}

TEST_F(AdminOptionManagerTest, AListenerThatCannotMoveKeepsTheOptionsItRunsWith) {
    struct Edit {
        const char* from;
        const char* to;
    };
    struct Row {
        const char* name;
        std::vector<Edit> edits;
    };
    const Row rows[] = {
        {"another port and address",
         {{"<HttpPort>5466</HttpPort>", "<HttpPort>6001</HttpPort>"},
          {"<ListenerAddress></ListenerAddress>", "<ListenerAddress>127.0.0.1</ListenerAddress>"}}},
        {"TLS switched on", {{"<HttpSecure>0</HttpSecure>", "<HttpSecure>1</HttpSecure>"}}},
        {"another address only",
         {{"<ListenerAddress></ListenerAddress>", "<ListenerAddress>127.0.0.1</ListenerAddress>"}}},
    };
    store();
    InstallRestarter(false);
    store()->SetReloadInterval(std::chrono::milliseconds(50));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        calls_.clear();
        for (const Edit& edit : row.edits) {
            // The service does not run between the edits of a row, so the reload sees them
            // together and asks for one move.
            ReplaceInFile(edit.from, edit.to);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Short slices end the wait soon after the first call is recorded; the deadline only keeps
        // a restart that does not come from hanging the test.
        while (calls_.empty() && std::chrono::steady_clock::now() < deadline) {
            RunIo(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpPort), 5466);
        EXPECT_EQ(store()->GetOptionVal(AdminOption::HttpSecure), 0);
        EXPECT_EQ(store()->GetOptionStr(AdminOption::ListenerAddress), "");
        // The refused values are taken out of the file as well. The next check would otherwise ask
        // for the same move again, and a later row would not find the text it replaces.
        const std::string text = ReadFile(Settings());
        EXPECT_NE(text.find("<HttpPort>5466</HttpPort>"), std::string::npos);
        EXPECT_NE(text.find("<HttpSecure>0</HttpSecure>"), std::string::npos);
        EXPECT_NE(text.find("<ListenerAddress></ListenerAddress>"), std::string::npos);
    }
}

TEST_F(AdminOptionManagerTest, FailedSaveIsReported) {
    store();
    boost::filesystem::remove(Settings());
    // A directory under the file's name makes each save fail, whatever rights the test runs with.
    boost::filesystem::create_directory(Settings());
    EXPECT_FALSE(store()->SetOption(AdminOption::HttpPort, 6002));
    EXPECT_FALSE(store()->AddBlockIp({"1.1.1.1", "", true}));
    // Even an empty list is saved, so its failure is reported too.
    EXPECT_FALSE(store()->UpdateBlockIpList({}));
    EXPECT_NE(AdminLogText().find("Failed to store administrator options"), std::string::npos);
    // Frees the path for the write the store makes when it is closed.
    boost::filesystem::remove(Settings());
}
