/*
 * Exercises the per-domain option store against a real settings file, checking the values it holds
 * in memory, the XML it leaves on disk and the messages it logs. A typical test builds a manager,
 * which reads or creates the file, changes something through it, then reads the file directly or
 * builds a second manager to see what survived. Closing a manager may write the file too, so the
 * scope of each handle is part of the test. The later tests make writes fail, break the file, edit
 * it from outside or run reloads on another thread.
 */
#include "config/option_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/domain_fixture.h"
#include "config/domain_log.h"
#include "config/system_log.h"
#include "core/xml_file.h"

namespace {

// The handle calls Close() where a plain unique_ptr would call delete. Ending a scope or calling
// reset() therefore runs the same shutdown path as the program, including whatever the manager
// still has to write at that point.
struct CloseManager {
    void operator()(COptionManager* manager) const { manager->Close(); }
};
using ManagerHandle = std::unique_ptr<COptionManager, CloseManager>;

// No reload check runs during the test unless it asks for one.
COptionManager::Timing QuietTiming() {
    // CheckPeriod keeps its default, which does not matter while the first check is an hour away.
    // A test that wants the timer sets FirstCheck itself.
    COptionManager::Timing timing;
    timing.FirstCheck = std::chrono::hours(1);
    timing.ClosePoll = std::chrono::milliseconds(5);
    return timing;
}

std::string SettingsText(const std::string& children) {
    return "<?xml version=\"1.0\" ?>\n<DOMAIN_OPTION Description=\"Tulm FTP Server Domain "
           "settings\">\n" +
           children + "</DOMAIN_OPTION>\n";
}

// The text is not escaped. That lets a caller nest elements by passing the result of one call as
// the text of another, as the Transfer_Limit blocks do, but a literal < or & would have to be
// escaped by the caller.
std::string Element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

// Gives each test managers for one domain, a direct view of the settings file that bypasses the
// manager, and the text of both logs. Reading the file separately matters because several tests
// expect memory and disk to differ for a while.
class OptionManagerTest : public DomainInstallTest {
protected:
    // Construction already reads the settings file or creates it, so a test that needs a prepared
    // file writes it before calling this. A second call for the same domain stands for a restart
    // and belongs after the first handle has closed.
    ManagerHandle Make(const COptionManager::Timing& timing = QuietTiming()) {
        return ManagerHandle(new COptionManager(kDomain, timing));
    }

    // The text of the first element of that name in the settings file on disk.
    std::string FileValue(const char* name, const char* block = nullptr) {
        // The file is parsed afresh on each call, so the result is what is on disk now. The
        // markers <unreadable> and <absent> keep a failed parse and a missing element apart from
        // an element that is there but empty, which gives "".
        TiXmlDocument doc;
        if (!g_LoadXmlFile(doc, SettingsPath())) {
            return "<unreadable>";
        }
        const TiXmlElement* parent = doc.RootElement();
        if (parent && block) {
            parent = parent->FirstChildElement(block);
        }
        const TiXmlElement* element = parent ? parent->FirstChildElement(name) : nullptr;
        if (!element) {
            return "<absent>";
        }
        // TinyXML returns null from GetText() for an element without text, and a std::string must
        // not be built from null.
        return element->GetText() ? element->GetText() : "";
    }

    // A domain log in the registry, for the failures the manager writes there.
    void RegisterDomainLog() { CMultiBase<CDomainLog>::createinstance(kDomain); }
    std::string DomainLogText() {
        // Without RegisterDomainLog() there is no domain log, and the result is an empty string. A
        // test that checks for a missing text has to register the log first, or the check passes
        // without proving anything.
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        return log.valid() ? std::string(log->GetAllLog()) : std::string();
    }
    std::string SystemLogText() {
        return std::string(CSingletonBase<CSystemLog>::instance()->GetAllLog());
    }
    // The logs live in registries outside the test object. They are dropped here so that messages
    // of one test cannot satisfy or spoil the log checks of the next.
    void TearDown() override {
        CMultiBase<CDomainLog>::uninstance(kDomain);
        CSingletonBase<CSystemLog>::uninstance();
        DomainInstallTest::TearDown();
    }
};

// Walks the new file and the option table side by side, so the order of the elements is checked as
// well as their names and values. The file must be readable by its owner only, since it also holds
// passwords such as MYSQL_Password.
TEST_F(OptionManagerTest, NewDomainGetsPrivateFileOfDefaultsWithEveryOptionAndTheTransferLimit) {
    ManagerHandle manager = Make();
    EXPECT_EQ(FileMode(SettingsPath()), 0600u);
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Min_Passive_Port), 1024);
    EXPECT_EQ(manager->GetOptionStr(DomainOption::Logfile_Name), "%Y-%M-%D.log");

    TiXmlDocument doc;
    ASSERT_TRUE(g_LoadXmlFile(doc, SettingsPath()));
    // ToDeclaration() gives null when the first node is something else, so this also checks that
    // the declaration comes before the root.
    const TiXmlDeclaration* declaration = doc.FirstChild()->ToDeclaration();
    ASSERT_NE(declaration, nullptr);
    EXPECT_STREQ(declaration->Version(), "1.0");
    const TiXmlElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "DOMAIN_OPTION");
    ASSERT_NE(root->Attribute("Description"), nullptr);
    EXPECT_STREQ(root->Attribute("Description"), "Tulm FTP Server Domain settings");

    const TiXmlElement* element = root->FirstChildElement();
    for (int index = 0; index < DOMAIN_OPTIONS_NUM; ++index) {
        const t_Option& entry = m_Domain_Options[index];
        SCOPED_TRACE(entry.Name);
        ASSERT_NE(element, nullptr);
        EXPECT_STREQ(element->Value(), entry.Name);
        EXPECT_STREQ(element->GetText() ? element->GetText() : "", entry.Default);
        element = element->NextSiblingElement();
    }
    // The walk has used up one element for each table row, so the next sibling must be the
    // transfer block. Its fields are compared in table order in the same way, and the null check
    // after the loop proves there is no extra one.
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->Value(), "Transfer_Limit");
    const TiXmlElement* field = element->FirstChildElement();
    for (const t_TransferLimitField& row : g_TransferLimitFields) {
        SCOPED_TRACE(row.Name);
        ASSERT_NE(field, nullptr);
        EXPECT_STREQ(field->Value(), row.Name);
        EXPECT_STREQ(field->GetText(), "0");
        field = field->NextSiblingElement();
    }
    EXPECT_EQ(field, nullptr);
    // Empty lists write no elements.
    EXPECT_EQ(element->NextSiblingElement(), nullptr);
}

TEST_F(OptionManagerTest, EverythingRoundTripsThroughTheFile) {
    // Each part can be lost in XML: leading blanks, the newline and the tab to white space
    // condensing, the markup to missing escaping. The text &amp; must come back as those five
    // characters, not as a single &, which would show that it was unescaped once too often.
    const CStdStr awkward = "  leading blanks\nsecond line <b>&amp; \"quoted\" 'x'\t";
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    limit.Transfer_Limit_Reset_Time = 1736150587;
    limit.Enable_Download_Limit_Monthly = true;
    // The value is 21474836483. Cut to 32 bits it would come back as 3, so a narrow conversion on
    // either the write or the read side shows up here.
    limit.Current_Download_Size_Monthly = 4294967296LL * 5 + 3;
    limit.Max_Download_Size_Monthly = 1LL << 45;
    limit.Max_Upload_Size_Hourly = 123456789012LL;
    const std::vector<CBlockedIp> blocked = {{"10.0.0.*", "office", false},
                                             {"192.168.1.1", "", true}};
    const std::vector<CWhitelistIp> white = {{"127.0.0.1", "local"}};
    const std::vector<CFileMask> masks = {{"*.exe", true}, {"*.txt", false}};
    const std::vector<CStdStr> sfv = {"/srv/ftp/releases"};

    // Holds what the first manager reports for every option, including those the test never sets.
    // The comparison after the reload therefore covers untouched defaults as well as the changed
    // values.
    std::vector<OptionValue> saved;
    {
        ManagerHandle manager = Make();
        manager->SetOption(DomainOption::Domain_Max_Session, 25);
        manager->SetOption(DomainOption::Max_Number_Sessions_Per_User_Account, -7);
        manager->SetOption(DomainOption::Welcome_Message, awkward);
        manager->SetOption(DomainOption::MYSQL_Password, CStdStr("p<a>ss&"));
        manager->SetOption(DomainOption::Fixed_Ip, CStdStr());
        // With false the record is taken as the running one and is not saved by this call. The
        // list updates that follow write the file and carry it along.
        manager->UpdateTransferLimit(limit, false);
        EXPECT_TRUE(manager->UpdateBlockIpList(blocked));
        EXPECT_TRUE(manager->UpdateWhiteList(white));
        EXPECT_TRUE(manager->UpdateFileMaskList(masks));
        EXPECT_TRUE(manager->UpdateSfvDirList(sfv));
        for (int index = 0; index < DOMAIN_OPTIONS_NUM; ++index) {
            // Type 1 options are read as numbers, the others as strings. OptionValue holds either,
            // so one vector can keep both kinds in table order.
            if (m_Domain_Options[index].Type == 1) {
                saved.emplace_back(manager->GetOptionVal(index));
            } else {
                saved.emplace_back(manager->GetOptionStr(index));
            }
        }
    }
    EXPECT_EQ(FileMode(SettingsPath()), 0600u);

    ManagerHandle reloaded = Make();
    for (int index = 0; index < DOMAIN_OPTIONS_NUM; ++index) {
        SCOPED_TRACE(m_Domain_Options[index].Name);
        if (m_Domain_Options[index].Type == 1) {
            EXPECT_EQ(OptionValue(reloaded->GetOptionVal(index)), saved[index]);
        } else {
            EXPECT_EQ(OptionValue(reloaded->GetOptionStr(index)), saved[index]);
        }
    }
    EXPECT_EQ(reloaded->GetOptionStr(DomainOption::Welcome_Message), awkward);
    EXPECT_EQ(reloaded->GetOptionVal(DomainOption::Max_Number_Sessions_Per_User_Account), -7);

    CTransferLimit loaded;
    reloaded->GetTransferLimit(loaded, false);
    EXPECT_EQ(loaded, limit);

    // Starts with a leftover entry to show that the getter replaces the contents of the vector. If
    // it appended, the size check would see three entries.
    std::vector<CBlockedIp> got_blocked{{"stale", "", true}};
    reloaded->GetBlockIpList(got_blocked);
    ASSERT_EQ(got_blocked.size(), blocked.size());
    for (size_t i = 0; i < blocked.size(); ++i) {
        EXPECT_EQ(got_blocked[i].Ip, blocked[i].Ip);
        EXPECT_EQ(got_blocked[i].Comment, blocked[i].Comment);
        EXPECT_EQ(got_blocked[i].Refuse, blocked[i].Refuse);
    }
    std::vector<CWhitelistIp> got_white;
    reloaded->GetWhiteList(got_white);
    ASSERT_EQ(got_white.size(), 1u);
    EXPECT_EQ(got_white[0].Ip, "127.0.0.1");
    EXPECT_EQ(got_white[0].Comment, "local");
    std::vector<CFileMask> got_masks;
    reloaded->GetFileMaskList(got_masks);
    ASSERT_EQ(got_masks.size(), 2u);
    EXPECT_EQ(got_masks[1].Mask, "*.txt");
    EXPECT_FALSE(got_masks[1].Refuse);
    std::vector<CStdStr> got_sfv;
    reloaded->GetSfvDirList(got_sfv);
    EXPECT_EQ(got_sfv, sfv);
}

TEST_F(OptionManagerTest, PassivePortsRotateThroughTheRange) {
    struct Row {
        const char* name;
        int32_t min_port;
        int32_t max_port;
        std::vector<int32_t> expected;
    };
    // The default range 1024 to 1054 has 31 ports, so two rounds make 62 calls. The 32nd call must
    // give 1024 again, which checks that the maximum itself is handed out before the wrap.
    std::vector<int32_t> two_rounds;
    for (int round = 0; round < 2; ++round) {
        for (int32_t port = 1024; port <= 1054; ++port) {
            two_rounds.push_back(port);
        }
    }
    const Row rows[] = {
        {"default range twice", 1024, 1054, two_rounds},
        {"single port", 5000, 5000, {5000, 5000, 5000}},
        {"maximum below minimum", 2000, 1500, {2000, 2000, 2000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagerHandle manager = Make();
        // The two bounds are set one after the other, so the range is upside down for a moment,
        // for example 5000 to 1054. SetOption accepts that; the order of the bounds is repaired
        // only on load, and GetPassivePort answers with the minimum while the maximum is lower.
        manager->SetOption(DomainOption::Min_Passive_Port, row.min_port);
        manager->SetOption(DomainOption::Max_Passive_Port, row.max_port);
        std::vector<int32_t> got;
        for (size_t i = 0; i < row.expected.size(); ++i) {
            got.push_back(manager->GetPassivePort());
        }
        EXPECT_EQ(got, row.expected);
    }

    // A changed range applies from the next call.
    boost::filesystem::remove(SettingsPath());
    // The file was removed because the last row left 2000 and 1500 in it, and this part needs the
    // default range. After 1025 the rotation would go on with 1026, which lies outside 3000 to
    // 3001, so it starts at the new minimum and then wraps after two ports.
    ManagerHandle manager = Make();
    EXPECT_EQ(manager->GetPassivePort(), 1024);
    EXPECT_EQ(manager->GetPassivePort(), 1025);
    manager->SetOption(DomainOption::Min_Passive_Port, 3000);
    manager->SetOption(DomainOption::Max_Passive_Port, 3001);
    EXPECT_EQ(manager->GetPassivePort(), 3000);
    EXPECT_EQ(manager->GetPassivePort(), 3001);
    EXPECT_EQ(manager->GetPassivePort(), 3000);
}

TEST_F(OptionManagerTest, LoadRepairsThePassiveRange) {
    // The inputs are strings because some rows need text that is no number or does not fit 32
    // bits. The expected numbers are what the manager holds in memory, which may differ from what
    // the file keeps.
    struct Row {
        const char* name;
        const char* upnp;
        const char* passive_type;
        const char* min_port;
        const char* max_port;
        int32_t expected_min;
        int32_t expected_max;
        // What the file holds afterwards: a repair is written back at once, a clamp is not.
        const char* file_min;
        const char* file_max;
        // What the system log says of it; "" for nothing.
        const char* logged;
    };
    // Forwarding is on only for switch 1 with a nonzero passive type, and then the maximum is set
    // to minimum + 9: 40000 gives 40009. This can also raise it: 65530 + 9 is 65539, cut to 65535,
    // although the file said 65532. An inverted range normally falls to the maximum, as 2000 and
    // 1500 become 1500 twice. With the maximum "many" the default 1054 is kept, and there the
    // minimum 12440 wins.
    const Row rows[] = {
        {"maximum below minimum", "0", "0", "2000", "1500", 1500, 1500, "1500", "1500",
         "Min_Passive_Port 2000 is above Max_Passive_Port 1500; both are now 1500."},
        {"forwarding takes ten ports", "1", "1", "40000", "50000", 40000, 40009, "40000", "40009",
         ""},
        {"forwarding at the top", "1", "2", "65530", "65532", 65530, 65535, "65530", "65535", ""},
        {"forwarding switch 2 is off", "2", "1", "40000", "50000", 40000, 50000, "40000", "50000",
         ""},
        {"no forwarding for passive type 0", "1", "0", "40000", "50000", 40000, 50000, "40000",
         "50000", ""},
        {"maximum clamped first", "0", "0", "1024", "70000", 1024, 65535, "1024", "70000",
         "Max_Passive_Port \"70000\" is out of range; 65535 is used."},
        // The good minimum stays; only the bad maximum is clamped, and the file is not rewritten.
        {"maximum too long for 32 bits", "0", "0", "12440", "99999999999999999999999", 12440, 65535,
         "12440", "99999999999999999999999",
         "Max_Passive_Port \"99999999999999999999999\" is out of range; 65535 is used."},
        {"minimum below the range", "0", "0", "-5", "2000", 1024, 2000, "-5", "2000",
         "Min_Passive_Port \"-5\" is out of range; 1024 is used."},
        // A maximum that is no number cannot win over the minimum the file really gave.
        {"maximum no number", "0", "0", "12440", "many", 12440, 12440, "12440", "12440",
         "Max_Passive_Port \"many\" is not a whole number; 1054 is kept."},
    };
    // The operator's own lines, one element a line and no indentation.
    const auto file_text = [](const Row& row, const char* min_port, const char* max_port) {
        // Builds both the input and the expected result, the latter with the repaired ports.
        // Comparing whole texts this way also catches a repair that reformats the file or adds
        // missing options to it.
        return SettingsText(Element("Enable_UPnP_For_Passive_Ports", row.upnp) + "\n" +
                            Element("Passive_Type", row.passive_type) + "\n" +
                            Element("Min_Passive_Port", min_port) + "\n" +
                            Element("Max_Passive_Port", max_port) + "\n");
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The system log is shared by the rows, so it starts empty for each one. Otherwise a
        // message of an earlier row could meet the check of a later one, or break a row that
        // expects silence.
        CSingletonBase<CSystemLog>::uninstance();
        // No manager has run yet in the first round, so the domain's directory has to be made
        // before the file can be written.
        boost::filesystem::create_directories(Path("Data/example"));
        WriteFile(SettingsPath(), file_text(row, row.min_port, row.max_port));
        ManagerHandle manager = Make();
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Min_Passive_Port), row.expected_min);
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Max_Passive_Port), row.expected_max);
        EXPECT_EQ(FileValue("Min_Passive_Port"), row.file_min);
        EXPECT_EQ(FileValue("Max_Passive_Port"), row.file_max);
        // Only the repaired value changes; the rest of the file stays as the operator wrote it.
        EXPECT_EQ(ReadFile(SettingsPath()), file_text(row, row.file_min, row.file_max));
        const std::string log = SystemLogText();
        if (*row.logged) {
            EXPECT_NE(log.find(std::string(SettingsPath()) + ": " + row.logged), std::string::npos)
                << log;
        } else {
            // Only messages about the passive ports are ruled out; the log may hold other text.
            EXPECT_EQ(log.find("Passive_Port"), std::string::npos) << log;
        }
    }
}

TEST_F(OptionManagerTest, ListsAndTransferLimitReadFromAHandWrittenFile) {
    boost::filesystem::create_directories(Path("Data/example"));
    boost::filesystem::create_directories(Path("srv/upload"));
    const std::string existing = Path("srv/upload");
    // The text mixes complete entries with ones that lack a child, hold an empty element or carry
    // a value of the wrong form. It shows what a manager makes of a file that it did not write
    // itself, including a second Transfer_Limit block that has to be ignored.
    WriteFile(
        SettingsPath(),
        SettingsText(
            "<Blocked_Ip><Ip>1.2.3.4</Ip></Blocked_Ip>"
            "<Blocked_Ip><Ip>5.6.7.8</Ip><Refuse>yes</Refuse><Comment>c</Comment></Blocked_Ip>"
            "<File_Mask><Mask>*.bat</Mask></File_Mask>"
            "<File_Mask><Mask>*.doc</Mask><Refuse>0</Refuse></File_Mask>"
            "<Whitelist_Ip><Comment>no address</Comment></Whitelist_Ip>"
            "<Sfv_Check></Sfv_Check>"
            "<Sfv_Check><Directory>" +
            existing +
            "///</Directory></Sfv_Check>"
            "<Transfer_Limit><Transfer_Limit_Enable>1</Transfer_Limit_Enable>"
            "<Transfer_Limit_Reset_Time>abc</Transfer_Limit_Reset_Time>"
            "<Current_Upload_Size_Daily>5000000000</Current_Upload_Size_Daily>"
            "<Enable_Upload_Limit_Daily>true</Enable_Upload_Limit_Daily>"
            "</Transfer_Limit>"
            "<Transfer_Limit><Transfer_Limit_Reset>1</Transfer_Limit_Reset></Transfer_Limit>"));
    ManagerHandle manager = Make();

    std::vector<CBlockedIp> blocked;
    manager->GetBlockIpList(blocked);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0].Ip, "1.2.3.4");
    EXPECT_TRUE(blocked[0].Refuse) << "no Refuse child keeps the default";
    EXPECT_FALSE(blocked[1].Refuse) << "anything but 1 is false";
    EXPECT_EQ(blocked[1].Comment, "c");

    std::vector<CFileMask> masks;
    manager->GetFileMaskList(masks);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_TRUE(masks[0].Refuse);
    EXPECT_FALSE(masks[1].Refuse);

    std::vector<CWhitelistIp> white;
    manager->GetWhiteList(white);
    ASSERT_EQ(white.size(), 1u);
    // An entry without an address is kept with an empty Ip instead of being dropped, so the list
    // has as many entries as the file has elements. The empty Sfv_Check below is treated the same
    // way.
    EXPECT_EQ(white[0].Ip, "");

    std::vector<CStdStr> sfv;
    manager->GetSfvDirList(sfv);
    ASSERT_EQ(sfv.size(), 2u);
    EXPECT_EQ(sfv[0], "");
    // The three trailing slashes of the file are reduced to one.
    EXPECT_EQ(sfv[1], existing + "/");

    CTransferLimit limit;
    manager->GetTransferLimit(limit, false);
    EXPECT_TRUE(limit.Transfer_Limit_Enable);
    EXPECT_FALSE(limit.Transfer_Limit_Reset) << "only the first block counts";
    // "abc" is no number and leaves the time at 0. The size below is above 4294967296, so it also
    // proves that the counter is read with 64 bits. "true" counts as false, since only 1 switches
    // a flag on.
    EXPECT_EQ(limit.Transfer_Limit_Reset_Time, 0);
    EXPECT_EQ(limit.Current_Upload_Size_Daily, 5000000000LL);
    EXPECT_FALSE(limit.Enable_Upload_Limit_Daily);
}

TEST_F(OptionManagerTest, AllZeroTransferBlockLoadsAsTheDefaultRecord) {
    boost::filesystem::create_directories(Path("Data/example"));
    std::string block;
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        block += Element(field.Name, "0");
    }
    WriteFile(SettingsPath(), SettingsText(Element("Transfer_Limit", block)));
    ManagerHandle manager = Make();
    CTransferLimit limit;
    // A value that is not in the file, so the comparison fails if the getter leaves any old
    // content of the record in place.
    limit.Max_Upload_Size_Never = 99;
    manager->GetTransferLimit(limit, false);
    EXPECT_EQ(limit, CTransferLimit());
}

// Two writers share one record: the accounting, which passes false, and the administration page,
// which passes true. When the page is saved, each counter is compared with the value the page was
// given. Upload stood at 5000 on the page and still does, so the live 7000 stays; the weekly
// download went from 800 to 0 on the page, so 0 is taken.
TEST_F(OptionManagerTest, AdministrationEditKeepsBytesCountedSinceThePageWasRead) {
    ManagerHandle manager = Make();
    CTransferLimit live;
    live.Current_Upload_Size_Daily = 5000;
    live.Current_Download_Size_Weekly = 800;
    manager->UpdateTransferLimit(live, false);

    CTransferLimit page;
    // Reading with true marks the state the later save is compared with. It has to come before the
    // second accounting update, or the page would already show 7000 and there would be nothing to
    // merge.
    manager->GetTransferLimit(page, true);
    live.Current_Upload_Size_Daily = 7000;  // the accounting goes on meanwhile
    manager->UpdateTransferLimit(live, false);

    page.Transfer_Limit_Enable = true;
    page.Enable_Upload_Limit_Daily = true;
    page.Max_Upload_Size_Daily = 1LL << 40;
    page.Current_Download_Size_Weekly = 0;  // the administrator cleared this counter
    manager->UpdateTransferLimit(page, true);

    CTransferLimit now;
    manager->GetTransferLimit(now, false);
    EXPECT_TRUE(now.Transfer_Limit_Enable);
    EXPECT_TRUE(now.Enable_Upload_Limit_Daily);
    EXPECT_EQ(now.Max_Upload_Size_Daily, 1LL << 40);
    EXPECT_EQ(now.Current_Upload_Size_Daily, 7000) << "unchanged on the page: the live count stays";
    EXPECT_EQ(now.Current_Download_Size_Weekly, 0) << "changed on the page: replaced";
    // A save from the page goes to the file at once, unlike an accounting update, and it writes
    // the merged record. The live count 7000 therefore reaches the disk with it.
    EXPECT_EQ(FileValue("Max_Upload_Size_Daily", "Transfer_Limit"), "1099511627776");
    EXPECT_EQ(FileValue("Current_Upload_Size_Daily", "Transfer_Limit"), "7000");
}

// A count made from a copy read before an administrator's save takes only its counters: the
// saved switches and maxima stay.
TEST_F(OptionManagerTest, ACountFromAnOlderCopyKeepsTheAdministratorsSave) {
    ManagerHandle manager = Make();
    CTransferLimit counting;
    // This copy still has the limit switched off and a maximum of 0. If the later count stored the
    // whole record, it would silently undo what the administrator saves in between.
    manager->GetTransferLimit(counting, false);

    CTransferLimit page;
    manager->GetTransferLimit(page, true);
    page.Transfer_Limit_Enable = true;
    page.Enable_Download_Limit_Monthly = true;
    page.Max_Download_Size_Monthly = 1LL << 30;
    ASSERT_TRUE(manager->UpdateTransferLimit(page, true));

    counting.Current_Download_Size_Monthly = 4096;
    counting.Transfer_Limit_Reset_Time = 1234;
    // Takes the byte counters and the reset time from the copy and leaves the switches and maxima
    // of the held record alone, so an old copy does no harm here.
    manager->UpdateTransferCounters(counting);

    CTransferLimit now;
    manager->GetTransferLimit(now, false);
    EXPECT_TRUE(now.Transfer_Limit_Enable);
    EXPECT_TRUE(now.Enable_Download_Limit_Monthly);
    EXPECT_EQ(now.Max_Download_Size_Monthly, 1LL << 30);
    EXPECT_EQ(now.Current_Download_Size_Monthly, 4096);
    EXPECT_EQ(now.Transfer_Limit_Reset_Time, 1234);
}

TEST_F(OptionManagerTest, AccountingUpdateReachesTheFileWithTheNextSave) {
    ManagerHandle manager = Make();
    CTransferLimit live;
    // One more than 32 bits can hold plus one: a truncated counter would appear in the file as 1
    // and not as 4294967297.
    live.Current_Download_Size_Never = 4294967296LL + 1;
    manager->UpdateTransferLimit(live, false);
    // The 0 comes from the file written when the manager was built. The accounting update changed
    // memory only, which spares a write of the file for each count.
    EXPECT_EQ(FileValue("Current_Download_Size_Never", "Transfer_Limit"), "0");

    // Setting a value the manager already holds skips the write, so the pending count stays in
    // memory. The next call has a real change, writes the whole file and takes the count along.
    manager->SetOption(DomainOption::Domain_Max_Session, 0);  // already held: no save
    EXPECT_EQ(FileValue("Current_Download_Size_Never", "Transfer_Limit"), "0");

    manager->SetOption(DomainOption::Domain_Max_Session, 3);
    EXPECT_EQ(FileValue("Current_Download_Size_Never", "Transfer_Limit"), "4294967297");
}

// A write of the running record that fails holds it as unstored until a write of the file
// succeeds, whichever write that is; an administrator's save on the same disk says it failed.
TEST_F(OptionManagerTest, RunningCountersAFailedWriteHoldsUntilAWriteSucceeds) {
    RegisterDomainLog();
    ManagerHandle manager = Make();
    CTransferLimit live;
    live.Current_Download_Size_Never = 4096;
    manager->UpdateTransferLimit(live, false);
    const std::string backup = SettingsPath() + ".bakfile";
    // A directory at the backup's path makes every write fail while the settings file itself stays
    // readable. The test can so compare the old content on disk with the counts held in memory.
    boost::filesystem::create_directories(backup);

    EXPECT_FALSE(manager->StoreTransferCounters());
    EXPECT_TRUE(manager->TransferCountersUnstored());
    CTransferLimit stored;
    // This getter reports the record as last written, not the running one. It must still say 0
    // after the failed write, or the manager would believe that the 4096 bytes are on disk.
    manager->GetStoredTransferLimit(stored);
    EXPECT_EQ(stored.Current_Download_Size_Never, 0);
    EXPECT_EQ(FileValue("Current_Download_Size_Never", "Transfer_Limit"), "0");
    EXPECT_NE(DomainLogText().find("The domain option file " + SettingsPath() +
                                   " could not be written: is a directory."),
              std::string::npos)
        << DomainLogText();

    // The failed save takes the value 5 back. That is why setting 5 again after the directory is
    // gone counts as a change and writes the file.
    EXPECT_FALSE(manager->SetOption(DomainOption::Domain_Max_Session, 5));
    CTransferLimit page;
    manager->GetTransferLimit(page, true);
    page.Max_Download_Size_Never = 1LL << 30;
    EXPECT_FALSE(manager->UpdateTransferLimit(page, true));
    EXPECT_TRUE(manager->TransferCountersUnstored());

    boost::filesystem::remove_all(backup);
    // The option save writes the whole file, so the running record goes with it and the unstored
    // mark is cleared without a call of StoreTransferCounters().
    EXPECT_TRUE(manager->SetOption(DomainOption::Domain_Max_Session, 5));
    EXPECT_FALSE(manager->TransferCountersUnstored()) << "the save carried the counts";
    EXPECT_EQ(FileValue("Current_Download_Size_Never", "Transfer_Limit"), "4096");
    manager->GetStoredTransferLimit(stored);
    EXPECT_EQ(stored.Current_Download_Size_Never, 4096);
    EXPECT_TRUE(manager->StoreTransferCounters());
}

// The file edited from outside while the accounting counted on: a counter the file holds as it
// was last stored keeps the counts made since; one the operator changed is taken.
TEST_F(OptionManagerTest, AnOutsideEditKeepsTheCountsMadeSinceTheLastSave) {
    // Each case has 5000 in the last save and 7000 in memory. If the file still says 5000, the
    // operator did not touch the counter and 7000 stays; if it says 100, he did, and 100 is taken.
    // The maximum of 9 is taken in both cases, which proves that the reload happened.
    struct Case {
        const char* name;
        const char* in_file;
        int64_t expected;
    };
    const Case cases[] = {
        {"counter as stored", "5000", 7000},
        {"counter changed by the operator", "100", 100},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ManagerHandle manager = Make();
        CTransferLimit live;
        live.Current_Upload_Size_Daily = 5000;
        manager->UpdateTransferLimit(live, false);
        // An accounting update alone would leave the stored value at 0. This save makes 5000 the
        // value that the edited file is compared with.
        ASSERT_TRUE(manager->UpdateOptXML());
        live.Current_Upload_Size_Daily = 7000;
        manager->UpdateTransferLimit(live, false);

        WriteFile(SettingsPath(),
                  SettingsText(Element("Transfer_Limit",
                                       Element("Max_Upload_Size_Daily", "9") +
                                           Element("Current_Upload_Size_Daily", row.in_file))));
        TouchLater(SettingsPath());
        ASSERT_TRUE(manager->ReloadIfChanged());
        CTransferLimit now;
        manager->GetTransferLimit(now, false);
        EXPECT_EQ(now.Max_Upload_Size_Daily, 9);
        EXPECT_EQ(now.Current_Upload_Size_Daily, row.expected);
        // The manager closes before the file is removed, since closing may write it. The next case
        // then starts from a new file of defaults.
        manager.reset();
        boost::filesystem::remove(SettingsPath());
    }
}

TEST_F(OptionManagerTest, OutsideChangeIsReloadedUntilTheNextSave) {
    ManagerHandle manager = Make();
    manager->AddBlockIp({"9.9.9.9", "", true});
    CTransferLimit live;
    live.Current_Upload_Size_Hourly = 321;
    manager->UpdateTransferLimit(live, false);
    // AddBlockIp has written the file, and the manager must recognise that state as its own.
    // Otherwise each save would be followed by a needless reload.
    EXPECT_FALSE(manager->ReloadIfChanged()) << "our own save is no outside change";

    WriteFile(SettingsPath(), SettingsText(Element("Domain_Max_Session", "77") +
                                           "<Blocked_Ip><Ip>1.1.1.1</Ip></Blocked_Ip>"
                                           "<Blocked_Ip><Ip>2.2.2.2</Ip></Blocked_Ip>"));
    TouchLater(SettingsPath());
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        EXPECT_TRUE(manager->ReloadIfChanged());
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Domain_Max_Session), 77);
        std::vector<CBlockedIp> blocked;
        manager->GetBlockIpList(blocked);
        ASSERT_EQ(blocked.size(), 2u);
        EXPECT_EQ(blocked[0].Ip, "1.1.1.1");
        EXPECT_EQ(blocked[1].Ip, "2.2.2.2");
    }
    CTransferLimit kept;
    manager->GetTransferLimit(kept, false);
    EXPECT_EQ(kept.Current_Upload_Size_Hourly, 321) << "a file without the block keeps the record";

    // The manager's own save becomes the new mark, which ends the repeated reloads seen above.
    manager->SetOption(DomainOption::Domain_Max_Session, 78);
    EXPECT_FALSE(manager->ReloadIfChanged());

    // A removed file is not reloaded; the next save writes it again.
    boost::filesystem::remove(SettingsPath());
    EXPECT_FALSE(manager->ReloadIfChanged());
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Domain_Max_Session), 78);
    manager->SetOption(DomainOption::Domain_Max_Session, 79);
    EXPECT_EQ(FileValue("Domain_Max_Session"), "79");
    // The count of 321 was never in the file before. It survived the reload of a file without a
    // transfer block and is written with this save.
    EXPECT_EQ(FileValue("Current_Upload_Size_Hourly", "Transfer_Limit"), "321");
}

TEST_F(OptionManagerTest, BrokenFileKeepsTheCurrentValuesAndIsLogged) {
    RegisterDomainLog();
    ManagerHandle manager = Make();
    manager->SetOption(DomainOption::Domain_Max_Session, 77);
    manager->SetOption(DomainOption::LDAP_BindPass, CStdStr("ldap-secret-1"));
    manager->AddFileMask({"*.tmp", true});

    struct Row {
        const char* name;
        std::string text;
    };
    // The first two texts carry a session limit of 5, so a manager that took over part of a bad
    // file would show 5 where 77 is expected. The empty text would show up as a fall back to the
    // defaults.
    const Row rows[] = {
        {"does not parse", "<DOMAIN_OPTION><Domain_Max_Session>5</Domain_Max"},
        {"wrong root",
         "<?xml version=\"1.0\" ?><OTHER><Domain_Max_Session>5</Domain_Max_Session>"
         "</OTHER>"},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(SettingsPath(), row.text);
        TouchLater(SettingsPath(), 20);
        EXPECT_FALSE(manager->ReloadIfChanged());
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Domain_Max_Session), 77);
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Min_Passive_Port), 1024);
        std::vector<CFileMask> masks;
        manager->GetFileMaskList(masks);
        EXPECT_EQ(masks.size(), 1u);
        // The manager does not overwrite the file it could not read.
        EXPECT_EQ(ReadFile(SettingsPath()), row.text);
    }
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("[13] "), std::string::npos);
    EXPECT_NE(log.find("Failed to load domain options."), std::string::npos);
    // The password is among the options held while the loads fail, so this proves that the failure
    // message does not print the options.
    EXPECT_EQ(log.find("ldap-secret-1"), std::string::npos);
}

// One thread reads without pause while the other reloads the same content 300 times. A load that
// first reset the options in place would let the reader see a default session limit or an empty
// list. The reader counts such cases, and the result is checked after both loops have ended.
TEST_F(OptionManagerTest, ReadersNeverSeeTheDefaultsOfAReloadInProgress) {
    ManagerHandle manager = Make();
    manager->SetOption(DomainOption::Domain_Max_Session, 77);
    manager->UpdateBlockIpList({{"1.1.1.1", "", true}, {"2.2.2.2", "", true}});

    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            if (manager->GetOptionVal(DomainOption::Domain_Max_Session) != 77) {
                ++bad_reads;
            }
            std::vector<CBlockedIp> blocked;
            manager->GetBlockIpList(blocked);
            if (blocked.size() != 2) {
                ++bad_reads;
            }
        }
    });
    int failed_loads = 0;
    for (int load = 0; load < 300; ++load) {
        failed_loads += manager->LoadOptXML() ? 0 : 1;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(failed_loads, 0);
    EXPECT_EQ(bad_reads.load(), 0);
}

// A reload reads the file and swaps what it read in; a save landing in between must not be undone
// by the older text, or the value just set is gone from the store while the file holds it.
TEST_F(OptionManagerTest, SaveDuringAReloadIsNotUndoneByIt) {
    ManagerHandle manager = Make();
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        while (!stop) {
            manager->LoadOptXML();
        }
    });
    int lost = 0;
    for (int round = 1; round <= 300; ++round) {
        // A different banner in each round makes every SetOption a real change that writes the
        // file. It also makes an older text recognisable: a reload that undid the save would bring
        // back the banner of an earlier round.
        const CStdStr banner = "banner-" + std::to_string(round);
        ASSERT_TRUE(manager->SetOption(DomainOption::SSH_Banner, banner));
        // Room for a reload that waited on the save to swap in what it read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lost += manager->GetOptionStr(DomainOption::SSH_Banner) == banner ? 0 : 1;
    }
    stop = true;
    reloader.join();
    EXPECT_EQ(lost, 0);
}

TEST_F(OptionManagerTest, FailedSaveIsReportedAndLoggedWithoutSecrets) {
    RegisterDomainLog();
    ManagerHandle manager = Make();
    manager->SetOption(DomainOption::MYSQL_Password, CStdStr("mysql-secret-2"));
    manager->SetOption(DomainOption::ODBC_DSN_Password, CStdStr("odbc-secret-3"));

    // A directory where the file should be cannot be replaced.
    boost::filesystem::remove(SettingsPath());
    boost::filesystem::create_directory(SettingsPath());
    // With the path taken by a directory, each kind of save has to report the failure through its
    // return value. The checks further down show that the rejected password and block rule are not
    // kept in memory either.
    EXPECT_FALSE(manager->UpdateOptXML());
    EXPECT_FALSE(manager->AddBlockIp({"3.3.3.3", "", true}));
    EXPECT_FALSE(manager->UpdateFileMaskList({{"*.x", true}}));
    EXPECT_FALSE(manager->AddSfvDir("/srv"));
    // A value the file could not take is not kept: the domain runs on what its file holds.
    EXPECT_FALSE(manager->SetOption(DomainOption::MYSQL_Password, CStdStr("mysql-secret-4")));
    EXPECT_EQ(manager->GetOptionStr(DomainOption::MYSQL_Password), "mysql-secret-2");
    std::vector<CBlockedIp> rules;
    manager->GetBlockIpList(rules);
    EXPECT_TRUE(rules.empty());

    const std::string log = DomainLogText();
    EXPECT_NE(log.find("[13] "), std::string::npos);
    EXPECT_NE(log.find("The domain option file " + SettingsPath() +
                       " could not be written: is a directory."),
              std::string::npos)
        << log;
    // The list includes the password whose save failed and which never reached the file, since an
    // error message could just as well print the new value as the old ones.
    for (const char* secret : {"mysql-secret-2", "odbc-secret-3", "mysql-secret-4"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // Once the file can be written again, saves succeed.
    boost::filesystem::remove(SettingsPath());
    EXPECT_TRUE(manager->UpdateOptXML());
    EXPECT_EQ(FileMode(SettingsPath()), 0600u);
}

TEST_F(OptionManagerTest, BrokenFileAtStartKeepsTheDomainFromServingAndIsLeftAlone) {
    boost::filesystem::create_directories(Path("Data/example"));
    // A deny rule and a lowered anti-hammer, then one element left open.
    const std::string broken = SettingsText(
        "<Blocked_Ip><Ip>127.0.0.1</Ip><Refuse>1</Refuse><Comment/></Blocked_Ip>\n" +
        Element("Anti_Hammer_Login_Failed_Counts", "2") + "\n<Enable_Welcome_Message>1\n");
    WriteFile(SettingsPath(), broken);
    COptionManager::Timing timing = QuietTiming();
    // Unlike the quiet timing, this lets the reload check come due while the broken file is in
    // place.
    timing.FirstCheck = std::chrono::milliseconds(10);
    {
        ManagerHandle manager = Make(timing);
        EXPECT_FALSE(manager->EnsureLoaded());
        // Nothing of the defaults: the domain is not enabled and holds no made-up values.
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Enable_Domain), 0);
        // The reset value 0 stands here instead of the default. Running on defaults would drop the
        // operator's deny rule and his lowered count without anyone noticing, so the domain stays
        // off.
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Anti_Hammer_Enable), 0);
        EXPECT_NE(std::string(manager->LoadError()).find("(line 6, column 1: "), std::string::npos)
            << manager->LoadError();
        EXPECT_NE(SystemLogText().find(
                      "Domain \"example\" stays stopped: " + std::string(SettingsPath()) +
                      " cannot be read (line 6, "
                      "column 1: "),
                  std::string::npos)
            << SystemLogText();
        // Saves do not replace the operator's text.
        manager->SetOption(DomainOption::Domain_Max_Session, 3);
        EXPECT_FALSE(manager->UpdateOptXML());
        EXPECT_FALSE(manager->AddBlockIp({"10.0.0.1", "", true}));
    }
    // Not at the close either.
    EXPECT_EQ(ReadFile(SettingsPath()), broken);

    // Mended by hand, the next start reads it and the rule holds.
    WriteFile(SettingsPath(),
              SettingsText("<Blocked_Ip><Ip>127.0.0.1</Ip><Refuse>1</Refuse></Blocked_Ip>" +
                           Element("Anti_Hammer_Login_Failed_Counts", "2")));
    // A new manager stands for the next start. It must find the rule and the count of 2, and its
    // saves work again because the load succeeded.
    ManagerHandle manager = Make();
    EXPECT_TRUE(manager->EnsureLoaded());
    std::vector<CBlockedIp> blocked;
    manager->GetBlockIpList(blocked);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].Ip, "127.0.0.1");
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts), 2);
    EXPECT_TRUE(manager->UpdateOptXML());
}

TEST_F(OptionManagerTest, SettingsLeftOnlyInTheBackupAreLoadedFromIt) {
    const std::string backup = std::string(SettingsPath()) + ".bakfile";
    struct Row {
        const char* name;
        bool keep_empty_file;
    };
    for (const Row& row : {Row{"missing file", false}, Row{"empty file", true}}) {
        SCOPED_TRACE(row.name);
        {
            // The inner block closes this manager, so nothing holds or writes the file when it is
            // renamed to the backup below.
            ManagerHandle manager = Make();
            manager->SetOption(DomainOption::Domain_Max_Session, 7);
        }
        // What a save cut short between its backup and its new file may leave.
        boost::filesystem::rename(std::string(SettingsPath()), backup);
        if (row.keep_empty_file) {
            // An empty file next to a backup counts as a save cut short, and the backup wins.
            // Without a backup an empty file is treated as broken and left alone, as the test of
            // broken files shows.
            WriteFile(SettingsPath(), "");
        }
        ManagerHandle manager = Make();
        EXPECT_EQ(manager->GetOptionVal(DomainOption::Domain_Max_Session), 7);
        // Loading from the backup also puts the settings back under their normal name and leaves
        // no backup behind. A later start then finds one file and has nothing to choose between.
        EXPECT_EQ(FileValue("Domain_Max_Session"), "7");
        EXPECT_FALSE(boost::filesystem::exists(backup));
    }
}

// The test never asks for a reload itself, so the value 55 can only come from the timer. The file
// may be written after the first check at 10 ms has passed; the checks that follow every 20 ms
// pick it up then.
TEST_F(OptionManagerTest, ReloadCheckRunsOnTheTimer) {
    COptionManager::Timing timing;
    timing.FirstCheck = std::chrono::milliseconds(10);
    timing.CheckPeriod = std::chrono::milliseconds(20);
    timing.ClosePoll = std::chrono::milliseconds(5);
    ManagerHandle manager = Make(timing);
    WriteFile(SettingsPath(), SettingsText(Element("Domain_Max_Session", "55")));
    TouchLater(SettingsPath());
    EXPECT_TRUE(
        WaitFor([&] { return manager->GetOptionVal(DomainOption::Domain_Max_Session) == 55; }));
}

TEST_F(OptionManagerTest, UnconfiguredDomainHoldsResetValuesAndWritesNothing) {
    // Has to come before Make(), because the manager looks at the domain's configuration when it
    // is built.
    loaded_.clear();
    ManagerHandle manager = Make();
    // The reset value is 0 and not the default 1024, which tells a domain without configuration
    // from a new one. Saves are refused, and even the directory is not created.
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Min_Passive_Port), 0);
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Anti_Hammer_Enable), 0);
    EXPECT_EQ(manager->GetOptionStr(DomainOption::Logfile_Name), "");
    EXPECT_FALSE(manager->LoadOptXML());
    EXPECT_FALSE(manager->UpdateOptXML());
    EXPECT_FALSE(manager->AddBlockIp({"1.1.1.1", "", true}));
    EXPECT_FALSE(boost::filesystem::exists(Path("Data/example")));
}

TEST_F(OptionManagerTest, CloseWritesOnlyWhatIsNotOnDiskYet) {
    // A hand-written file the manager took as it is: the close leaves its text alone.
    boost::filesystem::create_directories(Path("Data/example"));
    const std::string written = SettingsText(Element("Domain_Max_Session", "7") + "\n");
    WriteFile(SettingsPath(), written);
    // Builds a manager and closes it at once. The file lacks nearly every option, yet the close
    // must not fill them in, since nothing was changed.
    Make().reset();
    EXPECT_EQ(ReadFile(SettingsPath()), written);

    // A change whose save failed is taken back, so the close has nothing of it to write.
    ManagerHandle manager = Make();
    boost::filesystem::remove(SettingsPath());
    boost::filesystem::create_directory(SettingsPath());
    EXPECT_FALSE(manager->SetOption(DomainOption::Domain_Max_Session, 9));
    // The value is back at the 7 of the file, so memory and disk agree again and nothing is
    // pending.
    EXPECT_EQ(manager->GetOptionVal(DomainOption::Domain_Max_Session), 7);
    boost::filesystem::remove(SettingsPath());
    manager.reset();
    // With the directory gone a write could succeed, so a file at this path would mean that the
    // close had saved something.
    EXPECT_FALSE(boost::filesystem::exists(SettingsPath()));
}

TEST_F(OptionManagerTest, RegistryReleaseSavesAndDeletesTheManager) {
    CMultiBase<COptionManager>::createinstance(kDomain);
    {
        // The handle lives in its own block so that it is given back before the registry releases
        // the manager below.
        CMultiBase<COptionManager>::PTR manager(CMultiBase<COptionManager>::getinstance(kDomain));
        ASSERT_TRUE(manager.valid());
        manager->SetOption(DomainOption::SSH_Banner, CStdStr("banner"));
    }
    // The reload wait armed at construction is cancelled; TearDown fails if it is not.
    CMultiBase<COptionManager>::uninstance(kDomain);
    // A lookup after the release must give an invalid handle. The banner in the file then shows
    // that the setting outlived the object.
    EXPECT_FALSE(
        CMultiBase<COptionManager>::PTR(CMultiBase<COptionManager>::getinstance(kDomain)).valid());
    EXPECT_EQ(FileValue("SSH_Banner"), "banner");
}

}  // namespace
