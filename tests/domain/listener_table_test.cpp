/*
 * Checks a domain's listener table together with portlistener.xml, the file that keeps it: what an
 * add, update or delete accepts, how identifiers are given out, how the file is written and read,
 * and that a failed write changes nothing. Operations go through the loaded domain, and the
 * results are read from a copy of the table or from the file itself. The domain stays stopped, so
 * ports such as 21 and 80 are mere values and nothing has to listen on them.
 */
#include "domain/listener_table.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "domain/domain.h"
#include "domain/server_install_fixture.h"

namespace {

constexpr const char* kDomain = "example";

// A loaded domain whose settings keep it stopped, so the table is only what the file and the
// operations make of it.
class ListenerTableTest : public ServerInstallTest {
protected:
    // The file is written before the domain is loaded, so listeners passed in are on disk while
    // the table in memory is still unread.
    void LoadStoppedDomain(const std::string& listeners = "") {
        WriteDomain(kDomain, "<Enable_Domain>0</Enable_Domain>", listeners);
        Manager()->LoadDomains();
        ASSERT_TRUE(Manager()->DomainExist(kDomain));
    }

    static std::map<int, CPortListener> Table() {
        CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(kDomain));
        std::map<int, CPortListener> table;
        loaded->GetPortListenerList(table);
        return table;
    }

    // Takes the record by value, so the constant rows of a test can be passed to the add and are
    // not altered by it.
    static int Add(CPortListener record) {
        CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(kDomain));
        return loaded->AddPortListener(record);
    }

    std::string FilePath() const {
        return Path(std::string("Data/") + kDomain + "/portlistener.xml");
    }
};

TEST_F(ListenerTableTest, AddChecksAddressPortAndDuplicates) {
    LoadStoppedDomain();
    struct Row {
        const char* name;
        CPortListener record;
        int result;
    };
    // The rows build on each other and their order matters: the second is a duplicate only because
    // the first was stored without its blanks, and "fe80::1" only because "FE80::1" came before
    // it. The type belongs to the comparison, so two types may share one address and port. Ports 1
    // and 65535 are the outermost ones accepted.
    const std::vector<Row> rows = {
        {"blanks around an address", Listener(LISTENER_FTP, "  127.0.0.1 ", 2121), LISTENER_DONE},
        {"same listener again", Listener(LISTENER_FTP, "127.0.0.1", 2121), LISTENER_EXISTS},
        {"another type on that port", Listener(LISTENER_FTPS_IMPLICIT, "127.0.0.1", 2121),
         LISTENER_DONE},
        {"empty address", Listener(LISTENER_FTP, "", 21), LISTENER_BAD_IP},
        {"host name", Listener(LISTENER_FTP, "localhost", 21), LISTENER_BAD_IP},
        {"all IPv4 addresses", Listener(LISTENER_HTTP, "All IPv4 addresses", 80), LISTENER_DONE},
        {"IPv6 address", Listener(LISTENER_SFTP, "FE80::1", 22), LISTENER_DONE},
        {"IPv6 address in other case", Listener(LISTENER_SFTP, "fe80::1", 22), LISTENER_EXISTS},
        {"port 0", Listener(LISTENER_FTP, "*", 0), LISTENER_BAD_PORT},
        {"port 65536", Listener(LISTENER_FTP, "*", 65536), LISTENER_BAD_PORT},
        {"port 1", Listener(LISTENER_FTP, "*", 1), LISTENER_DONE},
        {"port 65535", Listener(LISTENER_FTP, "*", 65535), LISTENER_DONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Add(row.record), row.result);
    }
    const auto table = Table();
    // Six rows expect LISTENER_DONE; a refused one must not leave an entry behind.
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table.at(1).m_strIpAddress, "127.0.0.1");
}

TEST_F(ListenerTableTest, FreedIdentifiersAreReusedAndUnknownOnesRefused) {
    LoadStoppedDomain();
    // The three listeners get identifiers 1, 2 and 3.
    for (int port : {2001, 2002, 2003}) {
        ASSERT_EQ(Add(Listener(LISTENER_FTP, "*", port)), LISTENER_DONE);
    }
    CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(kDomain));
    EXPECT_EQ(loaded->DeletePortListener(7), LISTENER_UNKNOWN_ID);
    EXPECT_EQ(loaded->DeletePortListener(2), LISTENER_DONE);
    CPortListener added = Listener(LISTENER_HTTP, "*", 2004);
    ASSERT_EQ(loaded->AddPortListener(added), LISTENER_DONE);
    std::map<int, CPortListener> table;
    loaded->GetPortListenerList(table);
    // The new listener takes the freed identifier 2 and not 4.
    ASSERT_EQ(table.count(2), 1u);
    EXPECT_EQ(table.at(2).m_nPort, 2004);

    // An update that changes nothing is answered as a duplicate, since the listener is compared
    // with its own entry too.
    CPortListener same = table.at(1);
    EXPECT_EQ(loaded->UpdatePortListener(1, same), LISTENER_EXISTS);
    CPortListener moved = Listener(LISTENER_FTP, "*", 2005);
    EXPECT_EQ(loaded->UpdatePortListener(9, moved), LISTENER_UNKNOWN_ID);
    EXPECT_EQ(loaded->UpdatePortListener(1, moved), LISTENER_DONE);
    // The map still holds the earlier copy; the call must replace the entry under 1, not just add
    // missing ones.
    loaded->GetPortListenerList(table);
    EXPECT_EQ(table.at(1).m_nPort, 2005);
}

// A change the file could not take leaves the table as it was: a listener the file lacks would
// be gone at the next start, and one it still names would come back.
TEST_F(ListenerTableTest, ChangesTheFileCannotTakeLeaveTheTable) {
    LoadStoppedDomain();
    ASSERT_EQ(Add(Listener(LISTENER_FTP, "*", 2001)), LISTENER_DONE);
    boost::filesystem::remove(FilePath());
    // A directory under the file's name makes every attempt to write the file fail, whatever
    // rights the test runs with.
    boost::filesystem::create_directory(FilePath());
    CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(kDomain));
    // This listener would have been given identifier 2, which must not stay taken after the
    // failure.
    EXPECT_EQ(Add(Listener(LISTENER_FTP, "*", 2002)), LISTENER_NOT_STORED);
    CPortListener moved = Listener(LISTENER_FTP, "*", 2003);
    EXPECT_EQ(loaded->UpdatePortListener(1, moved), LISTENER_NOT_STORED);
    EXPECT_EQ(loaded->DeletePortListener(1), LISTENER_NOT_STORED);
    const auto table = Table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(1).m_nPort, 2001);
    // With the empty directory out of the way, the file can be written again.
    boost::filesystem::remove(FilePath());
    // The identifier the refused listener had is free again.
    ASSERT_EQ(Add(Listener(LISTENER_FTP, "*", 2002)), LISTENER_DONE);
    EXPECT_EQ(Table().count(2), 1u);
}

TEST_F(ListenerTableTest, FileHoldsTheStoredFieldsInIdentifierOrder) {
    LoadStoppedDomain();
    CPortListener gateway = Listener(LISTENER_HTTPS, "::1", 8443);
    gateway.m_strGatewayHost = "198.51.100.4";
    gateway.m_nGatewayPort = 443;
    // The mark is set to show that it stays out of the file: the expected fields below have no
    // entry for it.
    gateway.m_bRegistered = true;
    ASSERT_EQ(Add(Listener(LISTENER_FTP, "*", 21)), LISTENER_DONE);
    ASSERT_EQ(Add(gateway), LISTENER_DONE);

    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(FilePath().c_str()));
    const TiXmlDeclaration* declaration = document.FirstChild()->ToDeclaration();
    ASSERT_NE(declaration, nullptr);
    EXPECT_STREQ(declaration->Version(), "1.0");
    const TiXmlElement* root = document.FirstChildElement("PORT_LISTENER");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Attribute("Description"), "Tulm FTP Server Domain Port Listener List");
    std::vector<std::vector<std::string>> items;
    // Walks the children without naming them, so an element of another name fails the check and is
    // not passed over.
    for (const TiXmlElement* item = root->FirstChildElement(); item;
         item = item->NextSiblingElement()) {
        EXPECT_STREQ(item->Value(), "Port_Listener_List");
        std::vector<std::string> fields;
        for (const TiXmlElement* field = item->FirstChildElement(); field;
             field = field->NextSiblingElement()) {
            // GetText() returns null for an empty element, which is recorded as an empty value,
            // for example "GatewayHost=".
            fields.push_back(std::string(field->Value()) + "=" +
                             (field->GetText() ? field->GetText() : ""));
        }
        items.push_back(fields);
    }
    // Comparing whole lists also fixes the order of the fields and of the items: identifier 1
    // comes before 2.
    const std::vector<std::vector<std::string>> expected = {
        {"Type=1", "Ip_Address=*", "Port=21", "GatewayHost=", "GatewayPort=0"},
        {"Type=4", "Ip_Address=::1", "Port=8443", "GatewayHost=198.51.100.4", "GatewayPort=443"},
    };
    EXPECT_EQ(items, expected);
}

TEST_F(ListenerTableTest, ReadingFillsDefaultsForMissingOrBadValues) {
    // The first item lacks a type and has a blank address and a port that is no number. The
    // foreign element between the items gets no identifier, so the next item is number 2.
    LoadStoppedDomain(
        "<Port_Listener_List><Ip_Address>   </Ip_Address><Port>abc</Port></Port_Listener_List>"
        "<Other/>"
        "<Port_Listener_List><Type>5</Type><Port> 22</Port>"
        "<GatewayHost> gw </GatewayHost><GatewayPort>2222</GatewayPort></Port_Listener_List>");
    const auto table = Table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(1).m_nType, LISTENER_FTP);
    // A blank address is read as "*", whereas the second item, which has no address element, gets
    // an empty string.
    EXPECT_EQ(table.at(1).m_strIpAddress, "*");
    EXPECT_EQ(table.at(1).m_nPort, 21);
    EXPECT_EQ(table.at(2).m_nType, LISTENER_SFTP);
    EXPECT_EQ(table.at(2).m_strIpAddress, "");
    EXPECT_EQ(table.at(2).m_nPort, 21);  // " 22" is no whole number
    // Blanks around the gateway host are kept, unlike those around an address passed to an add.
    EXPECT_EQ(table.at(2).m_strGatewayHost, " gw ");
    EXPECT_EQ(table.at(2).m_nGatewayPort, 2222);
}

// A domain that never ran has not read its file; neither a change nor the shut-down may replace
// the file's listeners with that empty table.
TEST_F(ListenerTableTest, ATableNeverReadDoesNotOverwriteTheFile) {
    LoadStoppedDomain(ListenerXml(LISTENER_FTP, "127.0.0.1", 2121) +
                      ListenerXml(LISTENER_SFTP, "*", 2222));
    const std::string before = ReadFile(FilePath());
    // Dropping the manager plays the shut-down; the file must be the same to the byte afterwards.
    CSingletonBase<CDomainManager>::uninstance();
    EXPECT_EQ(ReadFile(FilePath()), before);

    Manager()->LoadDomains();
    // The add has to read the file first. Its two listeners take identifiers 1 and 2, so the new
    // one becomes 3, and the save that follows writes three listeners.
    ASSERT_EQ(Add(Listener(LISTENER_HTTP, "*", 8080)), LISTENER_DONE);
    const auto table = Table();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at(1).m_nPort, 2121);
    EXPECT_EQ(table.at(2).m_nPort, 2222);
    EXPECT_EQ(table.at(3).m_nPort, 8080);
    EXPECT_NE(ReadFile(FilePath()).find("<Port>2121</Port>"), std::string::npos);
}

TEST_F(ListenerTableTest, DefaultTableHasTheFiveServices) {
    LoadStoppedDomain();
    CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(kDomain));
    // Fills the table without the domain having run.
    loaded->SetDefaultPortListener();
    std::map<int, CPortListener> table;
    loaded->GetPortListenerList(table);
    std::vector<std::pair<int, int>> rows;
    for (const auto& [id, record] : table) {
        EXPECT_EQ(record.m_strIpAddress, "*");
        rows.emplace_back(record.m_nType, record.m_nPort);
    }
    // Pairs of type and port in identifier order, as a map iterates by key. Types 1, 3, 4 and 5
    // are FTP, HTTP, HTTPS and SFTP, so HTTP sits on 81 and HTTPS on 82 by default.
    const std::vector<std::pair<int, int>> expected = {
        {1, 21}, {2, 990}, {3, 81}, {4, 82}, {5, 22}};
    EXPECT_EQ(rows, expected);
}

}  // namespace
