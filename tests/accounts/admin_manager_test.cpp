#include "accounts/admin_manager.h"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/md5_sum.h"
#include "core/sha256.h"
#include "support/installation_dir.h"

namespace {

// An administrator manager whose clock the test moves.
class SteppedAdminManager : public CAdminManager {
public:
    time_t now = 100000;

protected:
    time_t CurrentSeconds() override { return now; }
};

class AdminManagerTest : public InstallationDirTest {
protected:
    void TearDown() override {
        CSingletonBase<CAdminManager>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        g_io_service().restart();
        g_io_service().poll();
        InstallationDirTest::TearDown();
    }

    static const char* AdminFile() { return "Data/_ADMINISTRATOR/admins.xml"; }

    static std::string AdminLogText() { return CSingletonBase<CAdminLog>::instance()->GetAllLog(); }

    static CAdmin MakeAdmin(const CStdStr& name, const CStdStr& password) {
        CAdmin admin;
        admin.Admin_Name = name;
        admin.Password = make_sha256(password);
        return admin;
    }

    // A sign-in as the login page makes one: the password checked, then the sign-in recorded.
    static bool SignIn(CAdminManager& manager, const CStdStr& name, const CStdStr& password,
                       const CStdStr& address) {
        if (!manager.CheckAdmin(name, password)) {
            return false;
        }
        manager.UpdateAdminLogin(name, address);
        return true;
    }

    static std::vector<CStdStr> Names(CAdminManager& manager) {
        std::vector<CAdmin> admins;
        manager.GetAdminList(admins);
        std::vector<CStdStr> names;
        for (const CAdmin& admin : admins) {
            names.push_back(admin.Admin_Name);
        }
        return names;
    }
};

TEST_F(AdminManagerTest, AdministratorsRoundTripThroughTheFile) {
    CAdmin full = MakeAdmin("root", "secret");
    full.Type = 7;
    full.Readonly = true;
    full.IsDomainAdmin = true;
    full.DomainList = "alpha,beta";
    full.MyDirectory = "/srv/root dir";
    full.Blocked_Ip = {{"10.0.0.*", "", false}, {"*", "", true}};
    CAdmin plain = MakeAdmin("helper", "other");
    {
        SteppedAdminManager manager;
        EXPECT_TRUE(manager.AddAdmin(full));
        EXPECT_TRUE(manager.AddAdmin(plain));
        manager.UpdateAdminLogin("root", "10.0.0.5");
    }

    SteppedAdminManager reloaded;
    std::vector<CAdmin> admins;
    reloaded.GetAdminList(admins);
    ASSERT_EQ(admins.size(), 2u);
    const CAdmin& root = admins[0];
    EXPECT_EQ(root.Admin_Name, "root");
    EXPECT_EQ(root.Password, full.Password);
    EXPECT_EQ(root.Type, 7);
    EXPECT_TRUE(root.Readonly);
    EXPECT_TRUE(root.IsDomainAdmin);
    EXPECT_EQ(root.DomainList, "alpha,beta");
    EXPECT_EQ(root.MyDirectory, "/srv/root dir");
    ASSERT_EQ(root.Blocked_Ip.size(), 2u);
    EXPECT_EQ(root.Blocked_Ip[0].Ip, "10.0.0.*");
    EXPECT_FALSE(root.Blocked_Ip[0].Refuse);
    EXPECT_EQ(root.Blocked_Ip[1].Ip, "*");
    EXPECT_TRUE(root.Blocked_Ip[1].Refuse);
    // Login facts live in memory only.
    EXPECT_TRUE(root.LastLoginIp.empty());
    EXPECT_TRUE(root.LastLoginTime.empty());
    EXPECT_EQ(admins[1].Admin_Name, "helper");
    EXPECT_FALSE(admins[1].Readonly);
    EXPECT_TRUE(admins[1].Blocked_Ip.empty());

    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(Path(AdminFile()).string()));
    const TiXmlDeclaration* declaration = doc.FirstChild()->ToDeclaration();
    ASSERT_NE(declaration, nullptr);
    EXPECT_STREQ(declaration->Version(), "1.0");
    EXPECT_STREQ(declaration->Encoding(), "");
    const TiXmlElement* rootElement = doc.RootElement();
    EXPECT_STREQ(rootElement->Value(), "ADMIN_ACCOUNTS");
    EXPECT_STREQ(rootElement->Attribute("Description"), "Tulm FTP Server Admin Accounts");
    std::vector<std::string> children;
    for (const TiXmlElement* child = rootElement->FirstChildElement("ADMIN")->FirstChildElement();
         child; child = child->NextSiblingElement()) {
        children.push_back(child->Value());
    }
    EXPECT_EQ(children, (std::vector<std::string>{"Admin_Name", "Password", "Type", "Readonly",
                                                  "IsDomainAdmin", "DomainList", "MyDirectory",
                                                  "Blocked_Ip", "Blocked_Ip"}));
}

TEST_F(AdminManagerTest, LoadMergesDuplicatesAndRewritesTheFile) {
    WriteFile(AdminFile(),
              "<?xml version=\"1.0\" ?>\n<ADMIN_ACCOUNTS>"
              "<ADMIN><Admin_Name>a</Admin_Name><Password>first</Password></ADMIN>"
              "<ADMIN><Password>nameless</Password></ADMIN>"
              "<ADMIN><Readonly>yes</Readonly><Type>x</Type><Admin_Name>b</Admin_Name>"
              "<Blocked_Ip><Ip>1.2.3.4</Ip></Blocked_Ip></ADMIN>"
              "<ADMIN><Admin_Name>a</Admin_Name><Password>second</Password></ADMIN>"
              "</ADMIN_ACCOUNTS>");
    SteppedAdminManager manager;
    EXPECT_EQ(Names(manager), (std::vector<CStdStr>{"a", "b"}));
    CAdmin a;
    ASSERT_TRUE(manager.GetAdmin("a", a));
    EXPECT_EQ(a.Password, "second");
    CAdmin b;
    ASSERT_TRUE(manager.GetAdmin("b", b));
    EXPECT_FALSE(b.Readonly);  // only "1" and "0" are switch texts
    EXPECT_EQ(b.Type, 0);
    ASSERT_EQ(b.Blocked_Ip.size(), 1u);
    EXPECT_TRUE(b.Blocked_Ip[0].Refuse);  // a missing Refuse keeps the rule's default
    EXPECT_FALSE(manager.GetAdmin("A", a));

    const std::string text = ReadFile(AdminFile());
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find("nameless"), std::string::npos);
    EXPECT_NE(text.find("Tulm FTP Server Admin Accounts"), std::string::npos);
}

TEST_F(AdminManagerTest, CloseWritesTheListButNeverWipesAnUnreadableFile) {
    CAdmin admin = MakeAdmin("root", "pw");
    CSingletonBase<CAdminManager>::instance()->AddAdmin(admin);
    boost::filesystem::remove(Path(AdminFile()));
    CSingletonBase<CAdminManager>::uninstance();
    EXPECT_NE(ReadFile(AdminFile()).find("<Admin_Name>root</Admin_Name>"), std::string::npos);

    const std::string damaged = "<ADMIN_ACCOUNTS><ADMIN><Admin_Name>root</Admin_N";
    WriteFile(AdminFile(), damaged);
    CSingletonBase<CAdminManager>::instance();
    CSingletonBase<CAdminManager>::uninstance();
    EXPECT_EQ(ReadFile(AdminFile()), damaged);
}

TEST_F(AdminManagerTest, PasswordDigestsAreCheckedByTheirLength) {
    struct Row {
        const char* name;
        CStdStr stored;
        const char* password;
        bool accepted;
    };
    const CStdStr md5 = MD5Sum(CStdStr("pw")).GetHash();
    const CStdStr sha = make_sha256("pw");
    CStdStr upper_sha = sha;
    upper_sha.MakeUpper();
    const Row rows[] = {
        {"md5 digest", md5, "pw", true},
        {"sha-256 digest", sha, "pw", true},
        {"upper-case digest", upper_sha, "pw", true},
        {"wrong password", sha, "pW", false},
        {"md5 of the password stored as sha-256 length", md5 + md5, "pw", false},
        {"empty digest", "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SteppedAdminManager manager;
        CAdmin admin;
        admin.Admin_Name = "root";
        admin.Password = row.stored;
        manager.AddAdmin(admin);
        EXPECT_EQ(manager.CheckAdmin("root", row.password), row.accepted);
    }
    SteppedAdminManager manager;
    EXPECT_FALSE(manager.CheckAdmin("nobody", "pw"));
}

TEST_F(AdminManagerTest, GoodLoginIsRecordedAndKeptAcrossReplacement) {
    SteppedAdminManager manager;
    CAdmin admin = MakeAdmin("root", "pw");
    manager.AddAdmin(admin);
    ASSERT_TRUE(SignIn(manager, "root", "pw", "198.51.100.7"));
    CAdmin stored;
    manager.GetAdmin("root", stored);
    EXPECT_EQ(stored.LastLoginIp, "198.51.100.7");
    EXPECT_TRUE(std::regex_match(std::string(stored.LastLoginTime),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << stored.LastLoginTime;

    CAdmin replacement = MakeAdmin("root", "new");
    replacement.Readonly = true;
    EXPECT_TRUE(manager.AddAdmin(replacement));
    EXPECT_EQ(replacement.LastLoginIp, "198.51.100.7");
    manager.GetAdmin("root", stored);
    EXPECT_TRUE(stored.Readonly);
    EXPECT_EQ(stored.LastLoginIp, "198.51.100.7");
    EXPECT_EQ(stored.LastLoginTime, replacement.LastLoginTime);
    EXPECT_EQ(Names(manager).size(), 1u);

    EXPECT_TRUE(manager.DeleteAdmin("root"));
    EXPECT_TRUE(Names(manager).empty());
    EXPECT_EQ(ReadFile(AdminFile()).find("root"), std::string::npos);
}

TEST_F(AdminManagerTest, FailedSaveIsReportedAndLogged) {
    // A directory where the file belongs makes every write fail.
    boost::filesystem::create_directories(Path(AdminFile()));
    SteppedAdminManager manager;
    CAdmin admin = MakeAdmin("root", "pw");
    EXPECT_FALSE(manager.AddAdmin(admin));
    // An administrator the file lacks does not sign in until the next start either.
    CAdmin kept;
    EXPECT_FALSE(manager.GetAdmin("root", kept));
    EXPECT_FALSE(manager.DeleteAdmin("root"));
    EXPECT_FALSE(manager.StoreAdmin({admin}));
    const std::string log = AdminLogText();
    EXPECT_NE(log.find("[02] "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to store administrator configure."), std::string::npos) << log;
}

TEST_F(AdminManagerTest, FourthFailureBlocksTheAddressForAMinute) {
    struct Step {
        const char* name;
        time_t advance;
        bool fail;  // false only looks
        bool blocked;
        int seconds_left;
    };
    // Failures below the fourth never expire; after a block, a failure more than 60 s after the
    // last one starts the count again at 0.
    const Step steps[] = {
        {"first failure", 0, true, false, 0},
        {"second, much later", 1000, true, false, 0},
        {"third, later still", 5000, true, false, 0},
        {"fourth blocks", 3000, true, true, 60},
        {"still blocked 59 s on", 59, false, true, 1},
        {"fifth 30 s after the fourth", -29, true, true, 60},
        {"blocked 59 s after the fifth", 59, false, true, 1},
        {"admitted 60 s after the fifth", 1, false, false, 0},
        {"failure 61 s after the last restarts at 0", 1, true, false, 0},
        {"one more", 1, true, false, 0},
        {"two more", 1, true, false, 0},
        {"three more", 1, true, false, 0},
        {"fourth after the restart blocks", 1, true, true, 60},
    };
    SteppedAdminManager manager;
    const CStdStr address = "203.0.113.9";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        manager.now += step.advance;
        if (step.fail) {
            manager.AddFailedIp(address);
        }
        EXPECT_EQ(manager.IsAdminIpBlocked(address), step.blocked ? 1 : 0);
        EXPECT_EQ(manager.BlockedSecondsLeft(address), step.seconds_left);
        EXPECT_EQ(manager.IsAdminIpBlocked("203.0.113.10"), 0);
        EXPECT_EQ(manager.BlockedSecondsLeft("203.0.113.10"), 0);
    }
}

TEST_F(AdminManagerTest, GoodLoginResetsTheCount) {
    SteppedAdminManager manager;
    manager.RemoveFailedIp("192.0.2.50");
    for (int i = 0; i < 3; ++i) {
        manager.AddFailedIp("192.0.2.50");
    }
    manager.RemoveFailedIp("192.0.2.50");
    manager.AddFailedIp("192.0.2.50");
    EXPECT_EQ(manager.IsAdminIpBlocked("192.0.2.50"), 0);
    for (int i = 0; i < 3; ++i) {
        manager.AddFailedIp("192.0.2.50");
    }
    EXPECT_EQ(manager.IsAdminIpBlocked("192.0.2.50"), 1);
}

// One administrator's good logins must not hide guesses at another from the same address.
TEST_F(AdminManagerTest, GoodLoginTakesBackOnlyItsOwnFailures) {
    SteppedAdminManager manager;
    const CStdStr address = "192.0.2.60";
    manager.AddFailedIp(address, "viewer");
    for (int i = 0; i < 3; ++i) {
        manager.AddFailedIp(address, "root");
        manager.RemoveFailedIp(address, "viewer");
    }
    EXPECT_EQ(manager.IsAdminIpBlocked(address), 0);
    manager.AddFailedIp(address, "root");
    EXPECT_EQ(manager.IsAdminIpBlocked(address), 1);
    EXPECT_NE(AdminLogText().find("Address 192.0.2.60 is blocked from administrator sign-in"),
              std::string::npos);

    // root's own good login takes back root's failures.
    manager.now += 61;
    manager.AddFailedIp(address, "viewer");
    for (int i = 0; i < 3; ++i) {
        manager.AddFailedIp(address, "root");
    }
    manager.RemoveFailedIp(address, "root");
    for (int i = 0; i < 3; ++i) {
        manager.AddFailedIp(address, "viewer");
    }
    EXPECT_EQ(manager.IsAdminIpBlocked(address), 0);
    manager.AddFailedIp(address, "viewer");
    EXPECT_EQ(manager.IsAdminIpBlocked(address), 1);
}

TEST_F(AdminManagerTest, IdleCounterIsTakenOverWithinItsBucket) {
    // Three addresses that share a bucket.
    const int bucket = g_GetHashCode("10.1.0.1", CAdminManager::kHackBuckets);
    std::vector<CStdStr> addresses{"10.1.0.1"};
    for (int i = 2; addresses.size() < 3; ++i) {
        CStdStr candidate;
        candidate.Format("10.1.%d.%d", i / 250, i % 250);
        if (g_GetHashCode(candidate.c_str(), CAdminManager::kHackBuckets) == bucket) {
            addresses.push_back(candidate);
        }
    }
    const CStdStr& first = addresses[0];
    const CStdStr& second = addresses[1];
    const CStdStr& third = addresses[2];

    SteppedAdminManager manager;
    for (int i = 0; i < 4; ++i) {
        manager.AddFailedIp(first);
    }
    manager.AddFailedIp(second);
    EXPECT_EQ(manager.IsAdminIpBlocked(first), 1);
    EXPECT_EQ(manager.IsAdminIpBlocked(second), 0);

    // The head of the chain has been idle longest; the newcomer takes it over at count 0.
    manager.now += 61;
    for (int i = 0; i < 4; ++i) {
        manager.AddFailedIp(third);
    }
    EXPECT_EQ(manager.IsAdminIpBlocked(third), 0);
    manager.AddFailedIp(third);
    EXPECT_EQ(manager.IsAdminIpBlocked(third), 1);
    manager.now -= 61;  // first's old failures are gone with its node
    EXPECT_EQ(manager.IsAdminIpBlocked(first), 0);
}

TEST_F(AdminManagerTest, AddressRulesFirstMatchDecides) {
    struct Row {
        const char* name;
        std::vector<CBlockedIp> rules;
        const char* address;
        bool admitted;
    };
    const Row rows[] = {
        {"no rules", {}, "192.0.2.1", true},
        {"only allow rules, no match", {{"10.0.0.*", "", false}}, "192.0.2.1", false},
        {"only allow rules, match", {{"10.0.0.*", "", false}}, "10.0.0.3", true},
        {"only refuse rules, no match", {{"10.0.0.*", "", true}}, "192.0.2.1", true},
        {"refuse before allow",
         {{"10.0.0.3", "", true}, {"10.0.0.*", "", false}},
         "10.0.0.3",
         false},
        {"allow before refuse", {{"10.0.0.3", "", false}, {"*", "", true}}, "10.0.0.3", true},
        {"address lower-cased", {{"fe80::1", "", true}}, "FE80::1", false},
    };
    SteppedAdminManager manager;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CAdmin admin = MakeAdmin("root", "pw");
        admin.Blocked_Ip = row.rules;
        manager.AddAdmin(admin);
        EXPECT_EQ(manager.CheckIpSuccess("root", row.address), row.admitted ? 1 : 0);
        CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList(row.rules);
        EXPECT_EQ(manager.CheckAdminIPMasked(row.address), row.admitted ? 0 : 1);
    }
    EXPECT_EQ(manager.CheckIpSuccess("nobody", "192.0.2.1"), 1);
}

}  // namespace

TEST_F(AdminManagerTest, IPv6AddressesOfOneSlash64ShareTheirCount) {
    SteppedAdminManager manager;
    manager.AddFailedIp("2001:db8:7:7::1", "root");
    manager.AddFailedIp("2001:db8:7:7::2", "root");
    manager.AddFailedIp("2001:db8:7:7:1::3", "root");
    EXPECT_EQ(manager.IsAdminIpBlocked("2001:db8:7:7::4"), 0);
    manager.AddFailedIp("2001:db8:7:7::5", "root");
    EXPECT_EQ(manager.IsAdminIpBlocked("2001:db8:7:7::6"), 1);
    EXPECT_EQ(manager.IsAdminIpBlocked("2001:db8:7:8::6"), 0);
}

// Guesses from many addresses, each below its own block, stop being checked once the server has
// seen enough of them in a minute; the host itself and addresses that signed in before still
// get through, so the guessing cannot lock the owner out.
TEST_F(AdminManagerTest, ServerWideFailuresPauseOnlyStrangers) {
    SteppedAdminManager manager;
    CAdmin owner = MakeAdmin("owner", "right");
    ASSERT_TRUE(manager.AddAdmin(owner));
    ASSERT_TRUE(SignIn(manager, "owner", "right", "198.51.100.7"));

    for (int i = 0; i < CAdminManager::kServerFailuresPerMinute - 1; ++i) {
        CStdStr address;
        address.Format("203.0.113.%d", i + 1);
        manager.AddFailedIp(address, "owner");
        manager.now += 1;
    }
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.1"));
    manager.AddFailedIp("192.0.2.200", "owner");

    const struct {
        const char* name;
        const char* address;
        bool paused;
    } rows[] = {
        {"stranger", "192.0.2.1", true},
        {"stranger over IPv6", "2001:db8::1", true},
        {"the host itself", "127.0.0.1", false},
        {"the host over IPv6", "::1", false},
        {"address of a good sign-in", "198.51.100.7", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(manager.IsSignInPaused(row.address), row.paused);
    }
    EXPECT_NE(AdminLogText().find("Administrator sign-in from new addresses is paused"),
              std::string::npos);

    // The bound is per minute: once the oldest failures age out, strangers are checked again.
    manager.now += 60 - (CAdminManager::kServerFailuresPerMinute - 1) + 1;
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.1"));
}

namespace {

// The pause of the test above, from 30 strangers' failures at once.
void PauseSignIns(SteppedAdminManager& manager) {
    for (int i = 0; i < CAdminManager::kServerFailuresPerMinute; ++i) {
        CStdStr address;
        address.Format("203.0.113.%d", i + 1);
        manager.AddFailedIp(address, "owner");
    }
}

// The addresses of good sign-ins are known again after a restart, from a small file that keeps
// only the latest of them.
TEST_F(AdminManagerTest, AddressesOfGoodSignInsAreKnownAfterARestart) {
    const size_t share = CAdminManager::kKnownAddressesPerAdmin;
    {
        SteppedAdminManager manager;
        CAdmin owner = MakeAdmin("owner", "right");
        ASSERT_TRUE(manager.AddAdmin(owner));
        for (size_t i = 0; i < share + 2; ++i) {
            CStdStr address;
            address.Format("10.0.0.%d", static_cast<int>(i));
            ASSERT_TRUE(SignIn(manager, "owner", "right", address));
        }
        ASSERT_TRUE(SignIn(manager, "owner", "right", "2001:db8:5:6::1"));
    }
    // Not the last login of any administrator: only the file can know them.
    SteppedAdminManager restarted;
    PauseSignIns(restarted);
    CStdStr recent;
    recent.Format("10.0.0.%d", static_cast<int>(share + 1));
    const struct {
        const char* name;
        CStdStr address;
        bool paused;
    } rows[] = {
        {"a recent good sign-in", recent, false},
        {"another address of a known /64", "2001:db8:5:6::99", false},
        {"the oldest, beyond the bound", "10.0.0.0", true},
        {"the second oldest, beyond the bound", "10.0.0.1", true},
        {"the third oldest, beyond the bound", "10.0.0.2", true},
        {"a stranger", "192.0.2.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restarted.IsSignInPaused(row.address), row.paused);
    }
    std::ifstream file(CAdminManager::KnownAddressFilePath().c_str());
    std::string line;
    size_t lines = 0;
    while (std::getline(file, line)) {
        ++lines;
    }
    EXPECT_EQ(lines, share);
}

// Each administrator keeps a share of recent addresses of its own: one account signing in from
// many places cannot push another's out, and the whole stays bounded by the shares. A deleted
// administrator's share goes; keys of a file from before the shares stay known.
TEST_F(AdminManagerTest, OneAdministratorCannotPushOutAnothersAddresses) {
    const size_t share = CAdminManager::kKnownAddressesPerAdmin;
    WriteFile("Data/_ADMINISTRATOR/signin_addresses.txt", "198.51.100.1\n198.51.100.2\n");
    {
        SteppedAdminManager manager;
        for (const char* name : {"owner", "ro", "gone", "odd%\nname"}) {
            CAdmin admin = MakeAdmin(name, "right");
            ASSERT_TRUE(manager.AddAdmin(admin));
        }
        // The owner's earlier address is known only from the file: its last sign-in is later.
        ASSERT_TRUE(SignIn(manager, "owner", "right", "192.0.2.10"));
        ASSERT_TRUE(SignIn(manager, "owner", "right", "192.0.2.11"));
        ASSERT_TRUE(SignIn(manager, "gone", "right", "192.0.2.20"));
        ASSERT_TRUE(SignIn(manager, "gone", "right", "192.0.2.21"));
        ASSERT_TRUE(SignIn(manager, "odd%\nname", "right", "192.0.2.30"));
        ASSERT_TRUE(SignIn(manager, "odd%\nname", "right", "192.0.2.31"));
        for (int i = 0; i < 70; ++i) {
            CStdStr address;
            address.Format("10.1.0.%d", i);
            ASSERT_TRUE(SignIn(manager, "ro", "right", address));
        }
        ASSERT_TRUE(manager.DeleteAdmin("gone"));
    }
    SteppedAdminManager restarted;
    PauseSignIns(restarted);
    CStdStr ro_recent;
    ro_recent.Format("10.1.0.%d", static_cast<int>(70 - share));
    CStdStr ro_old;
    ro_old.Format("10.1.0.%d", static_cast<int>(69 - share));
    const struct {
        const char* name;
        CStdStr address;
        bool paused;
    } rows[] = {
        {"the owner's earlier address", "192.0.2.10", false},
        {"the owner's last address", "192.0.2.11", false},
        {"an address from a file without shares", "198.51.100.1", false},
        {"an administrator whose name needs escaping", "192.0.2.30", false},
        {"the oldest address of ro's share", ro_recent, false},
        {"ro's address beyond its share", ro_old, true},
        {"an earlier address of a deleted administrator", "192.0.2.20", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restarted.IsSignInPaused(row.address), row.paused);
    }
}

// While strangers are paused, a stranger's sign-in is checked at its turn instead of refused;
// the turns of all strangers together come at the pause's own pace, and beyond the longest wait
// there is none.
TEST_F(AdminManagerTest, AStrangerWaitsForATurnWhileSignInsArePaused) {
    SteppedAdminManager manager;
    CAdmin owner = MakeAdmin("owner", "right");
    ASSERT_TRUE(manager.AddAdmin(owner));
    ASSERT_TRUE(SignIn(manager, "owner", "right", "198.51.100.7"));
    EXPECT_EQ(manager.ReserveSignInTurn("192.0.2.1"), -1) << "no pause, no turn";
    PauseSignIns(manager);
    EXPECT_EQ(manager.ReserveSignInTurn("198.51.100.7"), -1) << "a known address needs none";

    std::vector<int> waits;
    for (int i = 0; i <= CAdminManager::kStrangerLongestWait / 2; ++i) {
        CStdStr address;
        address.Format("192.0.2.%d", i + 1);
        waits.push_back(manager.ReserveSignInTurn(address));
    }
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i], static_cast<int>(i) * CAdminManager::kStrangerTurnSeconds);
    }
    EXPECT_EQ(manager.ReserveSignInTurn("192.0.2.3"), -1)
        << "every turn within the longest wait is taken, one of them by the address";

    // The first stranger's turn is now, for one check; the second's comes later.
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.1"));
    EXPECT_TRUE(manager.IsSignInPaused("192.0.2.1"));
    EXPECT_TRUE(manager.IsSignInPaused("192.0.2.2"));
    manager.now += CAdminManager::kStrangerTurnSeconds;
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.2"));
    EXPECT_TRUE(manager.IsSignInPaused("192.0.2.99")) << "no turn taken";
}

// Strangers of one address block that take every turn leave a stranger of another block the
// soonest turn of theirs still to come; of equal blocks the one that took a turn first gives it.
TEST_F(AdminManagerTest, StrangersOfOneBlockCannotTakeEveryTurn) {
    SteppedAdminManager manager;
    PauseSignIns(manager);
    for (int i = 0; i <= CAdminManager::kStrangerLongestWait / 2; ++i) {
        CStdStr address;
        address.Format("198.18.0.%d", i + 1);
        ASSERT_GE(manager.ReserveSignInTurn(address), 0);
    }
    // The first turn is now; the one after it is the soonest still to come.
    EXPECT_EQ(manager.ReserveSignInTurn("192.0.2.1"), CAdminManager::kStrangerTurnSeconds);
    manager.now += CAdminManager::kStrangerTurnSeconds;
    EXPECT_TRUE(manager.IsSignInPaused("198.18.0.2")) << "its turn went to the newcomer";
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.1"));
}

// Strangers from blocks of their own that signed in wrongly lately hold every turn and keep
// coming: they take one another's turns, never the turn of a newcomer that did not, so the
// owner's sign-in from a new address gets its check.
TEST_F(AdminManagerTest, StrangersWhoGuessedWronglyTakeNoTurnOfANewcomerWhoDidNot) {
    SteppedAdminManager manager;
    PauseSignIns(manager);
    const auto stranger = [&manager](int n) {
        CStdStr address;
        address.Format("198.18.%d.1", n);
        manager.AddFailedIp(address, "owner");
        return manager.ReserveSignInTurn(address);
    };
    for (int n = 1; n <= CAdminManager::kStrangerLongestWait / 2 + 1; ++n) {
        ASSERT_GE(stranger(n), 0);
    }
    const int wait = manager.ReserveSignInTurn("192.0.2.77");
    ASSERT_GE(wait, 0) << "a newcomer takes a turn of theirs";
    for (int n = 20; n < 60; ++n) {
        stranger(n);
    }
    manager.now += wait;
    EXPECT_FALSE(manager.IsSignInPaused("192.0.2.77"));
}

// Sign-ins that went away before their turn leave the turns to come to those that follow: each
// of the next strangers gets a turn of its own instead of taking the one before it.
TEST_F(AdminManagerTest, TurnsWhoseMomentPassedHoldNoneOfTheTurnsToCome) {
    SteppedAdminManager manager;
    PauseSignIns(manager);
    const int turns = CAdminManager::kStrangerLongestWait / CAdminManager::kStrangerTurnSeconds + 1;
    for (int n = 1; n <= turns; ++n) {
        CStdStr address;
        address.Format("198.18.%d.1", n);
        ASSERT_GE(manager.ReserveSignInTurn(address), 0);
    }
    // The last of them has passed.
    manager.now += CAdminManager::kStrangerLongestWait + CAdminManager::kStrangerTurnSeconds;
    std::vector<int> waits;
    for (int n = 1; n <= turns; ++n) {
        CStdStr address;
        address.Format("192.0.%d.1", n);
        waits.push_back(manager.ReserveSignInTurn(address));
    }
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i], static_cast<int>(i) * CAdminManager::kStrangerTurnSeconds);
    }
    manager.now += waits[0];
    EXPECT_FALSE(manager.IsSignInPaused("192.0.1.1")) << "its turn is still its own";
}

// The right password alone is no sign-in: the administrator's address rules may still refuse
// it, so neither the last login nor the known addresses change until the sign-in is let in.
TEST_F(AdminManagerTest, ARightPasswordIsRecordedOnlyOnceTheSignInIsLetIn) {
    SteppedAdminManager manager;
    CAdmin admin = MakeAdmin("locked", "pw");
    CBlockedIp rule;
    rule.Ip = "198.51.100.1";
    rule.Refuse = false;
    admin.Blocked_Ip.push_back(rule);
    ASSERT_TRUE(manager.AddAdmin(admin));
    PauseSignIns(manager);

    ASSERT_TRUE(manager.CheckAdmin("locked", "pw"));
    EXPECT_EQ(manager.CheckIpSuccess("locked", "192.0.2.9"), 0);
    CAdmin after;
    manager.GetAdmin("locked", after);
    EXPECT_EQ(after.LastLoginIp, "");
    EXPECT_EQ(after.LastLoginTime, "");
    EXPECT_TRUE(manager.IsSignInPaused("192.0.2.9")) << "the refused address stays a stranger";

    manager.UpdateAdminLogin("locked", "198.51.100.1");
    manager.GetAdmin("locked", after);
    EXPECT_EQ(after.LastLoginIp, "198.51.100.1");
    EXPECT_FALSE(manager.IsSignInPaused("198.51.100.1"));
}

}  // namespace
