#include "accounts/access_xml_data.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "support/file_size_limit.h"

namespace {

// The user files decide who is in a group; at start the group files are made to list the same
// users. The users: a in crew; b in crew and web; e in "Crew"; c1 to c6 in no group; d a file
// that reads as no user.
class XmlMembership : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        WriteUser("a", {"crew"});
        WriteUser("b", {"crew", "web"});
        WriteUser("e", {"Crew"});
        for (int index = 1; index <= 6; ++index) {
            WriteUser("c" + std::to_string(index), {});
        }
        WriteFile(DomainPath("users/d.xml"),
                  "<?xml version=\"1.0\" ?>\n<USER_ACCOUNTS><USER>"
                  "<UserName>other</UserName></USER></USER_ACCOUNTS>\n");
        WriteGroup("crew", {"a", "c1", "c2", "ghost", "c3", "c4", "c5", "c6", "d"},
                   "<Group_Max_Session>3</Group_Max_Session>");
        WriteGroup("web", {}, "");
        WriteGroup("solo", {}, "");
    }

    void WriteUser(const std::string& name, const std::vector<std::string>& groups) {
        std::string body = "<UserName>" + name + "</UserName>";
        for (const std::string& group : groups) {
            body += "<Group><Group_Name>" + group + "</Group_Name></Group>";
        }
        WriteFile(
            DomainPath("users/" + name + ".xml"),
            "<?xml version=\"1.0\" ?>\n<USER_ACCOUNTS><USER>" + body + "</USER></USER_ACCOUNTS>\n");
    }

    void WriteGroup(const std::string& name, const std::vector<std::string>& members,
                    const std::string& more) {
        std::string body = "<Group_Name>" + name + "</Group_Name>";
        for (const std::string& member : members) {
            body += "<User><User_Name>" + member + "</User_Name></User>";
        }
        WriteFile(DomainPath("groups/" + name + ".xml"),
                  "<?xml version=\"1.0\" ?>\n<GROUP_ACCOUNTS><GROUP>" + body + more +
                      "</GROUP></GROUP_ACCOUNTS>\n");
    }

    static std::vector<CStdStr> Members(CAccess_XML_Data& store, const std::string& group) {
        CGroup record;
        EXPECT_TRUE(store.LoadGroup(kDomain, group, record)) << group;
        return record.User;
    }
};

const char kLine[] =
    "Group members set at start from the user files, which give the rights: 'crew' (dropped c1, "
    "c2, c3, c4, c5 and 1 more; added b, e), 'web' (added b).";

TEST_F(XmlMembership, TheStartMakesEachGroupListTheUsersThatNameIt) {
    const std::string solo = ReadFile(DomainPath("groups/solo.xml"));
    CAccess_XML_Data store(kDomain);
    EXPECT_TRUE(store.InitDatabase());

    // A name without a user file and a user file that does not read keep their entries.
    EXPECT_EQ(Members(store, "crew"), (std::vector<CStdStr>{"a", "ghost", "d", "b", "e"}));
    EXPECT_EQ(Members(store, "web"), std::vector<CStdStr>{"b"});
    CGroup crew;
    ASSERT_TRUE(store.LoadGroup(kDomain, "crew", crew));
    EXPECT_EQ(crew.Group_Max_Session, 3) << "the rest of the group stays";
    EXPECT_EQ(ReadFile(DomainPath("groups/solo.xml")), solo) << "a group in step is not written";
    const std::string log = DomainLogText();
    EXPECT_NE(log.find(kLine), std::string::npos) << log;

    // In step now: the next start changes and logs nothing.
    CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))->ClearScreenLog();
    CAccess_XML_Data next(kDomain);
    next.InitDatabase();
    EXPECT_EQ(Members(next, "crew"), (std::vector<CStdStr>{"a", "ghost", "d", "b", "e"}));
    EXPECT_EQ(DomainLogText().find("Group members"), std::string::npos);
}

// Before a group is made, the users whose files name it already, in any capitals; a file that
// does not read as its user names nothing.
TEST_F(XmlMembership, TheUsersThatNameAGroupAreFoundInTheirFiles) {
    CAccess_XML_Data store(kDomain);
    EXPECT_EQ(store.UsersNamingGroup(kDomain, "crew"), (std::vector<CStdStr>{"a", "b", "e"}));
    EXPECT_EQ(store.UsersNamingGroup(kDomain, "WEB"), std::vector<CStdStr>{"b"});
    EXPECT_TRUE(store.UsersNamingGroup(kDomain, "night").empty());
}

TEST_F(XmlMembership, AGroupFileThatCannotBeWrittenIsNamedAndMendedLater) {
    const std::string crew = ReadFile(DomainPath("groups/crew.xml"));
    {
        CAccess_XML_Data store(kDomain);
        FileSizeLimit full(8);
        store.InitDatabase();
    }
    EXPECT_EQ(ReadFile(DomainPath("groups/crew.xml")), crew);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("The group files 'crew', 'web' disagree with the user files and could not "
                       "be written; the next start tries again."),
              std::string::npos)
        << log;

    CAccess_XML_Data next(kDomain);
    next.InitDatabase();
    EXPECT_EQ(Members(next, "crew"), (std::vector<CStdStr>{"a", "ghost", "d", "b", "e"}));
    EXPECT_NE(DomainLogText().find(kLine), std::string::npos);
}

}  // namespace
