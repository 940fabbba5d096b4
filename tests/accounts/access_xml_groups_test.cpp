/*
 * Checks how CAccess_XML_Data keeps groups as one XML file per group inside a domain's groups
 * folder. Tests either save a CGroup and inspect the file through raw bytes and path queries, or
 * write a file by hand and inspect the loaded fields. FullGroup supplies the filled record for the
 * format and round-trip tests, and GroupFile gives the path where the store must put or find a
 * group. The remaining tests cover listing, sparse files and calls that must return false, along
 * with what those calls leave on disk or in the log.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/access_xml_data.h"
#include "accounts/domain_fixture.h"
#include "accounts/xmllint.h"

namespace fs = boost::filesystem;

namespace {

class XmlGroupStore : public DomainTest {
protected:
    std::string GroupFile(const std::string& name) { return DomainPath("groups/" + name + ".xml"); }

    // Wraps group_body in the outer elements so a test can state just the part it cares about. The
    // body goes in unescaped, so it must already be valid markup.
    void WriteGroupFile(const std::string& name, const std::string& group_body) {
        WriteFile(GroupFile(name),
                  "<?xml version=\"1.0\" ?>\n<GROUP_ACCOUNTS Description=\"x\">\n<GROUP>" +
                      group_body + "</GROUP>\n</GROUP_ACCOUNTS>\n");
    }
};

// Every field away from its default, and two entries in every list.
CGroup FullGroup() {
    CGroup group;
    group.Group_Name = "staff";
    group.User = {"alice", "bob"};
    // The numbers from here on all differ, so a loader that mixes up two fields changes the bytes
    // of the next save and fails the round trip.
    group.Max_Download_Speed_Group = 1;
    group.Max_Upload_Speed_Group = 2;
    group.Max_Download_Speed_Per_Session = 3;
    group.Max_Upload_Speed_Per_Session = 4;
    group.Max_Download_Speed_Per_User = 5;
    group.Max_Upload_Speed_Per_User = 6;
    group.Connection_Timeout = 7;
    group.NoDataTransfer_Timeout = 8;
    group.Group_Max_Session = 9;
    group.Group_Per_Ip_Max_Session = 10;
    group.Max_Session_For_User = 11;
    group.Max_Session_Per_Ip_For_User = 12;
    // A group loaded without this element shows hidden files, so false is the value that proves
    // the flag was really stored.
    group.Hiden_File_Show = false;
    group.Send_Message = true;
    // Larger than 4294967295, so a counter cut to 32 bits anywhere on the way would come back as a
    // different number.
    group.Total_Receive_Bytes = 7000000000LL;
    group.Total_Send_Bytes = 14;
    group.Login_Count = 15;
    group.File_Download = 16;
    group.File_Upload = 17;
    group.Failed_Download = 18;
    group.Failed_Upload = 19;
    CDirectory shared;
    shared.Path = "/srv/staff";
    shared.Alias = "staff";
    shared.File_Read = false;
    shared.Zip_File = true;
    CDirectory permission;
    permission.Path = "/srv/staff/locked";
    permission.Alias = SUBDIR_PERMISSION_ALIAS;
    permission.Directory_List = false;
    group.Folder = {shared, permission};
    // The two entries carry opposite flags, as do the file masks below, so a flag that is dropped
    // or fixed to one value shows up in one of them.
    group.Blocked_Ip = {{"10.0.0.*", "", false}, {"10.0.0.9", "", true}};
    group.File_Mask = {{"*.iso", true}, {"*.zip", false}};
    return group;
}

TEST_F(XmlGroupStore, FileHoldsEveryElementInOrder) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(store.StoreGroup(kDomain, "staff", FullGroup(), 0, ""));
    const std::string file = GroupFile("staff");

    ASSERT_TRUE(XmlWellFormed(file));
    // Searching backwards from position 0 can match just at the start, so this is a prefix test:
    // nothing may come before the declaration.
    EXPECT_EQ(ReadFile(file).rfind("<?xml version=\"1.0\" ?>", 0), 0u);
    EXPECT_EQ(XmlValue(file, "/GROUP_ACCOUNTS/@Description"), "Tulm FTP Server Group Accounts");
    const std::vector<std::string> order = {"Group_Name",
                                            "User",
                                            "User",
                                            "Max_Download_Speed_Group",
                                            "Max_Upload_Speed_Group",
                                            "Max_Download_Speed_Per_Session",
                                            "Max_Upload_Speed_Per_Session",
                                            "Max_Download_Speed_Per_User",
                                            "Max_Upload_Speed_Per_User",
                                            "Connection_Timeout",
                                            "NoDataTransfer_Timeout",
                                            "Group_Max_Session",
                                            "Group_Per_Ip_Max_Session",
                                            "Max_Session_For_User",
                                            "Max_Session_Per_Ip_For_User",
                                            "Hiden_File_Show",
                                            "Send_Message",
                                            "Total_Receive_Bytes",
                                            "Total_Send_Bytes",
                                            "Login_Count",
                                            "File_Download",
                                            "File_Upload",
                                            "Failed_Download",
                                            "Failed_Upload",
                                            "Folder",
                                            "Folder",
                                            "Blocked_Ip",
                                            "Blocked_Ip",
                                            "File_Mask",
                                            "File_Mask"};
    // Compares names and sequence together: 22 single elements plus two each of User, Folder,
    // Blocked_Ip and File_Mask make 30. A new field in the record needs its place in this list.
    EXPECT_EQ(XmlChildNames(file, "/GROUP_ACCOUNTS/GROUP"), order);
    EXPECT_EQ(XmlChildNames(file, "/GROUP_ACCOUNTS/GROUP/User[2]"),
              std::vector<std::string>{"User_Name"});
    EXPECT_EQ(XmlValue(file, "/GROUP_ACCOUNTS/GROUP/User[2]/User_Name"), "bob");
    // Spelled out instead of using SUBDIR_PERMISSION_ALIAS, so changing the constant, and with it
    // the stored format, fails here. The angle brackets also show that special characters are
    // escaped on writing.
    EXPECT_EQ(XmlValue(file, "/GROUP_ACCOUNTS/GROUP/Folder[2]/Alias"), "<<SUBDIR PERMISSION>>");
    EXPECT_EQ(XmlValue(file, "/GROUP_ACCOUNTS/GROUP/Total_Receive_Bytes"), "7000000000");
}

// Saves, loads and saves again, then compares the two files byte for byte. That covers the fields
// without a check for each; the few direct checks in between help to locate a failure.
TEST_F(XmlGroupStore, RoundTripKeepsEveryField) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(store.StoreGroup(kDomain, "staff", FullGroup(), 0, ""));
    const std::string first = ReadFile(GroupFile("staff"));

    CGroup loaded;
    ASSERT_TRUE(store.LoadGroup(kDomain, "staff", loaded));
    EXPECT_EQ(loaded.User, (std::vector<CStdStr>{"alice", "bob"}));
    EXPECT_FALSE(loaded.Hiden_File_Show);
    ASSERT_EQ(loaded.Folder.size(), 2u);
    EXPECT_EQ(loaded.Folder[1].Alias, SUBDIR_PERMISSION_ALIAS);
    EXPECT_FALSE(loaded.Folder[1].Directory_List);

    ASSERT_TRUE(store.UpdateGroup(kDomain, "staff", loaded));
    EXPECT_EQ(ReadFile(GroupFile("staff")), first);
}

// The file store always writes the record as given; the member change is already in it.
TEST_F(XmlGroupStore, EveryOperationWritesTheWholeRecord) {
    CAccess_XML_Data store(kDomain);
    CGroup group = FullGroup();
    ASSERT_TRUE(store.StoreGroup(kDomain, "staff", group, STORE_GROUP_WHOLE, ""));
    const std::string whole = ReadFile(GroupFile("staff"));
    // Each change agrees with the record: carol is not in it and alice already is. A store that
    // applied the change again could, for instance, list alice twice and differ from the whole
    // save.
    for (const auto& change : std::vector<std::pair<int, const char*>>{
             {STORE_GROUP_MEMBER_LEFT, "carol"}, {STORE_GROUP_MEMBER_JOINED, "alice"}}) {
        SCOPED_TRACE(change.first);
        // Without the removal, a call that wrote nothing would still find the earlier file and
        // pass.
        fs::remove(GroupFile("staff"));
        ASSERT_TRUE(store.StoreGroup(kDomain, "staff", group, change.first, change.second));
        EXPECT_EQ(ReadFile(GroupFile("staff")), whole);
    }
}

TEST_F(XmlGroupStore, ListsEveryXmlFile) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(fs::create_directories(DomainPath("groups")));
    // Three of the four names count: the extension matches in any letter case, notes.txt is
    // skipped, and the content is not examined, since none of these files holds a group.
    for (const char* name : {"staff.xml", "Admins.XML", "notes.txt", "bad?.xml"}) {
        WriteFile(DomainPath(std::string("groups/") + name), "<x/>");
    }
    CStdStr list;
    EXPECT_EQ(store.GetGroupList(kDomain, list), 3);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits the list at newlines. start ends just past the last newline, so its comparison with
    // the list size proves that the final name is terminated too and nothing trails it.
    for (size_t end = list.find('\n'); end != std::string::npos; end = list.find('\n', start)) {
        lines.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, list.size());
    // Directory order is not defined, so the names are sorted before comparing; capital A sorts
    // ahead of the lowercase letters.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Admins", "bad?", "staff"}));

    CStdStr paged;
    // The page argument has no effect here: page 5 of three groups still returns the full list.
    EXPECT_EQ(store.GetGroupListPage(kDomain, paged, 5), 3);
    EXPECT_EQ(paged, list);
    // Starting at -1 shows that the call really sets both values to 0, even though three groups
    // exist.
    int count = -1;
    int pages = -1;
    store.GetGroupPageCount(count, pages, kDomain);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pages, 0);
}

TEST_F(XmlGroupStore, ReadingRules) {
    CAccess_XML_Data store(kDomain);

    // Group_Name comes from the element, not from the file name, so it keeps its capital S. The
    // word true does not count as a set flag, and a User without a name is dropped.
    WriteGroupFile("staff",
                   "<Group_Name>Staff</Group_Name>"
                   "<Hiden_File_Show>true</Hiden_File_Show>"
                   "<User></User><User><User_Name>amy</User_Name></User>"
                   "<Folder><Alias>x</Alias></Folder>");
    CGroup group;
    ASSERT_TRUE(store.LoadGroup(kDomain, "staff", group));
    EXPECT_EQ(group.Group_Name, "Staff");
    EXPECT_FALSE(group.Hiden_File_Show);
    EXPECT_EQ(group.User, std::vector<CStdStr>{"amy"});
    ASSERT_EQ(group.Folder.size(), 1u) << "a group keeps a folder without a path";
    EXPECT_TRUE(group.Folder[0].Path.empty());
    // A folder flag missing from the file keeps its default, which is true for reading.
    EXPECT_TRUE(group.Folder[0].File_Read);

    WriteGroupFile("plain", "<Group_Name>plain</Group_Name>");
    CGroup plain;
    ASSERT_TRUE(store.LoadGroup(kDomain, "plain", plain));
    EXPECT_TRUE(plain.Hiden_File_Show);

    // A readable file is not enough: without a Group_Name the load fails, just as it does for a
    // file that does not exist.
    WriteGroupFile("nameless", "<Login_Count>1</Login_Count>");
    CGroup nameless;
    EXPECT_FALSE(store.LoadGroup(kDomain, "nameless", nameless));
    EXPECT_FALSE(store.LoadGroup(kDomain, "missing", nameless));
}

TEST_F(XmlGroupStore, GroupWithoutMembersWritesNoUserElement) {
    CAccess_XML_Data store(kDomain);
    CGroup group;
    group.Group_Name = "empty";
    ASSERT_TRUE(store.StoreGroup(kDomain, "empty", group, 0, ""));
    const std::vector<std::string> names =
        XmlChildNames(GroupFile("empty"), "/GROUP_ACCOUNTS/GROUP");
    EXPECT_EQ(std::count(names.begin(), names.end(), "User"), 0);
    // The 30 elements of a full group less the eight list entries; the single fields are written
    // even when they hold defaults.
    EXPECT_EQ(names.size(), 22u);
    CGroup loaded;
    ASSERT_TRUE(store.LoadGroup(kDomain, "empty", loaded));
    EXPECT_TRUE(loaded.User.empty());
}

TEST_F(XmlGroupStore, DeleteRemovesTheFileOrLogsWhy) {
    CAccess_XML_Data store(kDomain);
    CGroup group;
    group.Group_Name = "temp";
    ASSERT_TRUE(store.StoreGroup(kDomain, "temp", group, 0, ""));
    EXPECT_TRUE(store.DeleteGroup(kDomain, "temp"));
    EXPECT_FALSE(fs::exists(GroupFile("temp")));
    // Must be read before the failing delete below, which adds to the log.
    EXPECT_TRUE(DomainLogText().empty());

    EXPECT_FALSE(store.DeleteGroup(kDomain, "ghosts"));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("[13] "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to delete group: ghosts"), std::string::npos) << log;
}

TEST_F(XmlGroupStore, RefusesNamesThatAreNoFileName) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(fs::create_directories(DomainPath("groups")));
    // Lies one level above the groups folder, exactly where the name ../outside would lead. Its
    // Group_Name matches as well, so a load that followed the path would succeed and fail the
    // test.
    const std::string outside = DomainPath("outside.xml");
    const std::string outside_text =
        "<?xml version=\"1.0\" ?><GROUP_ACCOUNTS><GROUP><Group_Name>../outside</Group_Name>"
        "</GROUP></GROUP_ACCOUNTS>";
    WriteFile(outside, outside_text);
    // The last name has a zero byte after x, and the explicit length of 16 keeps the part behind
    // it. Code that stops at the zero byte would see a plain x.
    for (const std::string& name : {std::string("../outside"), std::string("a/b"), std::string("."),
                                    std::string(".."), std::string("x\0/../../outside", 16)}) {
        SCOPED_TRACE(name);
        CGroup group;
        group.Group_Name = name;
        EXPECT_FALSE(store.LoadGroup(kDomain, name, group));
        EXPECT_FALSE(store.StoreGroup(kDomain, name, group, 0, ""));
        EXPECT_FALSE(store.UpdateGroup(kDomain, name, group));
        EXPECT_FALSE(store.DeleteGroup(kDomain, name));
    }
    EXPECT_EQ(ReadFile(outside), outside_text);
    // Catches a name that was cut short or partly accepted, such as x, and left a file behind.
    EXPECT_TRUE(fs::is_empty(DomainPath("groups")));
}

TEST_F(XmlGroupStore, FailedSaveIsReportedAndLogged) {
    CAccess_XML_Data store(kDomain);
    // A directory takes the place of the group's file, so the save cannot put a file there. Both
    // store and update must report that by returning false.
    ASSERT_TRUE(fs::create_directories(GroupFile("blocked")));
    CGroup group;
    group.Group_Name = "blocked";
    EXPECT_FALSE(store.StoreGroup(kDomain, "blocked", group, 0, ""));
    EXPECT_FALSE(store.UpdateGroup(kDomain, "blocked", group));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("Failed to Store group: blocked"), std::string::npos) << log;
}

}  // namespace
