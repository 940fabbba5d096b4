/*
 * Checks the option tables and the value holder built on them, from the raw entries up to a round
 * trip through XML. The early tests compare table entries, their bounds and the strict integer
 * parser with fixed expectations. The later ones create a COptionValues for one table, usually
 * fill it with defaults, then set, load or store values and read them back through the integer and
 * text getters. Options are addressed by index, so the enum constants and the array order have to
 * agree. A value holder is local to its test, or to one loop pass, so stored values do not carry
 * over between cases.
 */
#include "config/option_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace {

// Walks each table from index 0 to its count and also probes one step outside both ends, where the
// lookup must give null. An ASSERT that fails returns from the whole test, so the entries and
// tables after it go unchecked in that run.
TEST(OptionTable, TablesHoldEveryEntryWithConsistentDefaultsAndRanges) {
    struct Case {
        const char* name;
        OptionTable table;
        int count;
    };
    for (const Case& row :
         {Case{"domain", OptionTable::Domain, 168}, Case{"server-wide", OptionTable::Global, 38},
          Case{"administration", OptionTable::Admin, 9}}) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(g_OptionCount(row.table), row.count);
        EXPECT_EQ(g_FindOption(row.table, -1), nullptr);
        EXPECT_EQ(g_FindOption(row.table, row.count), nullptr);

        // The set is created anew for each table, so a name has to be unique within its table but
        // may appear again in another one. Names serve as XML element names, and two options
        // sharing one could not be told apart on loading.
        std::set<std::string> names;
        for (int index = 0; index < row.count; ++index) {
            const t_Option* entry = g_FindOption(row.table, index);
            ASSERT_NE(entry, nullptr);
            SCOPED_TRACE(entry->Name);
            EXPECT_TRUE(names.insert(entry->Name).second) << "duplicate element name";
            // Type 0 is a text option and type 1 an integer option. The integer checks below rely
            // on there being no third kind.
            ASSERT_TRUE(entry->Type == 0 || entry->Type == 1);
            // A text entry must not carry bounds, and its default need not parse as a number, so
            // the integer checks are skipped for it.
            if (entry->Type == 0) {
                EXPECT_FALSE(entry->HasMin || entry->HasMax);
                continue;
            }
            int32_t value = 0;
            // The default is kept as text in the table, so it has to pass the same strict parser
            // as other input before its range can be tested.
            ASSERT_TRUE(g_ParseOptionInt(entry->Default, value));
            int32_t clamped = value;
            // Clamping works in place, so it runs on a copy. An unchanged copy proves the default
            // is within bounds: 65535 for Transfer_Buffer_Size stays as it is between 4096 and
            // 500000.
            g_ClampOption(*entry, clamped);
            EXPECT_EQ(clamped, value) << "default outside its range";
        }
    }
    // Measures the arrays themselves, independently of g_OptionCount, so an entry added to an
    // array without a matching change of the count is noticed. Adding an option means updating
    // these numbers and those in the loop above.
    EXPECT_EQ(sizeof(m_Domain_Options) / sizeof(t_Option), 168u);
    EXPECT_EQ(sizeof(m_Global_Options) / sizeof(t_Option), 38u);
    EXPECT_EQ(sizeof(m_Admin_Options) / sizeof(t_Option), 9u);
}

// Looks entries up by enum constant and compares the name found there, which ties the enum to the
// array order. An entry inserted into an array without its constant shifts the later ones, and the
// name comparison fails for samples behind it.
TEST(OptionTable, SampleEntries) {
    struct Case {
        OptionTable table;
        int index;
        const char* name;
        int type;
        const char* value;
        // When has_min or has_max is false, the number after it is a filler 0 and is not compared.
        bool has_min;
        int32_t min;
        bool has_max;
        int32_t max;
    };
    const Case cases[] = {
        {OptionTable::Domain, DomainOption::Domain_Max_Session, "Domain_Max_Session", 1, "0", true,
         0, false, 0},
        {OptionTable::Domain, DomainOption::Pasv_Ip_Refresh_Interval, "Pasv_Ip_Refresh_Interval", 1,
         "60", true, 1, true, 10000},
        {OptionTable::Domain, DomainOption::Enable_UPnP_For_Passive_Ports,
         "Enable_UPnP_For_Passive_Ports", 1, "0", false, 0, false, 0},
        {OptionTable::Domain, DomainOption::Transfer_Buffer_Size, "Transfer_Buffer_Size", 1,
         "65535", true, 4096, true, 500000},
        {OptionTable::Domain, DomainOption::MYSQL_DatabaseName, "MYSQL_DatabaseName", 0,
         "tulf_database", false, 0, false, 0},
        {OptionTable::Domain, DomainOption::Anti_Hammer_Enable, "Anti_Hammer_Enable", 1, "1", true,
         0, true, 1},
        {OptionTable::Domain, DomainOption::Message_Change_Dir, "Message_Change_Dir", 0,
         "CWD command ok. \"%Dir\" is current directory.", false, 0, false, 0},
        {OptionTable::Domain, DomainOption::ADUser_User_Mapping, "ADUser_User_Mapping", 0,
         "ADUser001:LocalUser001\nADUser002:LocalUser002", false, 0, false, 0},
        {OptionTable::Domain, DomainOption::LDAP_Filter, "LDAP_Filter", 0,
         "(&(objectClass=posixAccount)(uid=%s))", false, 0, false, 0},
        {OptionTable::Domain, DomainOption::LDAP_Version, "LDAP_Version", 1, "3", true, 2, true, 3},
        {OptionTable::Domain, DomainOption::Min_Password_Length, "Min_Password_Length", 1, "0",
         true, 0, true, 32},
        {OptionTable::Domain, DomainOption::SSH_Banner, "SSH_Banner", 0, "TulmFTPServer", false, 0,
         false, 0},
        {OptionTable::Domain, DomainOption::HTTP_KeepAlive, "HTTP_KeepAlive", 1, "1", true, 0, true,
         1},
        {OptionTable::Domain, DomainOption::Max_Path_Depth, "Max_Path_Depth", 1, "256", true, 1,
         true, 4096},
        {OptionTable::Domain, DomainOption::Max_Unzip_Size, "Max_Unzip_Size", 1, "1024", true, 1,
         true, 1048576},
        {OptionTable::Global, GlobalOption::SystemLogfileFilename, "SystemLogfileFilename", 0,
         "System-%Y-%M-%D.log", false, 0, false, 0},
        {OptionTable::Global, GlobalOption::MaxDownloadSpeed, "MaxDownloadSpeed", 1, "0", false, 0,
         false, 0},
        {OptionTable::Global, GlobalOption::MaxThreadPool, "MaxThreadPool", 1, "8", true, 0, true,
         256},
        {OptionTable::Global, GlobalOption::DefaultFilePerm, "DefaultFilePerm", 0, "0600", false, 0,
         false, 0},
        {OptionTable::Global, GlobalOption::SSHLogLevel, "SSHLogLevel", 1, "1", true, 0, true, 4},
        {OptionTable::Global, GlobalOption::SFTPEncAlgos, "SFTPEncAlgos", 0,
         "aes256-ctr,aes192-ctr,aes128-ctr,chacha20-poly1305@openssh.com", false, 0, false, 0},
        {OptionTable::Global, GlobalOption::SFTPHostKey, "SFTPHostKey", 0,
         "ssh-rsa,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256", false, 0, false, 0},
        {OptionTable::Admin, AdminOption::HttpPort, "HttpPort", 1, "5466", true, 1, true, 65535},
        {OptionTable::Admin, AdminOption::SSLName, "SSLName", 0, "tulf_default_ssl", false, 0,
         false, 0},
        {OptionTable::Admin, AdminOption::AdminLogfileMaxsize, "AdminLogfileMaxsize", 1, "0", true,
         0, false, 0},
        {OptionTable::Admin, AdminOption::EnableSHA256, "EnableSHA256", 1, "1", false, 0, false, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const t_Option* entry = g_FindOption(row.table, row.index);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->Name, row.name);
        EXPECT_EQ(entry->Type, row.type);
        EXPECT_STREQ(entry->Default, row.value);
        EXPECT_EQ(entry->HasMin, row.has_min);
        EXPECT_EQ(entry->HasMax, row.has_max);
        if (row.has_min) {
            EXPECT_EQ(entry->Min, row.min);
        }
        if (row.has_max) {
            EXPECT_EQ(entry->Max, row.max);
        }
    }
    // Pins a few constants to literal positions. The loop above would still pass if enum and array
    // moved together, whereas these lines would not. 37 and 8 are the last indices of tables with
    // 38 and 9 entries.
    EXPECT_EQ(DomainOption::Anti_Hammer_Enable, 36);
    EXPECT_EQ(DomainOption::HTTP_KeepAlive, 165);
    EXPECT_EQ(GlobalOption::MaxThreadPool, 13);
    EXPECT_EQ(GlobalOption::SFTPHostKey, 37);
    EXPECT_EQ(AdminOption::EnableSHA256, 8);
}

// The parser accepts an optional sign and digits that fit 32 bits, and nothing else: no blanks on
// either side, no trailing letters, no fraction. The limits are tested from both sides, so
// 2147483647 converts and 2147483648 does not.
TEST(OptionTable, StrictIntegerConversion) {
    struct Case {
        const char* text;
        bool converts;
        int32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"+7", true, 7},
        {"-5", true, -5},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {" 8", false, 0},
        {"8 ", false, 0},
        {"12x", false, 0},
        {"1.5", false, 0},
        {"abc", false, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        // A marker that matches no expected result. Finding 12345 afterwards shows that a failed
        // conversion leaves the caller's variable alone.
        int32_t value = 12345;
        EXPECT_EQ(g_ParseOptionInt(row.text, value), row.converts);
        EXPECT_EQ(value, row.converts ? row.value : 12345);
    }
    int32_t value = 1;
    EXPECT_FALSE(g_ParseOptionInt(nullptr, value));
}

// The setter stores the nearest permitted value instead of refusing one out of range: 300 becomes
// 256 for MaxThreadPool, and 0 becomes 1 for HttpPort. Options without a lower bound keep negative
// numbers as given.
TEST(OptionValues, SetOptionClampsIntegersToTheirRange) {
    struct Case {
        const char* name;
        OptionTable table;
        int index;
        int32_t given;
        int32_t stored;
    };
    const Case cases[] = {
        {"MaxThreadPool 300", OptionTable::Global, GlobalOption::MaxThreadPool, 300, 256},
        {"MaxThreadPool -5", OptionTable::Global, GlobalOption::MaxThreadPool, -5, 0},
        {"MaxDownloadSpeed keeps negatives", OptionTable::Global, GlobalOption::MaxDownloadSpeed,
         -9, -9},
        {"HttpPort 0", OptionTable::Admin, AdminOption::HttpPort, 0, 1},
        {"HttpPort -3", OptionTable::Admin, AdminOption::HttpPort, -3, 1},
        {"HttpPort 70000", OptionTable::Admin, AdminOption::HttpPort, 70000, 65535},
        {"Transfer_Buffer_Size 100", OptionTable::Domain, DomainOption::Transfer_Buffer_Size, 100,
         4096},
        {"LDAP_Version 1", OptionTable::Domain, DomainOption::LDAP_Version, 1, 2},
        {"Max_Number_Sessions_Per_User_Account keeps negatives", OptionTable::Domain,
         DomainOption::Max_Number_Sessions_Per_User_Account, -7, -7},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        COptionValues values(row.table);
        values.SetDefaultOption();
        // True is expected even where the stored number differs from the given one, since the
        // result tells that the given value was not the one already held, not that it was kept
        // unaltered.
        EXPECT_TRUE(values.SetOption(row.index, row.given));
        EXPECT_EQ(values.GetOptionVal(row.index), row.stored);
    }
}

// The two levels limit each other through the values currently held, in addition to their table
// range, so the order of the calls decides the outcome. With a maximum of 5 held, a minimum of 8
// is cut to 5.
TEST(OptionValues, CompressionLevelsBoundEachOther) {
    COptionValues values(OptionTable::Domain);
    values.SetDefaultOption();
    values.SetOption(DomainOption::Max_Compression_level, 5);
    values.SetOption(DomainOption::Min_Compression_level, 8);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Min_Compression_level), 5);

    // The maximum has to go up first, because a minimum of 7 would otherwise be cut to the held 5.
    // With 7 in place, the later maximum of 3 is raised to 7.
    values.SetOption(DomainOption::Max_Compression_level, 9);
    values.SetOption(DomainOption::Min_Compression_level, 7);
    values.SetOption(DomainOption::Max_Compression_level, 3);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Max_Compression_level), 7);

    // A held 0 (after a reset) stands for the table's own bound.
    values.ResetOpt();
    // Taken literally, the held maximum of 0 would push the minimum down to 0. The table bound
    // applies instead, so 12 ends as 9.
    values.SetOption(DomainOption::Min_Compression_level, 12);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Min_Compression_level), 9);
}

TEST(OptionValues, SetOptionReportsWhetherTheFileMustBeWritten) {
    COptionValues values(OptionTable::Global);
    values.SetDefaultOption();
    // 8 is already the default of MaxThreadPool, so nothing changes and no write is called for.
    EXPECT_FALSE(values.SetOption(GlobalOption::MaxThreadPool, 8));
    EXPECT_TRUE(values.SetOption(GlobalOption::MaxThreadPool, 300));
    // Compared before clamping: the held 256 differs from the given 300.
    EXPECT_TRUE(values.SetOption(GlobalOption::MaxThreadPool, 300));
    EXPECT_EQ(values.GetOptionVal(GlobalOption::MaxThreadPool), 256);
    EXPECT_FALSE(values.SetOption(GlobalOption::ServerPassword, CStdStr("")));
    EXPECT_TRUE(values.SetOption(GlobalOption::ServerPassword, CStdStr("secret")));
    EXPECT_EQ(values.GetOptionStr(GlobalOption::ServerPassword), "secret");
}

// Text for an integer option goes through strict conversion and then the clamp, so "300" is stored
// as 256 and "-1" as 0. Refused text returns false and leaves the default 8, so false can mean
// either refused or unchanged.
TEST(OptionValues, TextGivenToIntegerOptionConvertsStrictlyOrIsRefused) {
    struct Case {
        const char* text;
        bool stored;
        int32_t value;
    };
    const Case cases[] = {
        {"42", true, 42},  {"300", true, 256}, {"-1", true, 0},  {"abc", false, 8},
        {"12x", false, 8}, {"", false, 8},     {" 4", false, 8},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        COptionValues values(OptionTable::Global);
        values.SetDefaultOption();
        EXPECT_EQ(values.SetOption(GlobalOption::MaxThreadPool, CStdStr(row.text)), row.stored);
        EXPECT_EQ(values.GetOptionVal(GlobalOption::MaxThreadPool), row.value);
    }
}

// A number given to a text option is stored as its decimal text. The integer getter does not parse
// that text back; it yields 0 for a text option.
TEST(OptionValues, IntegerGivenToTextOptionKeepsItsDigits) {
    COptionValues values(OptionTable::Domain);
    values.SetDefaultOption();
    EXPECT_TRUE(values.SetOption(DomainOption::Fixed_Ip, -12));
    EXPECT_EQ(values.GetOptionStr(DomainOption::Fixed_Ip), "-12");
    EXPECT_EQ(values.GetOptionVal(DomainOption::Fixed_Ip), 0);
}

// Covers an index below the table, the first one past its end and one far beyond. Getters answer
// with 0 or empty text, setters return false, and CheckValue must leave its argument as it was.
TEST(OptionValues, IndicesOutsideTheTableChangeNothing) {
    COptionValues values(OptionTable::Admin);
    values.SetDefaultOption();
    for (const int index : {-1, ADMIN_OPTIONS_NUM, 1000000}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(values.GetOptionVal(index), 0);
        EXPECT_EQ(values.GetOptionStr(index), "");
        EXPECT_FALSE(values.SetOption(index, 5));
        EXPECT_FALSE(values.SetOption(index, CStdStr("x")));
        int32_t value = -40;
        values.CheckValue(index, value);
        EXPECT_EQ(value, -40);
    }
    // Confirms that the rejected calls did not disturb a valid option of the same object.
    EXPECT_EQ(values.GetOptionVal(AdminOption::HttpPort), 5466);
}

// A new object knows its count but holds zeros and empty text until SetDefaultOption is called, so
// code that needs the table defaults must make that call first.
TEST(OptionValues, ResetAndDefaults) {
    COptionValues values(OptionTable::Domain);
    EXPECT_EQ(values.Count(), DOMAIN_OPTIONS_NUM);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Anti_Hammer_Enable), 0);
    EXPECT_EQ(values.GetOptionStr(DomainOption::SSL_Name), "");
    values.SetDefaultOption();
    EXPECT_EQ(values.GetOptionVal(DomainOption::Anti_Hammer_Enable), 1);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Max_Passive_Port), 1054);
    EXPECT_EQ(values.GetOptionStr(DomainOption::SSL_Name), "tulf_default_ssl");
    // The integer held here is 1, yet the text getter returns an empty string: each getter answers
    // only for its own kind of option.
    EXPECT_EQ(values.GetOptionStr(DomainOption::Anti_Hammer_Enable), "");
}

// Returns the root by value because the document owns its nodes and is destroyed on return;
// TinyXML copies the child nodes along with the element. Text without a root gives a childless
// element, from which no option can be loaded.
TiXmlElement ParseRoot(const char* text) {
    TiXmlDocument doc;
    doc.Parse(text);
    const TiXmlElement* root = doc.RootElement();
    return root ? *root : TiXmlElement("Missing");
}

// Loading starts from the defaults and replaces a value only where a usable element is found.
// Unknown elements are ignored, the first of two elements with the same name wins, and a note is
// added when a number was clamped or refused.
TEST(OptionValues, LoadTakesValidNumbersAndKeepsDefaultsOtherwise) {
    enum Note { None, Clamped, Refused };
    struct Case {
        const char* element;
        int32_t value;
        Note note;
    };
    const Case cases[] = {
        {"<MaxThreadPool>300</MaxThreadPool>", 256, Clamped},
        {"<MaxThreadPool>-5</MaxThreadPool>", 0, Clamped},
        {"<MaxThreadPool>16</MaxThreadPool>", 16, None},
        {"<MaxThreadPool>abc</MaxThreadPool>", 8, Refused},
        {"<MaxThreadPool>12x</MaxThreadPool>", 8, Refused},
        {"<MaxThreadPool>1.5</MaxThreadPool>", 8, Refused},
        // A whole number too long for 32 bits is still on one side of the range.
        {"<MaxThreadPool>99999999999</MaxThreadPool>", 256, Clamped},
        {"<MaxThreadPool>-99999999999999999999</MaxThreadPool>", 0, Clamped},
        {"<MaxThreadPool></MaxThreadPool>", 8, Refused},
        {"<MaxThreadPool>4</MaxThreadPool><MaxThreadPool>5</MaxThreadPool>", 4, None},
        {"<Other>3</Other>", 8, None},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.element);
        const std::string text = std::string("<R>") + row.element + "</R>";
        COptionValues values(OptionTable::Global);
        values.SetDefaultOption();
        std::vector<COptionLoadNote> notes;
        values.LoadOptions(ParseRoot(text.c_str()), &notes);
        EXPECT_EQ(values.GetOptionVal(GlobalOption::MaxThreadPool), row.value);
        if (row.note == None) {
            EXPECT_TRUE(notes.empty());
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].Index, GlobalOption::MaxThreadPool);
        EXPECT_EQ(notes[0].Refused, row.note == Refused);
        // Used reports the value in effect after loading in both cases: the bound, such as 256,
        // after clamping, or the default 8 that stayed in place after a refusal.
        EXPECT_EQ(notes[0].Used, row.value);
    }
}

// The third field of the note picks the wording: out of range when false, not a whole number when
// true. The line break inside the second value is printed as a question mark, so a note cannot
// spread over several log lines.
TEST(OptionValues, LoadNoteNamesFileElementAndValueOnOneLine) {
    const COptionLoadNote clamped{GlobalOption::MaxThreadPool, "300", false, 256};
    EXPECT_EQ(std::string(g_OptionLoadNoteText(OptionTable::Global, "/d/settings.xml", clamped)),
              "/d/settings.xml: MaxThreadPool \"300\" is out of range; 256 is used.");
    const COptionLoadNote refused{GlobalOption::MaxThreadPool, "1\n2", true, 8};
    EXPECT_EQ(std::string(g_OptionLoadNoteText(OptionTable::Global, "/d/settings.xml", refused)),
              "/d/settings.xml: MaxThreadPool \"1?2\" is not a whole number; 8 is kept.");
}

// The file lists the maximum first, but options are read in table order. The minimum of 8 is
// therefore accepted against the default maximum, and the maximum of 5 is then raised to 8.
// Following the file order would have left both at 5.
TEST(OptionValues, LoadChecksCompressionLevelsInIndexOrder) {
    COptionValues values(OptionTable::Domain);
    values.SetDefaultOption();
    values.LoadOptions(
        ParseRoot("<R><Max_Compression_level>5</Max_Compression_level>"
                  "<Min_Compression_level>8</Min_Compression_level></R>"));
    EXPECT_EQ(values.GetOptionVal(DomainOption::Min_Compression_level), 8);
    EXPECT_EQ(values.GetOptionVal(DomainOption::Max_Compression_level), 8);
}

TEST(OptionValues, StoreWritesEveryOptionInIndexOrderAndReadsBack) {
    COptionValues values(OptionTable::Admin);
    values.SetDefaultOption();
    // Markup characters, quotes and two trailing blanks make this value depend on correct escaping
    // and on whitespace being preserved.
    values.SetOption(AdminOption::ListenerAddress, CStdStr("a<b & \"c\"  "));
    values.SetOption(AdminOption::EnablePortUPnP, -4);

    TiXmlElement root("R");
    values.StoreOptions(root);
    int index = 0;
    for (const TiXmlElement* child = root.FirstChildElement(); child;
         child = child->NextSiblingElement(), ++index) {
        // Stops before the array is read past its end if more elements were written than the table
        // has entries. The equality after the loop covers the opposite case, too few elements.
        ASSERT_LT(index, ADMIN_OPTIONS_NUM);
        EXPECT_STREQ(child->Value(), m_Admin_Options[index].Name);
    }
    EXPECT_EQ(index, ADMIN_OPTIONS_NUM);
    EXPECT_STREQ(root.FirstChildElement("EnablePortUPnP")->GetText(), "-4");
    // GetText returns a character pointer, so one side is made a std::string to compare contents
    // and not addresses.
    EXPECT_EQ(root.FirstChildElement("SSLName")->GetText(), std::string("tulf_default_ssl"));

    TiXmlDocument doc;
    doc.InsertEndChild(root);
    TiXmlPrinter printer;
    doc.Accept(&printer);
    // Must come before the text is parsed again, as TinyXML would otherwise drop the two trailing
    // blanks of ListenerAddress. The setting is static in the library, so it also applies to later
    // parsing in this process.
    TiXmlBase::SetCondenseWhiteSpace(false);
    COptionValues loaded(OptionTable::Admin);
    // Defaults are set first, as a loader would do. The two values changed above differ from them,
    // so finding those again shows they came from the XML.
    loaded.SetDefaultOption();
    loaded.LoadOptions(ParseRoot(printer.CStr()));
    EXPECT_EQ(loaded.GetOptionStr(AdminOption::ListenerAddress), "a<b & \"c\"  ");
    EXPECT_EQ(loaded.GetOptionVal(AdminOption::EnablePortUPnP), -4);
    EXPECT_EQ(loaded.GetOptionVal(AdminOption::HttpPort), 5466);
}

}  // namespace
