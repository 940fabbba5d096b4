/*
 * Checks that a change spanning several user and group records is undone as a whole when the store
 * refuses one of its writes. The fixture seeds a fake store with users and groups that name each
 * other, and reduces both the store and the manager's answers to maps of short summaries that can
 * be compared directly. The table test runs each change twice on one manager, first with a single
 * write refused and then with it allowed. The other two tests follow one group deletion further:
 * into a later group of the same name, and into an undo that is itself refused.
 */
#include "accounts/user_manager.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

std::string Joined(const std::vector<CStdStr>& names) {
    std::string text;
    for (const CStdStr& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// Only the group names, in order, and the number of folders count in the comparisons. A new table
// row has to alter one of these, or add or remove a record, to be seen.
std::string Summary(const CUser& user) {
    return "groups=" + Joined(user.Group) + " folders=" + std::to_string(user.Folder.size());
}

std::string Summary(const CGroup& group) {
    return "members=" + Joined(group.User) + " folders=" + std::to_string(group.Folder.size()) +
           " rules=" + std::to_string(group.Blocked_Ip.size());
}

// m1 and m2 in crew, m1 also in web.
class AccountChanges : public UserManagerTest {
protected:
    // The records go straight into store_, with no manager involved; Manager() builds one on first
    // use. User and group lists have to agree here, because the tests expect both sides to change
    // together.
    void SetUp() override {
        UserManagerTest::SetUp();
        StoredGroup("crew", {"m1", "m2"});
        StoredGroup("web", {"m1"});
        StoredUser("m1", "secret", {"crew", "web"});
        StoredUser("m2", "secret", {"crew"});
    }

    // Every record of the store, and what the manager answers for each name it ever held.
    std::map<std::string, std::string> StoreState() const {
        // The "user " and "group " prefixes keep a user and a group of the same name apart in the
        // one map.
        std::map<std::string, std::string> state;
        for (const auto& [name, user] : store_.users) {
            state["user " + name] = Summary(user);
        }
        for (const auto& [name, group] : store_.groups) {
            state["group " + name] = Summary(group);
        }
        return state;
    }

    // A name the manager does not know leaves no entry, so comparing with StoreState() also checks
    // absence. The sets must hold each name a change could create, or a leftover in the manager
    // would go unnoticed.
    std::map<std::string, std::string> ManagerState(const std::set<std::string>& users,
                                                    const std::set<std::string>& groups) {
        std::map<std::string, std::string> state;
        for (const std::string& name : users) {
            CUser user;
            if (Manager().GetUserCopy(name, user, true)) {
                state["user " + name] = Summary(user);
            }
        }
        for (const std::string& name : groups) {
            CGroup group;
            if (Manager().GetGroupCopy(name, group)) {
                state["group " + name] = Summary(group);
            }
        }
        return state;
    }
};

CUser UserWithGroups(const std::string& name, std::vector<CStdStr> groups) {
    CUser user;
    user.UserName = name;
    user.Password = "x";
    user.Group = std::move(groups);
    return user;
}

CGroup GroupWithMembers(const std::string& name, std::vector<CStdStr> members) {
    CGroup group;
    group.Group_Name = name;
    group.User = std::move(members);
    return group;
}

// A change that touches several records and meets a refused write stores nothing of itself:
// what it wrote before is taken back, and the manager answers what the store holds.
TEST_F(AccountChanges, ARefusedWriteTakesBackTheWholeChange) {
    // The refused text serves twice: as the key FakeStore looks up before storing, and as a prefix
    // of the logged call. Group writes are logged with an operation number after the name, so only
    // a prefix fits them.
    struct Row {
        const char* name;
        const char* refused;
        std::function<bool(CUserManager&)> change;
    };
    const CBlockedIp rule{"10.0.0.9", "", true};
    CDirectory folder;
    folder.Path = "/srv/more";
    folder.Alias = "/more";
    const Row rows[] = {
        {"group deleted, first member refused", "StoreUser m1",
         [](CUserManager& m) { return m.DeleteGroup("crew"); }},
        {"group deleted, second member refused", "StoreUser m2",
         [](CUserManager& m) { return m.DeleteGroup("crew"); }},
        {"group deleted, its own record refused", "DeleteGroup crew",
         [](CUserManager& m) { return m.DeleteGroup("crew"); }},
        {"user deleted, second group refused", "StoreGroup web",
         [](CUserManager& m) { return m.DeleteUser("m1"); }},
        {"user deleted, its own record refused", "DeleteUser m1",
         [](CUserManager& m) { return m.DeleteUser("m1"); }},
        {"user moved between groups, joined group refused", "StoreGroup extra",
         [](CUserManager& m) {
             // m1 goes from crew and web to web and extra, so extra gains him and crew loses him.
             // This row refuses the write of the joined group, the next one that of the left
             // group.
             CUser user = UserWithGroups("m1", {"web", "extra"});
             return m.AddUser(user);
         }},
        {"user moved between groups, left group refused", "StoreGroup crew",
         [](CUserManager& m) {
             CUser user = UserWithGroups("m1", {"web", "extra"});
             return m.AddUser(user);
         }},
        {"new user in a group, group refused", "StoreGroup crew",
         [](CUserManager& m) {
             CUser user = UserWithGroups("m3", {"crew"});
             return m.AddUser(user);
         }},
        {"new group with members, second member refused", "StoreUser m2",
         [](CUserManager& m) {
             CGroup group = GroupWithMembers("team", {"m1", "m2"});
             return m.AddGroup(group);
         }},
        {"member put in on an existing group, member refused", "StoreUser m2",
         [](CUserManager& m) {
             // web holds only m1 so far, so m2's record is the one that must gain a group.
             CGroup group = GroupWithMembers("web", {"m1", "m2"});
             return m.AddGroup(group);
         }},
        {"member taken out on an existing group, member refused", "StoreUser m2",
         [](CUserManager& m) {
             CGroup group = GroupWithMembers("crew", {"m1"});
             return m.AddGroup(group);
         }},
        {"rule for every group of a user, second group refused", "StoreGroup web",
         [rule](CUserManager& m) { return m.AddGroupIPMaskByUserName("m1", rule); }},
        {"folder for a group refused", "StoreGroup crew",
         [folder](CUserManager& m) { return m.AddGroupDirectory("crew", folder); }},
        {"folder for a user refused", "StoreUser m2",
         [folder](CUserManager& m) { return m.AddUserDirectory("m2", folder); }},
    };
    // Five of these seven names exist at the start: m1, m2, crew, web and extra. m3 and team are
    // listed so that a half-made user or group would show up.
    const std::set<std::string> users = {"m1", "m2", "m3"};
    const std::set<std::string> groups = {"crew", "web", "extra", "team"};
    StoredGroup("extra");
    const std::map<std::string, std::string> before = StoreState();
    // Taken after "extra" is stored and before a manager exists, so the copy has no logged calls
    // and no refusals.
    const FakeStoreState pristine = store_;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The old manager's store refers to store_, so it has to be gone before the state is
        // replaced; otherwise what it does while closing would land in the next row's state.
        CloseManager();
        store_ = pristine;
        // Everything cached first, so that a record left changed in the cache shows.
        ASSERT_EQ(ManagerState(users, groups).size(), 5u);
        // Only this one record refuses writes, so the writes that restore the others can succeed.
        store_.refused = {row.refused};
        EXPECT_FALSE(row.change(Manager()));
        // FakeStore logs a call before refusing it. Without this check a change that failed early
        // for another reason would pass the row.
        EXPECT_GT(store_.CountPrefix(row.refused), 0) << "the refused write was asked for";
        EXPECT_EQ(StoreState(), before);
        EXPECT_EQ(ManagerState(users, groups), before);
        EXPECT_EQ(DomainLogText().find("could not be taken back"), std::string::npos);

        // With the write allowed the same change goes through.
        store_.refused.clear();
        EXPECT_TRUE(row.change(Manager()));
        EXPECT_NE(StoreState(), before);
        EXPECT_EQ(ManagerState(users, groups), StoreState());
    }
}

// A deletion refused halfway leaves the member files as they were, so the member never
// reappears in a group made later under the same name.
TEST_F(AccountChanges, AGroupMadeAfterARefusedDeletionTakesNoMembers) {
    store_.refused = {"StoreUser m2"};
    EXPECT_FALSE(Manager().DeleteGroup("crew"));
    CGroup kept;
    ASSERT_TRUE(Manager().GetGroupCopy("crew", kept));
    EXPECT_EQ(kept.User, (std::vector<CStdStr>{"m1", "m2"}));

    store_.refused.clear();
    ASSERT_TRUE(Manager().DeleteGroup("crew"));
    // Closing drops the cache, so the manager started below knows only what the store holds.
    CloseManager();
    EXPECT_EQ(store_.users["m1"].Group, std::vector<CStdStr>{"web"});
    EXPECT_TRUE(store_.users["m2"].Group.empty());
    CGroup fresh = GroupWithMembers("crew", {});
    ASSERT_TRUE(Manager().AddGroup(fresh));
    CUser user;
    ASSERT_TRUE(Manager().GetUserCopy("m1", user, true));
    EXPECT_EQ(user.Group, std::vector<CStdStr>{"web"});
}

// When even the write that takes a step back is refused, that record keeps the change in the
// store and the cache alike, and the domain log names it.
TEST_F(AccountChanges, ARecordThatCannotBeTakenBackIsLoggedAndShownAsStored) {
    ASSERT_EQ(ManagerState({"m1", "m2"}, {"crew"}).size(), 3u);
    // The hook runs inside StoreUser ahead of the refusal check. m1 is therefore stored without
    // crew, m2's own write is refused, and so is the write that would give crew back to m1.
    store_.on_store_user = [this](const std::string& name) {
        if (name == "m2") {
            store_.refused = {"StoreUser m1", "StoreUser m2"};
        }
    };
    EXPECT_FALSE(Manager().DeleteGroup("crew"));
    EXPECT_EQ(store_.users["m1"].Group, std::vector<CStdStr>{"web"});
    EXPECT_EQ(store_.users["m2"].Group, std::vector<CStdStr>{"crew"});
    EXPECT_EQ(store_.groups.count("crew"), 1u);
    const std::map<std::string, std::string> shown = ManagerState({"m1", "m2"}, {"crew"});
    EXPECT_EQ(shown.at("user m1"), "groups=web folders=0");
    EXPECT_EQ(shown.at("group crew"), Summary(store_.groups["crew"]));
    const std::string log = DomainLogText();
    // Only m1 is named: m2's record was not changed, so there was nothing to take back.
    EXPECT_NE(log.find("could not be taken back in full; these keep the change: user 'm1'."),
              std::string::npos)
        << log;
}

}  // namespace
