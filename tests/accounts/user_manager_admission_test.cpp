#include "accounts/user_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

class Admission : public UserManagerTest {
protected:
    void TearDown() override {
        SetWhiteList({});
        UserManagerTest::TearDown();
    }

    // Login check (which caches the user) and admission.
    int Admit(const std::string& name, const std::string& address, bool new_session = false) {
        limit_ = -1;
        const int checked = Manager().CheckUser(name, "secret", address, CON_PROTOCOL_FTP, true);
        if (checked != OK_CHECK_CONNECTION) {
            return checked;
        }
        return Manager().CheckUserConnection(name, address, new_session, limit_);
    }

    static void SetWhiteList(const std::vector<std::string>& addresses) {
        std::vector<CWhitelistIp> list;
        for (const std::string& address : addresses) {
            list.push_back(CWhitelistIp{address, ""});
        }
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateWhiteList(list);
    }

    int limit_ = -1;
};

TEST_F(Admission, NeedsTheSessionRegistryAndAKnownUser) {
    StoredUser("bob");
    g_UnregisterSessionCounter(kDomain);
    EXPECT_EQ(Admit("bob", "10.0.0.1"), ERROR_UNKNOWN);
    g_RegisterSessionCounter(kDomain, &sessions_);

    int limit = 0;
    EXPECT_EQ(Manager().CheckUserConnection("ghost", "10.0.0.1", false, limit), ERROR_UNKNOWN);
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    EXPECT_EQ(Manager().CheckUserConnection("ghost", "10.0.0.1", false, limit), OK_CHECK_CONNECTION)
        << "an LDAP-only login is admitted uncounted";
    EXPECT_EQ(Manager().GetOnlineUserCnts("ghost"), 0);
}

TEST_F(Admission, AccountSessionLimitAndTheWhiteList) {
    StoredUser("bob").MaxConnection = 2;
    EXPECT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Admit("bob", "10.0.0.2"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Admit("bob", "10.0.0.3"), ERROR_MAX_CONNECT_ACCOUNT);
    EXPECT_EQ(limit_, -1) << "the limit is written only for per-address refusals";
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 2) << "a refusal counts nothing";

    SetWhiteList({"10.0.0.3"});
    EXPECT_EQ(Admit("bob", "10.0.0.3"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 3);
}

TEST_F(Admission, DomainLimitsCountTheRegistrysSessions) {
    StoredUser("bob");
    for (int id = 1; id <= 3; ++id) {
        sessions_.Add(id, "other", "10.0.0.1");
    }
    SetDomainOption(DomainOption::Domain_Per_Ip_Max_Session, 3);
    EXPECT_EQ(Admit("bob", "10.0.0.1", true), ERROR_MAX_IP_DOMAIN);
    EXPECT_EQ(limit_, 3);
    EXPECT_EQ(Admit("bob", "10.0.0.1", false), OK_CHECK_CONNECTION)
        << "without the flag the session is already among the three";
    sessions_.Add(4, "bob", "10.0.0.1");
    EXPECT_EQ(Admit("bob", "10.0.0.1", false), ERROR_MAX_IP_DOMAIN);
    EXPECT_EQ(Admit("bob", "10.0.0.2", true), OK_CHECK_CONNECTION);

    SetDomainOption(DomainOption::Domain_Max_Session, 4);
    EXPECT_EQ(Admit("bob", "10.0.0.2", true), ERROR_MAX_CONNECT_DOMAIN);
    EXPECT_EQ(Admit("bob", "10.0.0.2", false), OK_CHECK_CONNECTION);

    SetWhiteList({"10.0.0.*"});
    EXPECT_EQ(Admit("bob", "10.0.0.1", true), OK_CHECK_CONNECTION);
}

TEST_F(Admission, AddressMasksOfTheAccountAndItsGroups) {
    struct Case {
        const char* name;
        std::vector<CBlockedIp> user_masks;
        std::vector<CBlockedIp> group_masks;
        const char* address;
        bool whitelisted;
        int expected;
    };
    const CBlockedIp allow_lan{"192.168.1.*", "", false};
    const CBlockedIp refuse_lan{"192.168.1.*", "", true};
    const CBlockedIp refuse_all{"*.*.*.*", "", true};
    const Case cases[] = {
        {"no masks", {}, {}, "10.0.0.1", false, OK_CHECK_CONNECTION},
        {"allow rules only, not matched", {allow_lan}, {}, "10.0.0.1", false, ERROR_IP_BANNED},
        {"allow rules only, matched", {allow_lan}, {}, "192.168.1.7", false, OK_CHECK_CONNECTION},
        {"allow rules only, white-listed", {allow_lan}, {}, "10.0.0.1", true, OK_CHECK_CONNECTION},
        {"group refusal applies to members",
         {},
         {refuse_lan},
         "192.168.1.7",
         false,
         ERROR_IP_BANNED},
        {"user allow before a group refusal wins",
         {allow_lan},
         {refuse_all},
         "192.168.1.7",
         false,
         OK_CHECK_CONNECTION},
        {"refusal of a white-listed address",
         {refuse_all},
         {},
         "10.0.0.1",
         true,
         OK_CHECK_CONNECTION},
        {"upper-case IPv6 address meets a lower-case rule",
         {CBlockedIp{"fe80::1", "", true}},
         {},
         "FE80::1",
         false,
         ERROR_IP_BANNED},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        StoredGroup("staff", {"bob"}).Blocked_Ip = row.group_masks;
        StoredUser("bob", "secret", {"staff"}).Blocked_Ip = row.user_masks;
        SetWhiteList(row.whitelisted ? std::vector<std::string>{row.address}
                                     : std::vector<std::string>{});
        EXPECT_EQ(Admit("bob", row.address), row.expected);
    }
}

TEST_F(Admission, SessionLimitsOfGroupsAndPerAddress) {
    struct Case {
        const char* name;
        std::function<void(CUser&, CGroup&)> change;
        int domain_per_account;
        int domain_per_ip;
        // Results of three admissions from one address, then the written limit.
        std::vector<int> results;
        int limit;
    };
    const int ok = OK_CHECK_CONNECTION;
    const Case cases[] = {
        {"group session limit",
         [](CUser&, CGroup& g) { g.Group_Max_Session = 2; },
         0,
         0,
         {ok, ok, ERROR_MAX_CONNECT_GROUP},
         -1},
        {"group per-address limit",
         [](CUser&, CGroup& g) { g.Group_Per_Ip_Max_Session = 1; },
         0,
         0,
         {ok, ERROR_MAX_IP_GROUP, ERROR_MAX_IP_GROUP},
         1},
        {"account per-address limit",
         [](CUser& u, CGroup&) { u.ConnectionPerIp = 2; },
         0,
         0,
         {ok, ok, ERROR_MAX_IP_ACCOUNT},
         2},
        {"group's per-account limit",
         [](CUser&, CGroup& g) { g.Max_Session_For_User = 1; },
         0,
         0,
         {ok, ERROR_MAX_CONNECT_ACCOUNT, ERROR_MAX_CONNECT_ACCOUNT},
         -1},
        {"group's per-address limit for the account",
         [](CUser&, CGroup& g) { g.Max_Session_Per_Ip_For_User = 1; },
         0,
         0,
         {ok, ERROR_MAX_IP_ACCOUNT, ERROR_MAX_IP_ACCOUNT},
         1},
        {"own session limit skips the group's per-address value",
         [](CUser& u, CGroup& g) {
             u.MaxConnection = 5;
             g.Max_Session_Per_Ip_For_User = 1;
         },
         0,
         0,
         {ok, ok, ok},
         -1},
        {"own session limit, domain per-address default",
         [](CUser& u, CGroup& g) {
             u.MaxConnection = 5;
             g.Max_Session_Per_Ip_For_User = 1;
         },
         0,
         2,
         {ok, ok, ERROR_MAX_IP_ACCOUNT},
         2},
        {"domain per-account default",
         [](CUser&, CGroup&) {},
         2,
         0,
         {ok, ok, ERROR_MAX_CONNECT_ACCOUNT},
         -1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CGroup& group = StoredGroup("staff", {"bob"});
        CUser& user = StoredUser("bob", "secret", {"staff"});
        row.change(user, group);
        SetDomainOption(DomainOption::Max_Number_Sessions_Per_User_Account, row.domain_per_account);
        SetDomainOption(DomainOption::Max_Sessions_Per_Ip_For_User_Account, row.domain_per_ip);
        std::vector<int> results;
        for (int i = 0; i < 3; ++i) {
            results.push_back(Admit("bob", "10.0.0.1"));
        }
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(limit_, row.limit);
    }
}

TEST_F(Admission, CountingAndTheEndOfSessions) {
    StoredGroup("staff", {"bob"});
    StoredGroup("web", {"bob"});
    StoredUser("bob", "secret", {"staff", "web", "missing"});
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Admit("bob", "10.0.0.2"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 2);
    CGroup staff;
    ASSERT_TRUE(Manager().GetGroupCopy("staff", staff));
    EXPECT_EQ(staff.SessionCount, 2);
    EXPECT_EQ(staff.Login_Count, 2);
    EXPECT_EQ(staff.SessionsPerIp.at("10.0.0.1"), 1);

    Manager().DecUserConnection("bob", "10.0.0.9");  // an address without an entry
    Manager().DecUserConnection("bob", "10.0.0.1");
    ASSERT_TRUE(Manager().GetGroupCopy("staff", staff));
    EXPECT_EQ(staff.SessionCount, 0);
    EXPECT_EQ(staff.SessionsPerIp.count("10.0.0.1"), 0u);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);

    // The last session wrote the statistics and dropped the user; groups stay cached.
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.users["bob"].LoginCount, 2);
    Manager().DecUserConnection("bob", "10.0.0.2");
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(store_.Count("LoadUser bob"), 2);
    EXPECT_EQ(store_.Count("LoadGroup staff"), 1);
}

TEST_F(Admission, AFailedWriteAtTheLastSessionKeepsTheUserForTheNextSave) {
    StoredUser("bob");
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    store_.fail_update_user = true;
    Manager().DecUserConnection("bob", "10.0.0.1");
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_TRUE(copy.StatisticsChanged);
    EXPECT_EQ(store_.Count("LoadUser bob"), 1);

    store_.fail_update_user = false;
    Manager().StoreUserdata();
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);
    Manager().Initial();
}

}  // namespace
