/*
 * Exercises CAccess_XML_Data against real account files below a test domain, comparing what the
 * store returns, what it leaves on disk and what it writes to the domain log. Tests either save a
 * CUser and inspect the file, or write a file by hand and load it, so the writing and reading
 * halves are pinned separately as well as through a round trip. FullUser supplies the richest
 * account and UserElementOrder the element sequence expected for it, which ties the two together.
 * Constructing a store is an action in its own right: it finishes interrupted saves and logs users
 * that no login can reach, so the tests of a start put their files in place first.
 */
#include "accounts/access_xml_data.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/domain_fixture.h"
#include "accounts/xmllint.h"
#include "support/file_size_limit.h"

namespace fs = boost::filesystem;

namespace {

// Advances by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". An empty part would match at each position and at the end, giving the text's length plus
// one.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Adds user file helpers to the domain fixture. The tests rely on the store keeping one file per
// account, users/<name>.xml, and find that file by the name the account is requested with.
class XmlUserStore : public DomainTest {
protected:
    // Joins the name in unchecked, so a name with a slash or ".." would lead out of the users
    // folder here; the tests of such names build their paths with DomainPath instead.
    std::string UserFile(const std::string& name) { return DomainPath("users/" + name + ".xml"); }

    // Puts the body between <USER> and </USER> without escaping it. A body may therefore close the
    // block and open another: "...</USER><USER>..." yields a file with two users, which the log
    // tests depend on.
    void WriteUserFile(const std::string& name, const std::string& user_body) {
        WriteFile(UserFile(name),
                  "<?xml version=\"1.0\" ?>\n<USER_ACCOUNTS Description=\"x\">\n<USER>" +
                      user_body + "</USER>\n</USER_ACCOUNTS>\n");
    }
};

// Every persistent field away from its default, and two entries in every list.
CUser FullUser() {
    // A field added to CUser's stored form needs a non-default value here and its element name in
    // UserElementOrder; otherwise the round trip could lose it unnoticed and the order test would
    // fail.
    CUser user;
    user.UserName = "bob";
    user.EnableAccount = false;
    user.EnablePassword = false;
    user.Password = "0123456789abcdef0123456789abcdef";
    user.ProtocolType = 41;
    user.EnableExpire = true;
    user.ExpireTime = "2031-02-03 04:05:06";
    user.Group = {"staff", "web"};
    // The limits run from 1 to 9 with no value repeated, so a reader that mixes up two
    // neighbouring elements changes the second file of the round trip. Equal values would hide the
    // swap.
    user.MaxDownloadSpeedPerSession = 1;
    user.MaxUploadSpeedPerSession = 2;
    user.MaxDownloadSpeedPerUser = 3;
    user.MaxUploadSpeedPerUser = 4;
    user.SessionNoCommandTimeOut = 5;
    user.SessionNoTransferTimeOut = 6;
    user.MaxConnection = 7;
    user.ConnectionPerIp = 8;
    user.PasswordLength = 9;
    user.ShowHiddenFile = true;
    user.CanChangePassword = true;
    user.CanSendMessageToServer = true;
    user.EnableSSHPublicKeyAuth = true;
    user.SSHPublicKeyPath = "/keys/bob.pub";
    user.SSHAuthMethod = 1;
    user.EnableWeblink = true;
    user.EnableUplink = true;
    // Larger than 4294967295, the highest unsigned 32-bit value, so a conversion through a 32-bit
    // type would alter it. The two quota values below serve the same purpose.
    user.CurrentCredit = 5000000000LL;
    user.RatioDownload = 3;
    user.RatioUpload = 2;
    user.RatioCountMethod = 1;
    user.EnableRatio = true;
    user.RatioUnlimitFile = {"*.sfv", "*.NFO"};
    user.MaxQuota = 9000000000LL;
    user.CurrentQuota = 123456789012LL;
    user.EnableQuota = true;
    user.NotesName = "Bob Builder";
    // Spaces at both ends show whether the text is trimmed, while "<", ">" and "&" must be escaped
    // for the file to stay well-formed.
    user.NotesAddress = "  1 Main St <rear> & co  ";
    user.NotesZipCode = "12345";
    user.NotesPhone = "555-1";
    user.NotesFax = "555-2";
    user.NotesEmail = "bob@example.test";
    // A line feed and double quotes inside element text have to come back unchanged as well.
    user.NotesMemo = "line one\nline \"two\"";
    user.EnableUploadLimit = true;
    user.CurLimitUploadSize = 11;
    user.MaxLimitUploadSize = 12;
    user.EnableDownloadLimit = true;
    user.CurLimitDownloadLimit = 13;
    user.MaxLimitDownloadLimit = 14;
    user.LimitResetType = 3;
    user.LimitResetTime = 1700000000;
    // Negative on purpose: the sign has to survive, which an unsigned conversion would not allow.
    user.TotalReceivedBytes = -15;
    user.TotalSentBytes = 16;
    user.LoginCount = 17;
    user.FileDownload = 18;
    user.FileUpload = 19;
    user.FailedDownload = 20;
    user.FailedUpload = 21;
    user.LastLoginIp = "10.1.2.3";
    user.LastLoginTime = "2024-01-02 03:04:05";
    user.EnableSchedule = true;
    user.Access_Schedule = {{MONDAY, "08:00:00", "17:30:00"}, {SATURDAY, "10:00:00", "12:00:00"}};
    CDirectory home;
    home.Path = "/srv/bob";
    home.Home_Dir = true;
    // Switches that a folder gets as true when its element is absent are set to false here, so
    // that a lost "0" shows after loading.
    home.File_Read = false;
    home.File_Write = true;
    home.File_Append = true;
    home.File_Delete = true;
    home.Directory_List = false;
    home.Directory_Make = true;
    home.Directory_Delete = true;
    home.Directory_Rename = true;
    home.File_Rename = true;
    home.Zip_File = true;
    home.Unzip_File = true;
    // The second folder leaves most switches as constructed and sets an alias, which the first one
    // lacks. Values leaking from one entry into the next would therefore be seen.
    CDirectory share;
    share.Path = "/srv/share";
    share.Alias = "share";
    share.Directory_Rename = true;
    user.Folder = {home, share};
    // The middle member, the comment, stays empty because the file has no element for it; a text
    // there would be lost in the round trip. One entry refuses and one does not, so both switch
    // values are stored.
    user.Blocked_Ip = {{"10.0.0.*", "", true}, {"192.168.1.1", "", false}};
    user.File_Mask = {{"*.exe", true}, {"*.txt", false}};
    return user;
}

// Expected children of USER for FullUser, in file order. Each of the six lists appears twice in a
// row because FullUser puts two entries in each; changing the number of entries there means
// changing this sequence and the subtraction in the empty list test.
const std::vector<std::string>& UserElementOrder() {
    static const std::vector<std::string> order = {"UserName",
                                                   "EnableAccount",
                                                   "EnablePassword",
                                                   "Password",
                                                   "ProtocolType",
                                                   "EnableExpire",
                                                   "ExpireTime",
                                                   "Group",
                                                   "Group",
                                                   "MaxDownloadSpeedPerSession",
                                                   "MaxUploadSpeedPerSession",
                                                   "MaxDownloadSpeedPerUser",
                                                   "MaxUploadSpeedPerUser",
                                                   "SessionNoCommandTimeOut",
                                                   "SessionNoTransferTimeOut",
                                                   "MaxConnection",
                                                   "ConnectionPerIp",
                                                   "PasswordLength",
                                                   "ShowHiddenFile",
                                                   "CanChangePassword",
                                                   "CanSendMessageToServer",
                                                   "EnableSSHPublicKeyAuth",
                                                   "SSHPublicKeyPath",
                                                   "SSHAuthMethod",
                                                   "EnableWeblink",
                                                   "EnableUplink",
                                                   "CurrentCredit",
                                                   "RatioDownload",
                                                   "RatioUpload",
                                                   "RatioCountMethod",
                                                   "EnableRatio",
                                                   "RatioUnlimitFile",
                                                   "RatioUnlimitFile",
                                                   "MaxQuota",
                                                   "CurrentQuota",
                                                   "EnableQuota",
                                                   "NotesName",
                                                   "NotesAddress",
                                                   "NotesZipCode",
                                                   "NotesPhone",
                                                   "NotesFax",
                                                   "NotesEmail",
                                                   "NotesMemo",
                                                   "EnableUploadLimit",
                                                   "CurLimitUploadSize",
                                                   "MaxLimitUploadSize",
                                                   "EnableDownloadLimit",
                                                   "CurLimitDownloadLimit",
                                                   "MaxLimitDownloadLimit",
                                                   "LimitResetType",
                                                   "LimitResetTime",
                                                   "TotalReceivedBytes",
                                                   "TotalSentBytes",
                                                   "LoginCount",
                                                   "FileDownload",
                                                   "FileUpload",
                                                   "FailedDownload",
                                                   "FailedUpload",
                                                   "LastLoginIp",
                                                   "LastLoginTime",
                                                   "EnableSchedule",
                                                   "Access_Schedule",
                                                   "Access_Schedule",
                                                   "Folder",
                                                   "Folder",
                                                   "Blocked_Ip",
                                                   "Blocked_Ip",
                                                   "File_Mask",
                                                   "File_Mask"};
    return order;
}

// Calls go through a reference to the interface, so this also covers the functions as callers of
// the base type reach them. Neither construction nor these calls may create the account folders.
TEST_F(XmlUserStore, KeepsTheInterfaceDefaultsAndTouchesNoFileForThem) {
    CAccess_XML_Data store(kDomain);
    CAccess_Data_Interface& base = store;
    base.Open();
    base.Close();
    EXPECT_TRUE(base.InitDatabase());
    EXPECT_FALSE(fs::exists(DomainPath("users")));
    EXPECT_FALSE(fs::exists(DomainPath("groups")));
}

TEST_F(XmlUserStore, FileHoldsEveryElementInOrder) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(store.StoreUser(kDomain, "bob", FullUser()));
    const std::string file = UserFile("bob");

    ASSERT_TRUE(XmlWellFormed(file));
    // A reverse search starting at position 0 can match only at the very beginning, so this tests
    // for a prefix without scanning the rest of the file.
    EXPECT_EQ(ReadFile(file).rfind("<?xml version=\"1.0\" ?>", 0), 0u);
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/@Description"), "Tulm FTP Server User Accounts");
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS"), std::vector<std::string>{"USER"});
    // Compares names, repeats and order at once: a missing, extra or moved element fails here.
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS/USER"), UserElementOrder());

    // The file's order is not the order in which FullUser assigns the switches: Directory_Rename
    // stands before Directory_Make and Directory_Delete.
    const std::vector<std::string> folder_order = {"Path",
                                                   "Alias",
                                                   "Home_Dir",
                                                   "File_Read",
                                                   "File_Write",
                                                   "File_Append",
                                                   "File_Delete",
                                                   "Directory_List",
                                                   "Directory_Rename",
                                                   "Directory_Make",
                                                   "Directory_Delete",
                                                   "File_Rename",
                                                   "Zip_File",
                                                   "Unzip_File"};
    // XPath positions start at 1, so Folder[1] is the entry the C++ code reaches as Folder[0], the
    // home folder.
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS/USER/Folder[1]"), folder_order);
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS/USER/Access_Schedule[2]"),
              (std::vector<std::string>{"Weekday", "TimeFrom", "TimeTo"}));
    // Ip and Refuse are the whole entry; the rule's comment has no element, which is why it is
    // gone after a reload.
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS/USER/Blocked_Ip[1]"),
              (std::vector<std::string>{"Ip", "Refuse"}));
    EXPECT_EQ(XmlChildNames(file, "/USER_ACCOUNTS/USER/File_Mask[2]"),
              (std::vector<std::string>{"Mask", "Refuse"}));

    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/Group[2]/Group_Name"), "web");
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/CurrentCredit"), "5000000000");
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/TotalReceivedBytes"), "-15");
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/EnableAccount"), "0");
    // Weekdays are stored as numbers, here SATURDAY as 6. Renumbering the enumeration would shift
    // the days in existing files.
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/Access_Schedule[2]/Weekday"), "6");
    // The value is read back through an XML parser, so it shows the text after unescaping, with
    // the outer spaces still in place.
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/NotesAddress"), "  1 Main St <rear> & co  ");
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/NotesMemo"), "line one\nline \"two\"");
    EXPECT_EQ(XmlValue(file, "/USER_ACCOUNTS/USER/Folder[1]/Directory_List"), "0");
}

TEST_F(XmlUserStore, RoundTripKeepsEveryField) {
    CAccess_XML_Data store(kDomain);
    const CUser original = FullUser();
    ASSERT_TRUE(store.StoreUser(kDomain, "bob", original));
    // Kept as the reference text, because the second save below overwrites the same file.
    const std::string first = ReadFile(UserFile("bob"));

    CUser loaded;
    ASSERT_TRUE(store.LoadUser(kDomain, "bob", "", loaded, false));
    // These direct comparisons point at the field that broke; the file comparison at the end
    // covers the remaining ones but reports only two differing texts.
    EXPECT_EQ(loaded.Password, original.Password);
    EXPECT_EQ(loaded.Group, original.Group);
    EXPECT_EQ(loaded.CurrentCredit, 5000000000LL);
    EXPECT_EQ(loaded.NotesMemo, original.NotesMemo);
    EXPECT_EQ(loaded.NotesAddress, original.NotesAddress);
    ASSERT_EQ(loaded.Folder.size(), 2u);
    EXPECT_FALSE(loaded.Folder[0].File_Read);
    EXPECT_TRUE(loaded.Folder[0].Directory_Rename);
    // False for the second folder while the first has it true, so the entries were read
    // separately.
    EXPECT_FALSE(loaded.Folder[1].Directory_Make);
    ASSERT_EQ(loaded.Access_Schedule.size(), 2u);
    EXPECT_EQ(loaded.Access_Schedule[1].Weekday, SATURDAY);
    ASSERT_EQ(loaded.Blocked_Ip.size(), 2u);
    EXPECT_FALSE(loaded.Blocked_Ip[1].Refuse);
    ASSERT_EQ(loaded.File_Mask.size(), 2u);
    EXPECT_EQ(loaded.File_Mask[1].Mask, "*.txt");

    // Every field differs from its default, so a field lost on the way changes the file.
    ASSERT_TRUE(store.StoreUser(kDomain, "bob", loaded));
    // Saving the loaded user must give the same bytes. This relies on the writer's output
    // depending on the user alone: a timestamp or a varying order in the file would break it.
    EXPECT_EQ(ReadFile(UserFile("bob")), first);
}

// An empty list is expressed by the absence of its element, not by an empty element, and loading
// must turn that absence back into an empty list.
TEST_F(XmlUserStore, EmptyListsWriteNoElementsAndLoadEmpty) {
    CAccess_XML_Data store(kDomain);
    CUser user;
    user.UserName = "plain";
    ASSERT_TRUE(store.StoreUser(kDomain, "plain", user));
    const std::vector<std::string> names = XmlChildNames(UserFile("plain"), "/USER_ACCOUNTS/USER");
    for (const char* list :
         {"Group", "RatioUnlimitFile", "Access_Schedule", "Folder", "Blocked_Ip", "File_Mask"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(std::count(names.begin(), names.end(), list), 0);
    }
    // Six lists with two entries each make up 12 of the 69 names, so 57 single elements remain.
    // They are written even for a user left at its defaults.
    EXPECT_EQ(names.size(), UserElementOrder().size() - 12);

    CUser loaded;
    ASSERT_TRUE(store.LoadUser(kDomain, "plain", "", loaded, false));
    EXPECT_TRUE(loaded.Group.empty());
    EXPECT_TRUE(loaded.Folder.empty());
    EXPECT_TRUE(loaded.Access_Schedule.empty());
}

// The comment exists only in memory. Address and switch come back, the comment comes back empty,
// so a load followed by a save cannot preserve it.
TEST_F(XmlUserStore, AddressRuleCommentsAreNotStored) {
    CAccess_XML_Data store(kDomain);
    CUser user;
    user.UserName = "carol";
    user.Blocked_Ip = {{"10.0.0.1", "office", true}};
    ASSERT_TRUE(store.StoreUser(kDomain, "carol", user));
    CUser loaded;
    ASSERT_TRUE(store.LoadUser(kDomain, "carol", "", loaded, false));
    ASSERT_EQ(loaded.Blocked_Ip.size(), 1u);
    EXPECT_EQ(loaded.Blocked_Ip[0].Ip, "10.0.0.1");
    EXPECT_TRUE(loaded.Blocked_Ip[0].Comment.empty());
    EXPECT_TRUE(loaded.Blocked_Ip[0].Refuse);
}

// Listing goes by file names alone: the files hold just "<x/>", which is no user, and are still
// listed. The extension is matched without regard to case, as B.XML shows, and c.txt is passed
// over.
TEST_F(XmlUserStore, ListsXmlFilesWithValidNames) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(fs::create_directories(DomainPath("users")));
    for (const char* name : {"a.xml", "B.XML", "c.txt", "d?.xml", "..xml"}) {
        WriteFile(DomainPath(std::string("users/") + name), "<x/>");
    }

    // Filled beforehand to show that the call replaces the text instead of appending to it.
    CStdStr list = "stale";
    // Counted: a, B, d? and "." (all .xml); listed: only the names that can be loaded.
    EXPECT_EQ(store.GetUserList(kDomain, list), 4);
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\nB\n" the loop takes "a" with start moving to 2, then "B" with start moving to 4, the
    // length of the text. A last name without its line feed would leave start short of the end.
    for (size_t end = list.find('\n'); end != std::string::npos; end = list.find('\n', start)) {
        lines.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, list.size()) << "every line ends in a line feed";
    // Directory order is not defined, so the lines are sorted before comparing. Upper case sorts
    // before lower case by character code, hence "B" before "a".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"B", "a"}));

    // This store does not page or sort: page number, column and direction leave the result as it
    // is, and each request returns the complete list with the same count.
    for (int page : {0, 1, 7}) {
        SCOPED_TRACE(page);
        CStdStr paged;
        EXPECT_EQ(store.GetUserListPage(kDomain, paged, page, "LoginCount", "desc"), 4);
        EXPECT_EQ(paged, list);
    }
    // Starts at -1 so that the zeros expected below must have been written by the call. Zero pages
    // fits a store without paging, though GetUserList counts 4 files at this point.
    int count = -1;
    int pages = -1;
    store.GetPageCount(count, pages, kDomain);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pages, 0);
}

// A domain that is not known makes each operation fail or return an empty result. The save in
// particular must not create the domain's folder as a side effect.
TEST_F(XmlUserStore, UnknownDomainGivesNothing) {
    CAccess_XML_Data store("nodomain");
    CStdStr list = "stale";
    EXPECT_EQ(store.GetUserList("nodomain", list), 0);
    EXPECT_TRUE(list.empty());
    CUser user;
    user.UserName = "bob";
    EXPECT_FALSE(store.StoreUser("nodomain", "bob", user));
    EXPECT_FALSE(store.LoadUser("nodomain", "bob", "", user, false));
    EXPECT_FALSE(store.DeleteUser("nodomain", "bob"));
    EXPECT_FALSE(fs::exists("Data/nodomain"));
    EXPECT_TRUE(DomainLogText().empty());
}

// Two names are involved: the requested one selects the file, the stored one is what the caller
// gets. They have to agree apart from case, so a request for "alice" accepts "Alice" and returns
// that spelling.
TEST_F(XmlUserStore, FileNameFindsTheUserAndTheStoredNameWins) {
    CAccess_XML_Data store(kDomain);
    WriteUserFile("alice", "<UserName>Alice</UserName><LoginCount>4</LoginCount>");

    // The load succeeds with a wrong password under either value of the flag, so success here does
    // not mean that the password was verified.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        CUser user;
        EXPECT_TRUE(store.LoadUser(kDomain, "alice", "wrong password", user, check));
        EXPECT_EQ(user.UserName, "Alice");
        EXPECT_EQ(user.LoginCount, 4);
    }
    CUser user;
    // The file is alice.xml, and the lookup keeps the case of the request, so "Alice" finds
    // nothing on a file system that distinguishes case.
    EXPECT_FALSE(store.LoadUser(kDomain, "Alice", "", user, false));
    EXPECT_FALSE(store.LoadUser(kDomain, "nobody", "", user, false));
}

// Only the first block of a user file is read; the users of the others cannot log in, and the
// domain log says so when the file is read.
TEST_F(XmlUserStore, FurtherUserBlocksOfAFileAreNamedInTheLog) {
    CAccess_XML_Data store(kDomain);
    WriteUserFile("alice", "<UserName>alice</UserName><LoginCount>4</LoginCount>");
    CUser user;
    ASSERT_TRUE(store.LoadUser(kDomain, "alice", "", user, false));
    // An ordinary file with a single user leaves no message, so the one expected later stems from
    // the further blocks.
    EXPECT_TRUE(DomainLogText().empty());

    // Rewritten while the store exists: the next load reads the new content and reports it,
    // without a new store being built.
    WriteUserFile("alice",
                  "<UserName>alice</UserName><LoginCount>4</LoginCount></USER>\n"
                  "<USER><UserName>bob</UserName></USER><USER><UserName>carol</UserName>");
    ASSERT_TRUE(store.LoadUser(kDomain, "alice", "", user, false));
    EXPECT_EQ(user.UserName, "alice");
    EXPECT_EQ(user.LoginCount, 4);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("The user file of 'alice' holds more than one user; only its first is "
                       "read, and 'bob', 'carol' in it cannot log in."),
              std::string::npos)
        << log;
}

// A file named after none of its users reads as no user; the log names the file and the users
// that cannot log in, as it does for further blocks.
TEST_F(XmlUserStore, AFileNamedAfterNoneOfItsUsersIsNamedInTheLog) {
    // Built before the file exists, so the message can only come from the load, not from the check
    // made at the start.
    CAccess_XML_Data store(kDomain);
    WriteUserFile("bob", "<UserName>carol</UserName></USER>\n<USER><UserName>dave</UserName>");
    CUser user;
    EXPECT_FALSE(store.LoadUser(kDomain, "bob", "", user, false));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("The user file users/bob.xml holds no user named 'bob', so none is read, "
                       "and 'carol', 'dave' in it cannot log in."),
              std::string::npos)
        << log;
    // The file does hold two users, but the message about a missing match already names both.
    // Reporting the further blocks as well would say it twice.
    EXPECT_EQ(log.find("more than one user"), std::string::npos) << log;
}

// The users of another user's file are never looked for under their own names, so the store
// names them when it starts, before any of them tries to log in.
TEST_F(XmlUserStore, UsersNoLoginReadsAreNamedWhenTheStoreStarts) {
    // The files must exist before the store is constructed below, since the constructor is what
    // looks through them.
    WriteUserFile("dual",
                  "<UserName>dualone</UserName></USER>\n<USER><UserName>dualtwo</UserName>");
    WriteUserFile("alice", "<UserName>alice</UserName></USER>\n<USER><UserName>bob</UserName>");
    WriteUserFile("carol", "<UserName>Carol</UserName>");
    CAccess_XML_Data store(kDomain);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("The user file users/dual.xml holds no user named 'dual', so none is "
                       "read, and 'dualone', 'dualtwo' in it cannot log in."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The user file of 'alice' holds more than one user; only its first is "
                       "read, and 'bob' in it cannot log in."),
              std::string::npos)
        << log;
    // Carol in carol.xml matches apart from case and can log in, so neither her file nor her name
    // belongs in the log.
    EXPECT_EQ(log.find("carol"), std::string::npos) << log;
    // No file dualone.xml exists, and the user's block inside dual.xml is not searched for.
    CUser user;
    EXPECT_FALSE(store.LoadUser(kDomain, "dualone", "", user, false));
}

TEST_F(XmlUserStore, ReadingRules) {
    // One case of the reading rules: the content of USER, whether the load succeeds, and what to
    // check afterwards. Rows that must fail carry a null check, which the loop skips.
    struct Row {
        const char* name;
        std::string body;
        bool loads;
        std::function<void(const CUser&)> check;
    };
    const std::string name = "<UserName>u</UserName>";
    const std::vector<Row> rows = {
        {"new switches absent", name, true,
         [](const CUser& u) {
             // Absent switches do not share one default: weblink and uplink come out on, while key
             // login stays off as long as there is no key path either.
             EXPECT_TRUE(u.EnableWeblink);
             EXPECT_TRUE(u.EnableUplink);
             EXPECT_FALSE(u.EnableSSHPublicKeyAuth);
         }},
        {"switch with a text that is no switch",
         name + "<EnableWeblink>yes</EnableWeblink><EnableUplink>1</EnableUplink>", true,
         [](const CUser& u) {
             // Present but unreadable differs from absent: "yes" turns the weblink off, although
             // leaving the element out turns it on.
             EXPECT_FALSE(u.EnableWeblink);
             EXPECT_TRUE(u.EnableUplink);
         }},
        {"key path turns key login on", name + "<SSHPublicKeyPath>/k.pub</SSHPublicKeyPath>", true,
         [](const CUser& u) { EXPECT_TRUE(u.EnableSSHPublicKeyAuth); }},
        {"empty key path keeps key login off", name + "<SSHPublicKeyPath></SSHPublicKeyPath>", true,
         [](const CUser& u) { EXPECT_FALSE(u.EnableSSHPublicKeyAuth); }},
        {"stored key switch wins",
         name + "<EnableSSHPublicKeyAuth>0</EnableSSHPublicKeyAuth>"
                "<SSHPublicKeyPath>/k.pub</SSHPublicKeyPath>",
         true, [](const CUser& u) { EXPECT_FALSE(u.EnableSSHPublicKeyAuth); }},
        {"texts that do not convert",
         name + "<ProtocolType>abc</ProtocolType><EnableAccount></EnableAccount>"
                "<MaxConnection> 5</MaxConnection><RatioDownload>x</RatioDownload>"
                "<CurrentCredit>12a</CurrentCredit><EnablePassword>2</EnablePassword>",
         true,
         [](const CUser& u) {
             // Conversion takes the whole text or nothing: "12a" gives 0 rather than 12, and " 5"
             // gives 0 because of its leading space. The fallback belongs to the field:
             // ProtocolType falls back to 63, and an empty EnableAccount to true.
             EXPECT_EQ(u.ProtocolType, 63);
             EXPECT_TRUE(u.EnableAccount);
             EXPECT_EQ(u.MaxConnection, 0);
             EXPECT_EQ(u.RatioDownload, 0);
             EXPECT_EQ(u.CurrentCredit, 0);
             EXPECT_TRUE(u.EnablePassword);
         }},
        {"only the first of a single element counts",
         name + "<LoginCount>1</LoginCount><LoginCount>2</LoginCount>", true,
         [](const CUser& u) { EXPECT_EQ(u.LoginCount, 1); }},
        {"lists without groups",
         name + "<RatioUnlimitFile><FileName>*.nfo</FileName></RatioUnlimitFile>"
                "<RatioUnlimitFile></RatioUnlimitFile><Group></Group>",
         true,
         [](const CUser& u) {
             // An entry without its inner element is dropped rather than loaded as an empty
             // string: of two RatioUnlimitFile elements one remains, and the lone empty Group
             // leaves the list empty.
             EXPECT_EQ(u.RatioUnlimitFile, std::vector<CStdStr>{"*.nfo"});
             EXPECT_TRUE(u.Group.empty());
         }},
        {"folders without a path are dropped",
         name + "<Folder><Alias>x</Alias></Folder><Folder><Path></Path></Folder>"
                "<Folder><Path>/srv</Path><File_Write>1</File_Write></Folder>",
         true,
         [](const CUser& u) {
             // Three folders are given, but one lacks a path and one has an empty path, so a
             // single entry is left. Its reading and listing rights are on without being stored.
             ASSERT_EQ(u.Folder.size(), 1u);
             EXPECT_EQ(u.Folder[0].Path, "/srv");
             EXPECT_TRUE(u.Folder[0].File_Read);
             EXPECT_TRUE(u.Folder[0].Directory_List);
             EXPECT_TRUE(u.Folder[0].File_Write);
         }},
        {"schedule times",
         name + "<Access_Schedule><Weekday>2</Weekday><TimeFrom> 7:5:0 </TimeFrom>"
                "<TimeTo>24:00:00</TimeTo></Access_Schedule>"
                "<Access_Schedule><TimeFrom>25:00:00</TimeFrom></Access_Schedule>",
         true,
         [](const CUser& u) {
             // A readable time is trimmed and padded, " 7:5:0 " becoming "07:05:00". Hours 24 and
             // 25 are out of range, and such a time is replaced just as a missing one is: 06:00:00
             // for the start, 20:00:00 for the end. An entry without a weekday counts as Sunday,
             // and it is kept.
             ASSERT_EQ(u.Access_Schedule.size(), 2u);
             EXPECT_EQ(u.Access_Schedule[0].Weekday, TUESDAY);
             EXPECT_EQ(u.Access_Schedule[0].TimeFrom, "07:05:00");
             EXPECT_EQ(u.Access_Schedule[0].TimeTo, "20:00:00");
             EXPECT_EQ(u.Access_Schedule[1].Weekday, SUNDAY);
             EXPECT_EQ(u.Access_Schedule[1].TimeFrom, "06:00:00");
             EXPECT_EQ(u.Access_Schedule[1].TimeTo, "20:00:00");
         }},
        {"refuse switches",
         name + "<Blocked_Ip><Ip>1.2.3.4</Ip><Refuse>maybe</Refuse></Blocked_Ip>"
                "<Blocked_Ip><Ip>5.6.7.8</Ip></Blocked_Ip>"
                "<File_Mask><Mask>*.a</Mask><Refuse>maybe</Refuse></File_Mask>"
                "<File_Mask><Mask>*.b</Mask></File_Mask>",
         true,
         [](const CUser& u) {
             // A missing Refuse means true, whereas a text that is no switch means false. Both
             // kinds of rule follow this, so the two cases must stay distinct in the reader.
             ASSERT_EQ(u.Blocked_Ip.size(), 2u);
             EXPECT_FALSE(u.Blocked_Ip[0].Refuse);
             EXPECT_TRUE(u.Blocked_Ip[1].Refuse);
             ASSERT_EQ(u.File_Mask.size(), 2u);
             EXPECT_FALSE(u.File_Mask[0].Refuse);
             EXPECT_TRUE(u.File_Mask[1].Refuse);
         }},
        {"elements in any order", "<LoginCount>3</LoginCount>" + name + "<Password>abc</Password>",
         true,
         [](const CUser& u) {
             // The writer has a fixed order, but the reader must not depend on it: LoginCount is
             // found although it precedes UserName.
             EXPECT_EQ(u.LoginCount, 3);
             EXPECT_EQ(u.Password, "abc");
         }},
        {"no UserName", "<LoginCount>3</LoginCount>", false, nullptr},
        {"another UserName", "<UserName>v</UserName>", false, nullptr},
    };
    CAccess_XML_Data store(kDomain);
    // Each row overwrites the same u.xml and loads into a new CUser, so no value carries over from
    // the row before. One store serves all rows, which also requires it to read the file again
    // each time.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteUserFile("u", row.body);
        CUser user;
        // A wrong result here ends the test, since the field checks would be meaningless. A failed
        // ASSERT inside a row's function leaves just that function, and the next row still runs.
        ASSERT_EQ(store.LoadUser(kDomain, "u", "", user, false), row.loads);
        if (row.check) {
            row.check(user);
        }
    }
}

// Covers text that does not parse, a wrong root element, and a user name standing directly below
// the root without a USER block. The load fails in each case and logs nothing.
TEST_F(XmlUserStore, DamagedFilesDoNotLoad) {
    CAccess_XML_Data store(kDomain);
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"not XML", "this is not xml <"},
        {"other root",
         "<?xml version=\"1.0\" ?><GROUP_ACCOUNTS><USER><UserName>u</UserName>"
         "</USER></GROUP_ACCOUNTS>"},
        {"no USER",
         "<?xml version=\"1.0\" ?><USER_ACCOUNTS><UserName>u</UserName>"
         "</USER_ACCOUNTS>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        WriteFile(UserFile("u"), row.second);
        CUser user;
        EXPECT_FALSE(store.LoadUser(kDomain, "u", "", user, false));
    }
    EXPECT_TRUE(DomainLogText().empty());
}

TEST_F(XmlUserStore, DeleteRemovesTheFileOrLogsWhy) {
    CAccess_XML_Data store(kDomain);
    CUser user;
    user.UserName = "dave";
    ASSERT_TRUE(store.StoreUser(kDomain, "dave", user));
    // Deleting an account leaves a backup beside it alone. The next construction clears it up, as
    // the case "backup without its file" in the interrupted saves test shows.
    WriteFile(UserFile("dave") + ".bakfile", "old");
    EXPECT_TRUE(store.DeleteUser(kDomain, "dave"));
    EXPECT_FALSE(fs::exists(UserFile("dave")));
    EXPECT_TRUE(fs::exists(UserFile("dave") + ".bakfile"));
    EXPECT_TRUE(DomainLogText().empty());

    // Deleting a user that has no file is a failure, returned as false and logged with the name.
    EXPECT_FALSE(store.DeleteUser(kDomain, "ghost"));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("[13] "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to delete user: ghost"), std::string::npos) << log;
}

// Account names become file names: a name that steps out of the users directory must reach no
// file there or anywhere else.
TEST_F(XmlUserStore, RefusesNamesThatAreNoFileName) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(fs::create_directories(DomainPath("users")));
    // A well-formed user file one level up, which "../outside" would reach.
    const std::string outside = DomainPath("outside.xml");
    // The stored name equals the name requested, so a load that did follow "../outside" would
    // succeed. The refusal must thus come from the name itself and not from a mismatch in the
    // file.
    const std::string outside_text =
        "<?xml version=\"1.0\" ?><USER_ACCOUNTS><USER><UserName>../outside</UserName>"
        "<LoginCount>9</LoginCount></USER></USER_ACCOUNTS>";
    WriteFile(outside, outside_text);

    // The absolute path lacks ".xml" because the store appends it, which would lead to the outside
    // file. The NUL case passes its length, 17, explicitly: built from the literal alone, the
    // string would end after "ok" and be an ordinary name.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"parent step", "../outside"},
        {"absolute path", DomainPath("outside")},
        {"sub-directory", "sub/x"},
        {"backslash", "..\\outside"},
        {"dot", "."},
        {"dot dot", ".."},
        {"NUL byte", std::string("ok\0/../../outside", 17)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        CUser user;
        // Matches the requested name, so that saving cannot be refused because the two differ.
        user.UserName = row.second;
        EXPECT_FALSE(store.LoadUser(kDomain, row.second, "", user, false));
        EXPECT_FALSE(store.StoreUser(kDomain, row.second, user));
        EXPECT_FALSE(store.UpdateUser(kDomain, row.second, user));
        EXPECT_FALSE(store.DeleteUser(kDomain, row.second));
    }
    // Unchanged text shows that neither a save nor a delete reached the file, and the empty users
    // folder shows that nothing was created there under a shortened or altered name.
    EXPECT_EQ(ReadFile(outside), outside_text);
    EXPECT_TRUE(fs::is_empty(DomainPath("users")));
}

// A save that does not reach the disk must not be reported as done: the caller keeps the
// statistics marked as changed and retries. The retries, every few seconds while the disk stays
// full, log the failure once, and the write that succeeds says so.
TEST_F(XmlUserStore, FailedSaveIsReportedAndLogged) {
    CAccess_XML_Data store(kDomain);
    ASSERT_TRUE(fs::create_directories(UserFile("erin")));  // a directory where the file goes
    CUser user;
    user.UserName = "erin";
    user.TotalSentBytes = 99;
    // The directory occupies the path of the file, so the save cannot put a file there.
    EXPECT_FALSE(store.StoreUser(kDomain, "erin", user));
    // Together with the StoreUser call above this makes four failures through two functions, which
    // share one log line for the user.
    for (int retry = 0; retry < 3; ++retry) {
        EXPECT_FALSE(store.UpdateUser(kDomain, "erin", user));
    }
    std::string log = DomainLogText();
    EXPECT_NE(log.find("[13] "), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "Failed to store user: erin"), 1u) << log;

    // Removes the obstacle, after which the same store must recover without being rebuilt.
    fs::remove(UserFile("erin"));
    EXPECT_TRUE(store.UpdateUser(kDomain, "erin", user));
    // The second success follows no failure, so it must not repeat the recovery message; the count
    // of one below depends on this call.
    EXPECT_TRUE(store.UpdateUser(kDomain, "erin", user));
    CUser loaded;
    ASSERT_TRUE(store.LoadUser(kDomain, "erin", "", loaded, false));
    EXPECT_EQ(loaded.TotalSentBytes, 99);
    log = DomainLogText();
    EXPECT_EQ(Occurrences(log, "Stored user: erin, whose earlier writes had failed."), 1u) << log;

    // Swaps the saved file for a directory again to start a second run of failures. The log text
    // covers the whole test, so the expected count is 2: one line for each run.
    ASSERT_TRUE(fs::remove(UserFile("erin")) && fs::create_directories(UserFile("erin")));
    EXPECT_FALSE(store.UpdateUser(kDomain, "erin", user));
    EXPECT_EQ(Occurrences(DomainLogText(), "Failed to store user: erin"), 2u)
        << "a new run of failures is logged again";
}

// The rule for a leftover .bakfile: with content, it replaces an empty account file and is
// otherwise removed. A complete file wins over it, and a missing file is not created again, so a
// deleted account does not return. An empty backup has nothing to restore and stays.
TEST_F(XmlUserStore, ConstructionFinishesInterruptedSaves) {
    // Starting state on disk and the state expected after construction. The text expected for the
    // account is compared only if the account file should exist.
    struct Row {
        const char* name;
        bool account_file;
        std::string account_text;
        std::string backup_text;
        bool account_after;
        std::string account_after_text;
        bool backup_after;
    };
    const std::vector<Row> rows = {
        {"backup beside an empty file", true, "", "0123456789", true, "0123456789", false},
        {"backup beside a complete file", true, "current", "0123456789", true, "current", false},
        {"backup without its file", false, "", "0123456789", false, "", false},
        {"empty backup", true, "", "", true, "", true},
    };
    for (const char* folder : {"users", "groups"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(folder) + ": " + row.name);
            const std::string account = DomainPath(std::string(folder) + "/bob.xml");
            const std::string backup = account + ".bakfile";
            boost::system::error_code ignored;
            // Clears what the previous row left behind. This overload reports through the error
            // code instead of throwing, and the result is not checked.
            fs::remove_all(DomainPath(folder), ignored);
            if (row.account_file) {
                WriteFile(account, row.account_text);
            }
            WriteFile(backup, row.backup_text);

            // The constructor is the step under test; the object is not used afterwards.
            CAccess_XML_Data store(kDomain);

            EXPECT_EQ(fs::exists(account), row.account_after);
            if (row.account_after) {
                EXPECT_EQ(ReadFile(account), row.account_after_text);
            }
            EXPECT_EQ(fs::exists(backup), row.backup_after);
        }
    }
}

// The start that puts a backup back in place of an empty account file is cut short, as a kill or
// a full disk would cut it: the next start still finds the account whole.
TEST_F(XmlUserStore, ARestoreCutShortLosesNoAccount) {
    const std::string text =
        "<?xml version=\"1.0\" ?>\n<USER_ACCOUNTS Description=\"x\">\n<USER><UserName>bob"
        "</UserName><LoginCount>7</LoginCount></USER>\n</USER_ACCOUNTS>\n";
    for (const char* folder : {"users", "groups"}) {
        SCOPED_TRACE(folder);
        const std::string account = DomainPath(std::string(folder) + "/bob.xml");
        const std::string backup = account + ".bakfile";
        // Both files are written before the limit applies, since it would cut the backup short as
        // well.
        WriteFile(account, "");
        WriteFile(backup, text);

        {
            // No file may grow past a few bytes during the first start.
            FileSizeLimit cut_short(8);
            CAccess_XML_Data first_start(kDomain);
        }

        // The state between the two starts is left open: the first may have finished or not. What
        // counts is that after this one the account is complete and the backup gone.
        CAccess_XML_Data next_start(kDomain);
        ASSERT_TRUE(fs::exists(account));
        EXPECT_EQ(ReadFile(account), text);
        EXPECT_FALSE(fs::exists(backup));
    }
}

}  // namespace
