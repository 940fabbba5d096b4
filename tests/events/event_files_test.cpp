/*
 * Checks how an event manager keeps its FTP, SSH and web handlers in XML files: what saving
 * writes, what loading accepts, and what happens to a file that cannot be read or written.
 * Creating the manager in the registry loads the files and removing it writes them, so the tests
 * control persistence by closing and reopening it. Reload does so to read back saved handlers,
 * while LoadFile puts a prepared file in place between the two steps. Both replace the manager, so
 * Events() has to be called again after them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "events/event_fixture.h"

namespace fs = boost::filesystem;

namespace {

using EventFiles = EventTest;

// A manager made anew reads what the files hold.
void Reload() {
    CMultiBase<CEventManager>::uninstance(EventTest::kDomain);
    CMultiBase<CEventManager>::createinstance(EventTest::kDomain);
}

// Closing the manager writes its files, so the file to read is put in place after that.
void LoadFile(const std::string& name, const std::string& content) {
    CMultiBase<CEventManager>::uninstance(EventTest::kDomain);
    InstallationFiles::WriteFile(EventTest::DomainPath(name), content);
    CMultiBase<CEventManager>::createinstance(EventTest::kDomain);
}

// Wraps the elements in the EVENT_LIST root that the loader asks for; under another root nothing
// is loaded.
std::string FtpFile(const std::string& events) {
    return "<?xml version=\"1.0\" ?>\n<EVENT_LIST Description=\"x\">\n" + events +
           "</EVENT_LIST>\n";
}

}  // namespace

TEST_F(EventFiles, NewDomainStartsResetAndWritesNoFile) {
    for (int index : {0, 10, 26}) {
        EXPECT_EQ(Events().GetFTPEvent(index), tag_event());
    }
    EXPECT_EQ(Events().GetWebEvent(24), tag_event());
    // Reading handlers must not create a file. SetUp has removed the one an earlier test may have
    // left.
    EXPECT_FALSE(fs::exists(DomainPath("ftpevents.xml")));
}

// Reading below the table gives the first event and reading above it the last. Writing is clamped
// too: the SSH table ends at 24, so index 25 lands there, while the FTP table goes up to 26.
TEST_F(EventFiles, IndicesAreClampedIntoEachTable) {
    tag_event first;
    first.Log_Text = "first";
    tag_event last;
    last.Log_Text = "last";
    Events().SetFTPEvent(0, first);
    Events().SetFTPEvent(26, last);
    EXPECT_EQ(Events().GetFTPEvent(-3).Log_Text, "first");
    EXPECT_EQ(Events().GetFTPEvent(40).Log_Text, "last");
    Events().SetSSHEvent(25, last);
    EXPECT_EQ(Events().GetSSHEvent(24).Log_Text, "last");
}

// A handler the file could not take is not kept: the domain acts on what its file holds.
TEST_F(EventFiles, AHandlerTheFileCannotTakeIsTakenBack) {
    tag_event stored;
    stored.Log_Text = "stored";
    ASSERT_TRUE(Events().SetFTPEvent(3, stored));
    // A directory with the file's name makes the next save fail even for root, whom a missing
    // write permission would not stop.
    fs::remove(DomainPath("ftpevents.xml"));
    fs::create_directory(DomainPath("ftpevents.xml"));
    tag_event changed;
    changed.Log_Text = "changed";
    EXPECT_FALSE(Events().SetFTPEvent(3, changed));
    EXPECT_EQ(Events().GetFTPEvent(3).Log_Text, "stored");
    // Taken away again because closing the manager in TearDown writes this file.
    fs::remove(DomainPath("ftpevents.xml"));
}

// The texts hold what XML handling tends to change: markup characters, quotes, tabs, and line
// breaks of both kinds.
TEST_F(EventFiles, SavedTextsReadBackUnchanged) {
    tag_event record;
    record.Enable_Execute = true;
    record.Execute_FileName = "/usr/bin/prog";
    record.Param_String = "a < b & \"c\" 'd'";
    record.Enable_LogFile = true;
    // Leading blanks are kept when other text follows them; the subject below consists of blanks
    // alone and is not kept.
    record.Log_FileName = "  leading spaces";
    record.Log_Text = "line one\nline two\r\n\ttabbed";
    record.Mail_To = "a@example.com";
    record.Mail_Subject = "   ";
    record.Priority = -1;
    record.Enable_Lua = true;
    record.Lua_Script = "for i = 1, 2 do\n  x = '<&>'\nend";
    // Setting a handler saves at once, and only the file of its own table: webevents.xml appears
    // while ftpevents.xml still does not exist. Index 13 is OnChangePassword in the web table.
    Events().SetWebEvent(13, record);
    EXPECT_FALSE(fs::exists(DomainPath("ftpevents.xml")));
    const std::string file = InstallationFiles::ReadFile(DomainPath("webevents.xml"));
    EXPECT_NE(file.find("<Event_Name>OnChangePassword</Event_Name>"), std::string::npos);
    EXPECT_NE(file.find("<Priority>-1</Priority>"), std::string::npos);

    // A new manager has only the file to go by, so the comparison cannot pass on values left in
    // memory.
    Reload();
    tag_event expected = record;
    expected.Mail_Subject = "";  // white space alone reads back empty
    EXPECT_EQ(Events().GetWebEvent(13), expected);
}

TEST_F(EventFiles, LoadingAppliesElementsByName) {
    struct Case {
        const char* name;
        std::string events;
        int index;
        tag_event expected;
    };
    tag_event mail_only;
    mail_only.Enable_Mail = true;
    mail_only.Mail_To = "x@example.com";
    tag_event merged;
    merged.Log_Text = "b";
    merged.Mail_To = "x";
    // Left at its defaults: the expectation for input that must change nothing.
    tag_event reset;
    tag_event last;
    last.Log_Text = "last";
    // In the merge case the first element sets Log_Text "a" and Mail_To "x", and the second only
    // Log_Text "b", which gives "b" and "x". In the strict case "true", " 1", "yes" and "2x" are
    // each refused whole, so the "2" of "2x" is not taken either.
    const std::vector<Case> cases = {
        {"only the given elements change",
         "<FTP_EVENT><Event_Name>OnFileUploaded</Event_Name><Enable_Mail>1</Enable_Mail>"
         "<Mail_To>x@example.com</Mail_To></FTP_EVENT>",
         10, mail_only},
        {"a later element of the same name applies over the earlier",
         "<FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name><Log_Text>a</Log_Text>"
         "<Mail_To>x</Mail_To></FTP_EVENT>"
         "<FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name><Log_Text>b</Log_Text></FTP_EVENT>",
         0, merged},
        {"switches and priority convert strictly",
         "<FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name><Enable_Execute>true</Enable_Execute>"
         "<Enable_LogFile> 1</Enable_LogFile><Enable_Lua>yes</Enable_Lua>"
         "<Priority>2x</Priority></FTP_EVENT>",
         0, reset},
        {"order in the file does not matter",
         "<FTP_EVENT><Event_Name>BeforeDirDeleted</Event_Name><Log_Text>last</Log_Text>"
         "</FTP_EVENT><FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name></FTP_EVENT>",
         26, last},
        {"a name of another table is ignored",
         "<FTP_EVENT><Event_Name>OnChangePassword</Event_Name><Log_Text>x</Log_Text>"
         "</FTP_EVENT>",
         13, reset},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        LoadFile("ftpevents.xml", FtpFile(row.events));
        EXPECT_EQ(Events().GetFTPEvent(row.index), row.expected);
    }
}

// The element is well formed and names a known event, but it is the root itself and not a child of
// EVENT_LIST.
TEST_F(EventFiles, OtherRootLoadsNothing) {
    LoadFile("ftpevents.xml",
             "<?xml version=\"1.0\" ?>\n<FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name>"
             "<Log_Text>x</Log_Text></FTP_EVENT>\n");
    EXPECT_EQ(Events().GetFTPEvent(0), tag_event());
}

// Closing rewrites every file; a file that could not be read must not be lost silently.
TEST_F(EventFiles, MalformedFileIsLoggedAndKeptAside) {
    // Ends inside an element, so no XML parser accepts it.
    const std::string broken =
        "<?xml version=\"1.0\" ?>\n<EVENT_LIST><FTP_EVENT><Event_Name>OnUserLoggedIn";
    LoadFile("sshevents.xml", broken);
    EXPECT_NE(DomainLogText().find("Failed to load ssh event configure."), std::string::npos)
        << DomainLogText();
    EXPECT_NE(DomainLogText().find("kept as "), std::string::npos) << DomainLogText();
    Reload();  // closing wrote a fresh file
    // One copy of the broken text, whatever kept it.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(DomainPath(""))) {
        const std::string name = entry.path().filename().string();
        // The dot at the end of the prefix leaves out the live sshevents.xml, which closing the
        // manager has written anew.
        if (name.rfind("sshevents.xml.", 0) == 0) {
            kept.push_back(name + ":" + InstallationFiles::ReadFile(entry.path().string()));
        }
    }
    // Comparing the whole list checks the number of copies, the name and the content together: a
    // second copy made by the reload would fail here too.
    EXPECT_EQ(kept, std::vector<std::string>{"sshevents.xml.damaged:" + broken});
}
