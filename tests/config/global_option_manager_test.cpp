/*
 * Checks the global settings store against the XML file it keeps on disk. The store is a singleton
 * that reads the file when it is created and writes it when it is closed, so the tests steer it by
 * closing it, arranging or damaging Data/settings.xml and its backup, and creating it again. They
 * then compare option values, records, the text of the file and the system log. FillStore and
 * ExpectFilled work as a pair: the first saves a known state that differs from the defaults, the
 * second checks that this state survived a recovery or a failed reload.
 */
#include "config/global_option_manager.h"

#include <sys/stat.h>

#include <cctype>
#include <string>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "config/install_dir_fixture.h"
#include "config/system_log.h"

namespace {

// The body goes in unescaped, so callers must pass well-formed elements. The root name matters: a
// file with another root is refused as a whole.
std::string settings_with(const std::string& body) {
    return "<?xml version=\"1.0\" ?>\n<TulmFtpServer Description=\"x\">" + body +
           "</TulmFtpServer>\n";
}

// Accepts lowercase digits only, so "a1" passes and "A1" fails. An empty text passes too, which is
// why the caller checks the length separately. Taking unsigned char keeps isxdigit defined for
// bytes above 127.
bool is_hex(const CStdStr& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
}

}  // namespace

class GlobalOptionManagerTest : public InstallDirTest {
protected:
    // Creates the store when there is none, and creating it loads the file. A bare store() call in
    // a test is therefore the load step. Call it again after uninstance() rather than keeping the
    // pointer.
    CGlobalOptionManager* store() { return CSingletonBase<CGlobalOptionManager>::instance(); }
    // Sends the state through the disk: the old store saves as it closes and the new one loads, so
    // a value seen afterwards came from the file and not from memory.
    void Reopen() {
        CSingletonBase<CGlobalOptionManager>::uninstance();
        store();
    }
    // Closing the store writes its file, so the new text goes in between.
    void ReopenWith(const std::string& text) {
        CSingletonBase<CGlobalOptionManager>::uninstance();
        WriteFile(Settings(), text);
        store();
    }
    std::string Settings() const { return Path("Data/settings.xml"); }
    // The tests put this file in place by hand, so the suffix has to match the one the store looks
    // for when it recovers.
    std::string Backup() const { return Settings() + ".bakfile"; }
    static CStdStr SystemLogText() { return CSingletonBase<CSystemLog>::instance()->GetAllLog(); }

    // Options and records that differ from the defaults in every family.
    void FillStore() {
        // 16 is inside the range 0 to 256 and differs from the default 8, so it is kept as given
        // and cannot be mistaken for a default.
        store()->SetOption(GlobalOption::MaxThreadPool, 16);
        store()->SetOption(GlobalOption::SystemLogfileFilename, CStdStr("Sys-%Y.log"));
        // Changes made through WithRecords stay in memory here, unlike SetOption, which saves a
        // changed value itself. That is why the helper ends with an explicit UpdateOptXML.
        store()->WithRecords([](CGlobalRecords& records) {
            CSSLCertificate certificate;
            certificate.Name = "site";
            certificate.CertificatePath = "/etc/site.crt";
            certificate.KeyPath = "/etc/site.key";
            certificate.ExpirationDate = 5000000000LL;  // beyond 32 bits
            certificate.PassWord = "key-pass";
            // The map key repeats a field of the record: the name for certificates and mail
            // servers, the host for gateways. Keep the two equal, since ExpectFilled looks the
            // records up by these keys after a load.
            records.SslCertificates[certificate.Name] = certificate;
            CGateway gateway;
            gateway.Host = "192.0.2.7";
            gateway.Port = "9000";
            gateway.PassWord = "gw-pass";
            gateway.Description = "relay";
            // Two flags are set and IsFailover keeps its default, so a load that mixed up the
            // flags would show in ExpectFilled.
            gateway.EnableGateway = true;
            gateway.ListenOnSingleIP = true;
            records.Gateways[gateway.Host] = gateway;
            CSMTPServer smtp;
            smtp.Name = "mail";
            smtp.SMTPServer = "mail.example.com";
            smtp.SMTPServerPort = 587;
            smtp.NeedAuthentication = false;
            smtp.SMTPUserSsl = true;
            smtp.SMTPPassWord = "smtp-pass";
            records.SmtpServers[smtp.Name] = smtp;
            records.BlockedIps.push_back({"10.*", "lab", false});
            records.FileMasks.push_back({"*.exe", true});
        });
        // A failed ASSERT leaves this helper but not the test that called it; the failure is
        // recorded and the test goes on.
        ASSERT_TRUE(store()->UpdateOptXML());
    }

    void ExpectFilled() {
        EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 16);
        EXPECT_EQ(store()->GetOptionStr(GlobalOption::SystemLogfileFilename), "Sys-%Y.log");
        store()->WithRecords([](CGlobalRecords& records) {
            // The count is asserted before the lookup because operator[] would add an empty record
            // to the store's own map when the key is missing. The ASSERT returns from the lambda
            // alone.
            ASSERT_EQ(records.SslCertificates.count("site"), 1u);
            const CSSLCertificate& certificate = records.SslCertificates["site"];
            EXPECT_EQ(certificate.CertificatePath, "/etc/site.crt");
            EXPECT_EQ(certificate.ExpirationDate, 5000000000LL);
            EXPECT_EQ(certificate.PassWord, "key-pass");
            // FillStore adds to what a new installation already holds, so the default certificate
            // and key must still be there beside the added records.
            EXPECT_EQ(records.SslCertificates.count(CGlobalOptionManager::kDefaultSslName), 1u);
            EXPECT_EQ(records.SshKeys.count(CGlobalOptionManager::kDefaultSshName), 1u);
            ASSERT_EQ(records.Gateways.count("192.0.2.7"), 1u);
            const CGateway& gateway = records.Gateways["192.0.2.7"];
            EXPECT_EQ(gateway.Port, "9000");
            EXPECT_EQ(gateway.PassWord, "gw-pass");
            EXPECT_TRUE(gateway.EnableGateway);
            EXPECT_FALSE(gateway.IsFailover);
            EXPECT_TRUE(gateway.ListenOnSingleIP);
            ASSERT_EQ(records.SmtpServers.count("mail"), 1u);
            const CSMTPServer& smtp = records.SmtpServers["mail"];
            EXPECT_EQ(smtp.SMTPServerPort, 587);
            EXPECT_FALSE(smtp.NeedAuthentication);
            EXPECT_TRUE(smtp.SMTPUserSsl);
            ASSERT_EQ(records.BlockedIps.size(), 1u);
            EXPECT_EQ(records.BlockedIps[0].Ip, "10.*");
            EXPECT_EQ(records.BlockedIps[0].Comment, "lab");
            EXPECT_FALSE(records.BlockedIps[0].Refuse);
            ASSERT_EQ(records.FileMasks.size(), 1u);
            EXPECT_EQ(records.FileMasks[0].Mask, "*.exe");
        });
    }
};

TEST_F(GlobalOptionManagerTest, FreshInstallationCreatesTheSettingsFile) {
    store();
    TiXmlDocument document;
    // Parsed with TinyXML directly, so the layout is judged without relying on the store's own
    // loading.
    ASSERT_TRUE(document.LoadFile(Settings().c_str()));
    const TiXmlElement* root = document.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "TulmFtpServer");
    EXPECT_STREQ(root->Attribute("Description"), "Tulm FTP Server Global Options");
    const TiXmlElement* child = root->FirstChildElement();
    // Walks the elements in step with the option table. A missing, extra or reordered option fails
    // at the first place where the names differ, so the order of the table is also the order in
    // the file.
    for (int index = 0; index < GLOBAL_OPTIONS_NUM; ++index) {
        ASSERT_NE(child, nullptr);
        EXPECT_STREQ(child->Value(), m_Global_Options[index].Name);
        child = child->NextSiblingElement();
    }
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->Value(), "SSL");
    EXPECT_STREQ(child->FirstChildElement("Name")->GetText(), "tulf_default_ssl");
    child = child->NextSiblingElement();
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->Value(), "SSH");
    EXPECT_STREQ(child->FirstChildElement("Name")->GetText(), "tulf_default_ssh");
    EXPECT_EQ(child->NextSiblingElement(), nullptr);

    struct stat info {};
    ASSERT_EQ(::stat(Settings().c_str(), &info), 0);
    // The mask leaves the permission bits. 0600 gives access to the owner alone, which matters
    // because the file holds the server password in its text.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 8);
    EXPECT_EQ(store()->GetOptionStr(GlobalOption::WebLinkPath), "_WEBLINK");
    // No built-in secret for web-link ids: a new installation gets its own.
    const CStdStr password = store()->GetOptionStr(GlobalOption::ServerPassword);
    EXPECT_EQ(password.size(), 32u);
    EXPECT_TRUE(is_hex(password));
    Reopen();
    // The same value after a close and a load shows that the password was saved once and is not
    // drawn anew at each start.
    EXPECT_EQ(store()->GetOptionStr(GlobalOption::ServerPassword), password);
}

TEST_F(GlobalOptionManagerTest, ExistingFileKeepsItsServerPassword) {
    struct Row {
        const char* name;
        std::string body;
        const char* expected;
    };
    const Row rows[] = {
        {"empty", "<ServerPassword></ServerPassword>", ""},
        {"set", "<ServerPassword>s3cret</ServerPassword>", "s3cret"},
        {"absent", "", ""},
    };
    // Each row starts from a file that already exists, unlike the fresh installation above, where
    // a password is generated.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReopenWith(settings_with(row.body));
        EXPECT_EQ(store()->GetOptionStr(GlobalOption::ServerPassword), row.expected);
    }
}

TEST_F(GlobalOptionManagerTest, IntegerOptionsAreCheckedOnLoad) {
    struct Row {
        const char* text;
        int expected;
    };
    // A whole number of any length is clamped to the range; other text keeps the default. Every
    // value not taken as written is named in the system log.
    const Row rows[] = {{"300", 256}, {"1000", 256},        {"-3", 0},
                        {"12abc", 8}, {" 12", 8},           {"", 8},
                        {"12", 12},   {"99999999999", 256}, {"-99999999999999", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ReopenWith(settings_with(std::string("<MaxThreadPool>") + row.text + "</MaxThreadPool>"));
        EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), row.expected);
        // "12" is the one row taken as written, so it is the one row for which no log line is
        // expected.
        if (std::string(row.text) != "12") {
            CStdStr line;
            // Matches the message up to "is ", with the rejected text quoted as it stood in the
            // file. The reason that follows can be reworded without breaking the test.
            line.Format("MaxThreadPool \"%s\" is ", row.text);
            EXPECT_NE(SystemLogText().find("Data/settings.xml: " + line), std::string::npos)
                << SystemLogText();
        }
    }
}

TEST_F(GlobalOptionManagerTest, UnreadableFileAtStartIsLeftAloneAndHoldsNoDefaults) {
    struct Row {
        const char* name;
        const char* text;
        const char* logged;
    };
    const Row rows[] = {
        {"wrong root", "<?xml version=\"1.0\" ?><Other><MaxThreadPool>3</MaxThreadPool></Other>",
         "has no TulmFtpServer root element (line 1, column 23: the file starts with <Other>)."},
        {"declaration left open",
         "<?xml version=\"1.0\"\n<TulmFtpServer>\n<MaxThreadPool>3</MaxThreadPool>\n"
         "</TulmFtpServer>\n",
         "has no TulmFtpServer root element (line 3, column 1: the file starts with "
         "<MaxThreadPool>)."},
        {"unclosed tag",
         "<?xml version=\"1.0\" ?>\n<TulmFtpServer>\n<MaxThreadPool>3\n</TulmFtpServer>\n",
         "(line 4, column 1: Error reading end tag.)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSingletonBase<CGlobalOptionManager>::uninstance();
        WriteFile(Settings(), row.text);
        store();
        EXPECT_FALSE(store()->EnsureLoaded());
        // 0 and not the default 8: a store that could not read its file holds no values at all,
        // and it refuses changes until a load succeeds.
        EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 0);
        EXPECT_FALSE(store()->SetOption(GlobalOption::MaxThreadPool, 9));
        EXPECT_NE(SystemLogText().find(row.logged), std::string::npos);
        EXPECT_NE(store()->LoadError().find(row.logged), std::string::npos) << store()->LoadError();
        // Nothing is written over the operator's text, at a save or at the close.
        CSingletonBase<CGlobalOptionManager>::uninstance();
        EXPECT_EQ(ReadFile(Settings()), row.text);
    }
    // Mended, it is read, and saves go to it again.
    WriteFile(Settings(), settings_with("<MaxThreadPool>3</MaxThreadPool>"));
    // The last pass of the loop closed the store, so this call creates a new one that reads the
    // mended file.
    EXPECT_TRUE(store()->EnsureLoaded());
    EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 3);
    EXPECT_TRUE(store()->SetOption(GlobalOption::MaxThreadPool, 9));
}

TEST_F(GlobalOptionManagerTest, InterruptedSaveIsRestoredFromTheBackup) {
    struct Row {
        const char* name;
        bool keep_empty_file;
    };
    const Row rows[] = {{"empty file", true}, {"missing file", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FillStore();
        CSingletonBase<CGlobalOptionManager>::uninstance();
        // Done after the close, which would otherwise write the settings file again. What remains
        // is the state of a save that stopped halfway: a complete backup, and a settings file that
        // is empty or missing.
        boost::filesystem::rename(Settings(), Backup());
        if (row.keep_empty_file) {
            WriteFile(Settings(), "");
        }
        store();
        ExpectFilled();
        // A restored backup must not stay behind.
        EXPECT_FALSE(boost::filesystem::exists(Backup()));
        // Resets for the next row, closing first because the close writes the file. If the file
        // stayed, the next FillStore would push a second entry onto the loaded lists and the size
        // checks for 1 would fail.
        CSingletonBase<CGlobalOptionManager>::uninstance();
        boost::filesystem::remove(Settings());
    }
}

TEST_F(GlobalOptionManagerTest, TruncatedFileIsRecoveredFromTheBackup) {
    FillStore();
    CSingletonBase<CGlobalOptionManager>::uninstance();
    const std::string text = ReadFile(Settings());
    WriteFile(Backup(), text);
    // Half of the text has no closing root tag, so it cannot be parsed. Unlike the empty file
    // above, this one has content, and the broken XML has to lead to the backup.
    WriteFile(Settings(), text.substr(0, text.size() / 2));
    store();
    ExpectFilled();
}

TEST_F(GlobalOptionManagerTest, OutsideEditIsReloaded) {
    FillStore();
    // A short interval, so that the 400 ms run below leaves room for several checks of the file.
    store()->SetReloadInterval(std::chrono::milliseconds(50));
    std::string text = ReadFile(Settings());
    const std::string from = "<MaxThreadPool>16</MaxThreadPool>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "<MaxThreadPool>32</MaxThreadPool>");
    WriteFile(Settings(), text);
    TouchLater(Settings());
    RunIo(std::chrono::milliseconds(400));
    EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 32);
    // Reloading again and again (until the store writes) must not duplicate the lists.
    RunIo(std::chrono::milliseconds(200));
    store()->WithRecords([](CGlobalRecords& records) {
        // The lists have no key under which a repeated entry would replace the earlier one, so a
        // reload that appended without clearing would show 2 here.
        EXPECT_EQ(records.BlockedIps.size(), 1u);
        EXPECT_EQ(records.FileMasks.size(), 1u);
    });
}

TEST_F(GlobalOptionManagerTest, ReloadOfABrokenFileKeepsTheValuesHeld) {
    FillStore();
    store()->SetReloadInterval(std::chrono::milliseconds(50));
    const std::string text = ReadFile(Settings());
    WriteFile(Settings(), text.substr(0, text.size() / 2));
    TouchLater(Settings());
    RunIo(std::chrono::milliseconds(300));
    // A running store that meets a broken file keeps what it had, whereas a store that meets one
    // at its start holds nothing. The failure still has to be logged.
    ExpectFilled();
    EXPECT_NE(SystemLogText().find("Failed to read the global settings file"), std::string::npos);
}

TEST_F(GlobalOptionManagerTest, UnchangedGatewayKeepsItsLinkOverAReload) {
    FillStore();
    // Stands in for a running link; only its identity is looked at.
    const auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int while pointing to its address as
    // another type. Releasing the last copy deletes the int and no GatewayClient, and the pointer
    // must never be dereferenced.
    const std::shared_ptr<GatewayClient> link(owner, reinterpret_cast<GatewayClient*>(owner.get()));
    store()->WithRecords(
        [&](CGlobalRecords& records) { records.Gateways["192.0.2.7"].Client = link; });

    TouchLater(Settings());
    // The file still says what the store saved, so the gateway is read back with equal settings
    // and its link has to carry over.
    ASSERT_TRUE(store()->LoadOptXML());
    store()->WithRecords(
        [&](CGlobalRecords& records) { EXPECT_EQ(records.Gateways["192.0.2.7"].Client, link); });

    std::string text = ReadFile(Settings());
    const std::string from = "<Port>9000</Port>";
    ASSERT_NE(text.find(from), std::string::npos);
    // The host, which is the map key, stays the same. The new port alone must be enough to drop
    // the link, since that link belongs to the old settings.
    text.replace(text.find(from), from.size(), "<Port>9001</Port>");
    WriteFile(Settings(), text);
    ASSERT_TRUE(store()->LoadOptXML());
    store()->WithRecords([&](CGlobalRecords& records) {
        EXPECT_EQ(records.Gateways["192.0.2.7"].Port, "9001");
        EXPECT_EQ(records.Gateways["192.0.2.7"].Client, nullptr);
    });
}

TEST_F(GlobalOptionManagerTest, FailedSaveIsReported) {
    store();
    boost::filesystem::remove(Settings());
    // A directory in the place of the file makes the save fail whatever rights the user running
    // the test has, which permission bits would not do for root.
    boost::filesystem::create_directory(Settings());
    // 20 is within the range, so the false result reports the failed save and not a refused value.
    EXPECT_FALSE(store()->SetOption(GlobalOption::MaxThreadPool, 20));
    EXPECT_FALSE(store()->UpdateOptXML());
    const CStdStr log = SystemLogText();
    EXPECT_NE(log.find("Failed to store global options."), std::string::npos);
    // Nothing of a settings file's secrets reaches the log.
    EXPECT_EQ(log.find("qzrk7305146938"), std::string::npos);
    // Frees the path before the store is closed, because closing writes the file as well.
    boost::filesystem::remove(Settings());
}

TEST_F(GlobalOptionManagerTest, SetOptionWritesOnlyChanges) {
    store();
    // With the file gone, its return shows that a write took place.
    boost::filesystem::remove(Settings());
    // 8 is the value already held, so the call succeeds without touching the disk. 1000 is then
    // clamped to 256, which differs from 8 and is written.
    EXPECT_TRUE(store()->SetOption(GlobalOption::MaxThreadPool, 8));
    EXPECT_FALSE(boost::filesystem::exists(Settings()));
    EXPECT_TRUE(store()->SetOption(GlobalOption::MaxThreadPool, 1000));
    EXPECT_EQ(store()->GetOptionVal(GlobalOption::MaxThreadPool), 256);
    EXPECT_NE(ReadFile(Settings()).find("<MaxThreadPool>256</MaxThreadPool>"), std::string::npos);
}

TEST_F(GlobalOptionManagerTest, EveryLoadPutsTheDefaultRecordsBack) {
    store()->WithRecords([](CGlobalRecords& records) { records.SslCertificates.clear(); });
    ASSERT_TRUE(store()->UpdateOptXML());
    // Proves that the saved file has no certificate record, so the one found after the load was
    // added by the load itself.
    EXPECT_EQ(ReadFile(Settings()).find("<SSL>"), std::string::npos);
    ASSERT_TRUE(store()->LoadOptXML());
    store()->WithRecords([](CGlobalRecords& records) {
        ASSERT_EQ(records.SslCertificates.count("tulf_default_ssl"), 1u);
        // The last 21 characters are the slash and the file name. The slash shows that the path
        // held in memory has a directory in front, not the bare name.
        EXPECT_EQ(records.SslCertificates["tulf_default_ssl"].KeyPath.Right(21),
                  "/tulf_default_ssl.key");
    });
}

// The installation's own certificate and key files are named relative to it in the file and
// read where the installation stands. A file of an older release names them by absolute path:
// where its default files show that the installation stood elsewhere, a path under that place
// that is gone is read from the same place here when the file is there; nothing else moves.
TEST_F(GlobalOptionManagerTest, OwnFilesAreNamedRelativeAndFollowAMovedInstallation) {
    const std::string here = dir_.string() + "/";
    boost::filesystem::create_directories(Path("certificates"));
    for (const char* file : {"tulf_default_ssl.crt", "tulf_default_ssl.key", "tulf_default_ssh.key",
                             "certificates/mine.crt"}) {
        WriteFile(Path(file), "x");
    }
    // Another installation that is still in its place, outside this one.
    struct Elsewhere {
        // unique_path replaces each % with a random hexadecimal digit, so test runs side by side
        // do not share a directory.
        boost::filesystem::path path = boost::filesystem::temp_directory_path() /
                                       boost::filesystem::unique_path("tulf-still-%%%%%%");
        // Runs even when an ASSERT leaves the test early. The overload with an error code reports
        // a failure there instead of throwing from a destructor.
        ~Elsewhere() {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(path, ignored);
        }
    } elsewhere;
    const std::string still = elsewhere.path.string();
    boost::filesystem::create_directories(still + "/certificates");
    WriteFile(still + "/tulf_default_ssl.crt", "x");
    WriteFile(still + "/certificates/mine.crt", "x");
    // The place must end with a slash, or be empty to give relative paths. These records are what
    // tells the store where the installation stood.
    const auto defaults = [](const std::string& place) {
        return "<SSL><Name>tulf_default_ssl</Name><CertificatePath>" + place +
               "tulf_default_ssl.crt</CertificatePath><KeyPath>" + place +
               "tulf_default_ssl.key</KeyPath></SSL><SSH><Name>tulf_default_ssh</Name><KeyPath>" +
               place + "tulf_default_ssh.key</KeyPath></SSH>";
    };
    const auto mine = [](const std::string& path) {
        return "<SSL><Name>mine</Name><CertificatePath>" + path +
               "</CertificatePath><KeyPath>/etc/mine.key</KeyPath></SSL>";
    };
    struct Row {
        const char* name;
        std::string records;
        std::string default_certificate;  // where it is read from
        // The path held in memory after the load; mine_written is the form the same path takes in
        // the saved file.
        std::string mine;
        std::string mine_written;
    };
    const std::string gone = "/tulf-gone-place/";
    // Take the second row: the default files name /tulf-gone-place/ as the old place, and nothing
    // is there. "/tulf-gone-place/certificates/mine.crt" without that prefix is
    // "certificates/mine.crt", which exists here, so it is held as an absolute path here and saved
    // as the relative one. other.crt does not exist here and keeps its old path. In the last row
    // the old files still exist, so no path changes.
    const Row rows[] = {
        {"relative paths", defaults("") + mine("certificates/mine.crt"),
         here + "tulf_default_ssl.crt", here + "certificates/mine.crt", "certificates/mine.crt"},
        {"an installation moved from a place that is gone",
         defaults(gone) + mine(gone + "certificates/mine.crt"), here + "tulf_default_ssl.crt",
         here + "certificates/mine.crt", "certificates/mine.crt"},
        {"a file outside the old place stays", defaults(gone) + mine("/tulf-elsewhere/mine.crt"),
         here + "tulf_default_ssl.crt", "/tulf-elsewhere/mine.crt", "/tulf-elsewhere/mine.crt"},
        {"a file under the old place that is not here stays",
         defaults(gone) + mine(gone + "certificates/other.crt"), here + "tulf_default_ssl.crt",
         gone + "certificates/other.crt", gone + "certificates/other.crt"},
        {"without defaults that show an old place nothing moves",
         mine(gone + "certificates/mine.crt"), here + "tulf_default_ssl.crt",
         gone + "certificates/mine.crt", gone + "certificates/mine.crt"},
        {"files at a place that is still there are read there",
         defaults(still + "/") + mine(still + "/certificates/mine.crt"),
         still + "/tulf_default_ssl.crt", still + "/certificates/mine.crt",
         still + "/certificates/mine.crt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReopenWith(settings_with(row.records));
        store()->WithRecords([&](CGlobalRecords& records) {
            EXPECT_EQ(records.SslCertificates["tulf_default_ssl"].CertificatePath,
                      row.default_certificate);
            EXPECT_EQ(records.SslCertificates["mine"].CertificatePath, row.mine);
            // This key lies outside both places, so it must stay as written in each row.
            EXPECT_EQ(records.SslCertificates["mine"].KeyPath, "/etc/mine.key");
        });
        ASSERT_TRUE(store()->UpdateOptXML());
        const std::string written = ReadFile(Settings());
        EXPECT_NE(written.find("<CertificatePath>" + row.mine_written + "</CertificatePath>"),
                  std::string::npos)
            << written;
        // Picks the rows whose default files point to the vanished place. There the SSH key has to
        // follow as well, and the log has to name the old place.
        if (row.records.find(gone + "tulf_default") != std::string::npos) {
            EXPECT_NE(written.find("<KeyPath>tulf_default_ssh.key</KeyPath>"), std::string::npos)
                << written;
            EXPECT_NE(SystemLogText().find("the installation was moved from " + gone),
                      std::string::npos);
        }
    }
}
