/*
 * Tests the server's lists of certificates, SSH keys, gateways, mail servers, address rules and
 * file masks against a settings file on disk. Key material is generated once for the suite; each
 * test then works through CServerRecordLists and compares the answers with the records held and,
 * where it matters, with the text of settings.xml. Some tests drop and recreate the store
 * singleton, so that what they read next has to come from the file. The gateway links and the mail
 * tester are global hooks: tests that need them install fakes, and TearDown clears both before the
 * base fixture finishes.
 */
#include "config/server_record_lists.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/install_dir_fixture.h"
#include "config/system_log.h"
#include "core/cert_creator.h"

namespace {

namespace fs = boost::filesystem;

// Protects both locked.key and host.key, so a row with this value opens them, while "guess" or an
// empty password must fail.
constexpr const char* kKeyPassword = "open sesame";

// An EC certificate with its key; the RSA ones come from the server's own creator.
bool write_ec_pair(const std::string& certificate_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool written = false;
    if (key && certificate) {
        // X.509 counts versions from zero, so 2 stands for version 3.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
        // The certificate is valid from now for 86400 seconds, one day. It is made anew for each
        // run, so it does not expire between runs.
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("ec.test"), -1, -1, 0);
        // Subject and issuer are the same name and the certificate is signed with its own key,
        // which makes it self-signed; no separate authority is needed.
        X509_set_issuer_name(certificate, name);
        // X509_sign returns the signature's length, or zero on failure. It has to come after the
        // fields above, because the signature covers them.
        if (X509_sign(certificate, key, EVP_sha256()) > 0) {
            FILE* out = std::fopen(certificate_path.c_str(), "w");
            written = out && PEM_write_X509(out, certificate) == 1;
            if (out) {
                std::fclose(out);
            }
            out = std::fopen(key_path.c_str(), "w");
            // A failed certificate write keeps written false and skips the key write, so true
            // means both files are complete. The null cipher leaves the key unencrypted, which is
            // why the "EC pair" row needs no password.
            written = written && out &&
                      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            if (out) {
                std::fclose(out);
            }
        }
    }
    // Both free functions accept null, so a failed allocation at the top needs no exit of its own.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return written;
}

// Opening in append mode creates a missing target. The first call for a new name therefore makes a
// plain copy, and a later call puts the next certificate behind it, which is how chain.crt is
// built.
void append_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary | std::ios::app) << in.rdbuf();
}

// Stands in for the relay-gateway links of the domain library; a link is a counter block
// whose address serves as the GatewayClient.
class FakeGatewayLinks : public IGatewayLinks {
public:
    struct Link {
        CStdStr Port;
        bool LoggedIn = false;
        bool Stopped = false;
    };

    bool CheckCanUse(const CGateway& record) override {
        ++trials;
        // The counter goes up before the answer is worked out, so refused trials count too. A host
        // beginning with "badhost" fails even while trial_answer is true.
        return trial_answer && record.Host.Left(7) != "badhost";
    }
    std::shared_ptr<GatewayClient> StartLink(const CGateway& record) override {
        auto link = std::make_shared<Link>();
        link->Port = record.Port;
        // Holding a reference here keeps the link readable after the record lists have let go of
        // it. The index is the order of starting, which the tests use to name a link.
        started.push_back(link);
        // The aliasing constructor shares ownership of the Link but exposes its address as a
        // GatewayClient. No GatewayClient object exists behind that address, so the pointer may
        // only be compared or cast back, as LinkOf and IsLoggedIn do.
        return std::shared_ptr<GatewayClient>(link, reinterpret_cast<GatewayClient*>(link.get()));
    }
    void StopLink(const std::shared_ptr<GatewayClient>& link) override {
        // Stopping only marks the link and leaves it in started, so a test can still ask
        // afterwards which link was stopped.
        LinkOf(link)->Stopped = true;
        ++stops;
    }
    bool IsLoggedIn(const GatewayClient& link) override {
        return reinterpret_cast<const Link&>(link).LoggedIn;
    }

    static Link* LinkOf(const std::shared_ptr<GatewayClient>& link) {
        return reinterpret_cast<Link*>(link.get());
    }

    bool trial_answer = true;
    int trials = 0;
    int stops = 0;
    std::vector<std::shared_ptr<Link>> started;
};

// The key material lives in its own directory under the system's temporary path, apart from the
// install directory, and outlasts single tests. Tests must therefore leave those files as they
// are; one that needs a key to vanish copies it first.
class ServerRecordListsTest : public InstallDirTest {
protected:
    // RSA keys take a while to make: the files are made once for all tests.
    static void SetUpTestSuite() {
        // unique_path replaces each percent sign with a random hex digit, so two test runs at the
        // same time do not share a directory.
        material_ = new fs::path(fs::temp_directory_path() /
                                 fs::unique_path("tulf-records-%%%%-%%%%-%%%%"));
        fs::create_directories(*material_);
        const std::string dir = material_->string();
        // The first argument is the base name of the files: "plain" yields plain.crt and
        // plain.key, which the tests open by those names. An empty last argument leaves the key
        // without a password.
        ASSERT_TRUE(g_CreateSslCertificate("plain", dir, 2048, "DE", "", "", "Tulm", "",
                                           "localhost", "", 1, ""));
        ASSERT_TRUE(g_CreateSslCertificate("locked", dir, 2048, "DE", "", "", "Tulm", "",
                                           "localhost", "", 1, kKeyPassword));
        ASSERT_TRUE(g_CreateSslCertificate("other", dir, 2048, "DE", "", "", "Tulm", "",
                                           "localhost", "", 1, ""));
        ASSERT_TRUE(write_ec_pair(Material("ec.crt"), Material("ec.key")));
        ASSERT_TRUE(g_CreateSshKey("host.key", dir, kKeyPassword));
        InstallDirTest::WriteFile(Material("garbage.crt"), "not a certificate\n");
        // A leaf with a further certificate of the chain behind it.
        append_file(Material("plain.crt"), Material("chain.crt"));
        // The order counts: plain's certificate stands first and other's second, so plain.key has
        // to match the first certificate in the file.
        append_file(Material("other.crt"), Material("chain.crt"));
        // A leaf followed by a broken block: not a chain, but its first certificate reads.
        append_file(Material("plain.crt"), Material("broken-chain.crt"));
        // The marker lines are complete, but the text between them contains exclamation marks,
        // which base64 does not allow. A reader gets through the first certificate and fails on
        // this block.
        std::ofstream(Material("broken-chain.crt"), std::ios::app)
            << "-----BEGIN CERTIFICATE-----\nbm90IGJhc2U2NCBhdCBhbGw=!!\n"
               "-----END CERTIFICATE-----\n";
    }
    static void TearDownTestSuite() {
        boost::system::error_code ignored;
        // The error_code overload reports failure through its argument instead of throwing, so a
        // file that cannot be removed does not fail the suite.
        fs::remove_all(*material_, ignored);
        delete material_;
        material_ = nullptr;
    }
    void TearDown() override {
        // Both hooks outlive a single test. The mail tester captures local variables of its test
        // by reference, so leaving it registered would let a later trial use variables that no
        // longer exist.
        g_SetGatewayLinks(nullptr);
        g_SetSmtpTester({});
        InstallDirTest::TearDown();
    }

    static std::string Material(const std::string& name) { return (*material_ / name).string(); }
    // Only fills a record in memory and puts both file names into the material directory; the
    // files need not exist. CanUse keeps its default, false, until a trial or a test sets it.
    static CSSLCertificate Certificate(const std::string& name, const std::string& crt,
                                       const std::string& key, const std::string& password = "") {
        CSSLCertificate record;
        record.Name = name;
        record.CertificatePath = Material(crt);
        record.KeyPath = Material(key);
        record.PassWord = password;
        return record;
    }

    CGlobalOptionManager* store() { return CSingletonBase<CGlobalOptionManager>::instance(); }
    CServerRecordLists lists() { return CServerRecordLists(*store()); }
    // Destroys the store and creates it again, so that its contents are loaded anew. A
    // CServerRecordLists made earlier was built over the old store, so callers have to assign
    // lists() again before using it.
    void Reopen() {
        CSingletonBase<CGlobalOptionManager>::uninstance();
        store();
    }
    std::string Settings() const { return Path("Data/settings.xml"); }
    static CStdStr SystemLogText() { return CSingletonBase<CSystemLog>::instance()->GetAllLog(); }

    // The text children of the first record element whose key child holds key.
    std::map<std::string, std::string> RecordInFile(const char* element, const char* key_name,
                                                    const std::string& key) {
        std::map<std::string, std::string> children;
        TiXmlDocument document;
        // The helper returns a value, so the fatal ASSERT macros cannot be used in it. ADD_FAILURE
        // marks the test as failed and the empty map lets it carry on.
        if (!document.LoadFile(Settings().c_str()) || !document.RootElement()) {
            ADD_FAILURE() << "settings file unreadable";
            return children;
        }
        for (const TiXmlElement* record = document.RootElement()->FirstChildElement(element);
             record; record = record->NextSiblingElement(element)) {
            const TiXmlElement* key_child = record->FirstChildElement(key_name);
            // GetText returns null for an element without text. Replacing that with "" avoids
            // comparing a string with a null pointer and lets an empty key match an empty element.
            if (!key_child || key != (key_child->GetText() ? key_child->GetText() : "")) {
                continue;
            }
            for (const TiXmlElement* child = record->FirstChildElement(); child;
                 child = child->NextSiblingElement()) {
                // An empty element is entered with an empty value and a missing one not at all.
                // That is why the tests use count() to show that CanUse is not written, rather
                // than compare its value.
                children[child->Value()] = child->GetText() ? child->GetText() : "";
            }
            break;
        }
        return children;
    }

    static fs::path* material_;
};

fs::path* ServerRecordListsTest::material_ = nullptr;

TEST_F(ServerRecordListsTest, CertificateTrial) {
    struct Row {
        const char* name;
        CSSLCertificate record;
        bool usable;
    };
    const Row rows[] = {
        {"plain key", Certificate("a", "plain.crt", "plain.key"), true},
        {"key opened with its password", Certificate("a", "locked.crt", "locked.key", kKeyPassword),
         true},
        {"wrong password", Certificate("a", "locked.crt", "locked.key", "guess"), false},
        {"no password for a locked key", Certificate("a", "locked.crt", "locked.key"), false},
        {"chain file", Certificate("a", "chain.crt", "plain.key"), true},
        {"broken chain, first certificate reads", Certificate("a", "broken-chain.crt", "plain.key"),
         true},
        {"not a certificate", Certificate("a", "garbage.crt", "plain.key"), false},
        {"key of another certificate", Certificate("a", "plain.crt", "other.key"), false},
        {"key of another type", Certificate("a", "ec.crt", "plain.key"), false},
        {"EC pair", Certificate("a", "ec.crt", "ec.key"), true},
        {"missing key file", Certificate("a", "plain.crt", "absent.key"), false},
        {"missing certificate file", Certificate("a", "absent.crt", "plain.key"), false},
    };
    CServerRecordLists records = lists();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The trial writes CanUse into the record it is given and the table is const, so each row
        // is tried on a copy.
        CSSLCertificate record = row.record;
        EXPECT_EQ(records.CheckSslKeyCanUse(record), row.usable);
        EXPECT_EQ(record.CanUse, row.usable);
    }
    // A failed trial leaves an earlier success standing.
    CSSLCertificate record = Certificate("a", "plain.crt", "absent.key");
    record.CanUse = true;
    EXPECT_FALSE(records.CheckSslKeyCanUse(record));
    EXPECT_TRUE(record.CanUse);
}

TEST_F(ServerRecordListsTest, CertificateTrialNamesWhatFailed) {
    struct Row {
        const char* name;
        CSSLCertificate record;
        std::string problem;
    };
    const Row rows[] = {
        {"usable", Certificate("a", "plain.crt", "plain.key"), ""},
        {"wrong password", Certificate("a", "locked.crt", "locked.key", "guess"),
         "The key password is wrong."},
        {"no password for a locked key", Certificate("a", "locked.crt", "locked.key"),
         "The private key is protected by a password; enter it."},
        {"not a certificate", Certificate("a", "garbage.crt", "plain.key"),
         "The certificate file " + Material("garbage.crt") + " is not a PEM certificate."},
        {"a certificate where the key belongs", Certificate("a", "plain.crt", "other.crt"),
         "The private key file " + Material("other.crt") + " is not a PEM private key."},
        {"key of another certificate", Certificate("a", "plain.crt", "other.key"),
         "The private key does not belong to the certificate."},
        {"key of another type", Certificate("a", "ec.crt", "plain.key"),
         "The private key does not belong to the certificate."},
        {"missing key file", Certificate("a", "plain.crt", "absent.key"),
         "There is no private key file " + Material("absent.key") + " on the server."},
    };
    CServerRecordLists records = lists();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // This call takes the const row directly and answers in words; an empty string means that
        // the files can be used. The texts naming a path are built with Material because the
        // directory differs from run to run.
        EXPECT_EQ(std::string(records.SslFilesProblem(row.record)), row.problem);
    }
}

// Every trial must stand on its own: earlier trials leave nothing behind that a later one could
// pass with, and trials on several threads at once neither crash nor mix their passwords.
TEST_F(ServerRecordListsTest, CertificateTrialsShareNothing) {
    CServerRecordLists records = lists();
    CSSLCertificate good = Certificate("a", "plain.crt", "plain.key");
    // This successful trial has to come first. The next record pairs ec.crt with plain.key, which
    // do not match, but a plain.crt left behind from here would make that key fit.
    ASSERT_TRUE(records.CheckSslKeyCanUse(good));
    CSSLCertificate foreign_key = Certificate("a", "ec.crt", "plain.key");
    EXPECT_FALSE(records.CheckSslKeyCanUse(foreign_key));

    struct Case {
        CSSLCertificate record;
        bool usable;
    };
    const std::vector<Case> cases = {
        {Certificate("a", "locked.crt", "locked.key", kKeyPassword), true},
        {Certificate("a", "locked.crt", "locked.key", "guess"), false},
        {Certificate("a", "ec.crt", "ec.key"), true},
        {Certificate("a", "ec.crt", "plain.key"), false},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own lists object over the one shared store. The store already
            // exists by then, since lists() was called at the top of the test, so the threads do
            // not race to create it.
            CServerRecordLists own = lists();
            for (int i = 0; i < 12; ++i) {
                // Thread t begins at case t modulo 4 and moves on by one each round: thread 1
                // takes cases 1, 2, 3, 0 and so on. Neighbouring threads thus tend to hold
                // different passwords at the same moment, and twelve rounds give each thread every
                // case three times.
                const Case& next = cases[static_cast<std::size_t>(t + i) % cases.size()];
                CSSLCertificate record = next.record;
                // Mismatches are only counted here and judged once after the joins, so the atomic
                // counter is all that the threads report through.
                if (own.CheckSslKeyCanUse(record) != next.usable) {
                    ++wrong;
                }
            }
        });
    }
    // The store's own trials run meanwhile under its lock.
    for (int i = 0; i < 12; ++i) {
        // A new vector for each round, because GetSslOptList appends to what it is given. The call
        // tries the stored certificates while the threads run their own trials.
        std::vector<CSSLGloballist> rows;
        records.GetSslOptList(rows);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerRecordListsTest, CertificateRecords) {
    CServerRecordLists records = lists();
    const std::string before = ReadFile(Settings());

    CSSLCertificate missing = Certificate("site", "plain.crt", "absent.key");
    EXPECT_FALSE(records.AddUpdateSslOpt("site", missing));
    CSSLCertificate out;
    // A refused record must leave no trace: it cannot be found in memory, and the file stays the
    // same byte for byte.
    EXPECT_FALSE(records.GetSslOpt("site", out));
    EXPECT_EQ(ReadFile(Settings()), before);

    // Paths are stored normalised, and the trial runs on the normalised ones.
    CSSLCertificate site = Certificate("site", "locked.crt", "locked.key", kKeyPassword);
    // The path gets a backslash before the file name and a slash at the end. Normalising turns
    // "<dir>\locked.crt/" into "<dir>/locked.crt", and the caller's own record is changed to
    // match.
    site.CertificatePath = material_->string() + "\\locked.crt/";
    EXPECT_TRUE(records.AddUpdateSslOpt("site", site));
    EXPECT_EQ(site.CertificatePath, Material("locked.crt"));
    EXPECT_TRUE(site.CanUse);
    auto in_file = RecordInFile("SSL", "Name", "site");
    EXPECT_EQ(in_file["CertificatePath"], Material("locked.crt"));
    // CanUse describes the files at the moment of asking, so it is not saved. After Reopen it is
    // true again only because reading the record ran a new trial.
    EXPECT_EQ(in_file.count("CanUse"), 0u);

    Reopen();
    records = lists();
    EXPECT_TRUE(records.GetSslOpt("site", out));
    EXPECT_EQ(out.KeyPath, Material("locked.key"));
    EXPECT_TRUE(out.CanUse);
    EXPECT_TRUE(records.CheckSslOpt("site"));
    EXPECT_FALSE(records.CheckSslOpt("Site")) << "names compare with case";

    // Rows follow the caller's rows, in name order, each with its trial.
    std::vector<CSSLGloballist> rows(1);
    rows[0].Name = "earlier";
    records.GetSslOptList(rows);
    // Three rows: the caller's own, the record added above and the default one. "site" comes
    // before "tulf_default_ssl" by name.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Name, "earlier");
    EXPECT_EQ(rows[1].Name, "site");
    EXPECT_TRUE(rows[1].CanUse);
    EXPECT_EQ(rows[2].Name, "tulf_default_ssl");
    EXPECT_FALSE(rows[2].CanUse) << "the default files were never made here";

    // Files gone: the record still comes out, the answer says it cannot be used.
    fs::copy_file(Material("locked.key"), Path("moved.key"));
    CSSLCertificate moved = Certificate("moved", "locked.crt", "locked.key", kKeyPassword);
    // The key is a copy in the install directory, so removing it below does not take locked.key
    // away from the other tests.
    moved.KeyPath = Path("moved.key");
    ASSERT_TRUE(records.AddUpdateSslOpt("moved", moved));
    fs::remove(Path("moved.key"));
    // Clearing out first makes the name check meaningful: "moved" can then only come from the call
    // that answered false.
    out = CSSLCertificate();
    EXPECT_FALSE(records.GetSslOpt("moved", out));
    EXPECT_EQ(out.Name, "moved");

    EXPECT_TRUE(records.DeleteSslOpt("site"));
    EXPECT_FALSE(records.DeleteSslOpt("site"));
    EXPECT_TRUE(RecordInFile("SSL", "Name", "site").empty());
    EXPECT_EQ(records.GetSSLPasswordCallBack("pw"), "pw");
}

TEST_F(ServerRecordListsTest, SshKeyTrialAndRecords) {
    CServerRecordLists records = lists();
    struct Row {
        const char* name;
        std::string path;
        const char* password;
        bool usable;
    };
    const Row rows[] = {
        {"right pass phrase", Material("host.key"), kKeyPassword, true},
        {"wrong pass phrase", Material("host.key"), "guess", false},
        {"no pass phrase", Material("host.key"), "", false},
        {"not a key", Material("garbage.crt"), "", false},
        {"missing file", Material("absent.key"), kKeyPassword, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSSHKey key;
        key.KeyPath = row.path;
        key.PassWord = row.password;
        EXPECT_EQ(records.CheckSshKeyCanUse(key), row.usable);
        // Unlike the certificate trial, this one reports through its return value alone; the
        // caller's CanUse stays false even for the right pass phrase.
        EXPECT_FALSE(key.CanUse);
    }

    const std::string before = ReadFile(Settings());
    CSSHKey key;
    key.Name = "host";
    key.KeyPath = Material("host.key");
    key.PassWord = "guess";
    // The pass phrase is tried before anything is stored, so a wrong one leaves the settings file
    // unchanged. The same record is then corrected and accepted below.
    EXPECT_FALSE(records.AddUpdateSshOpt("host", key));
    EXPECT_EQ(ReadFile(Settings()), before);
    key.PassWord = kKeyPassword;
    key.KeyPath = material_->string() + "\\host.key";
    EXPECT_TRUE(records.AddUpdateSshOpt("host", key));
    EXPECT_EQ(key.KeyPath, Material("host.key"));
    EXPECT_EQ(RecordInFile("SSH", "Name", "host")["KeyPath"], Material("host.key"));
    EXPECT_TRUE(records.CheckSshOpt("host"));
    EXPECT_FALSE(records.CheckSshOpt("absent"));

    std::vector<CSSLGloballist> list;
    records.GetSshOptList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "host");
    // CanUse is true here although the trials above left it unset in the record, because the list
    // tries each key file as it is built.
    EXPECT_TRUE(list[0].CanUse);
    EXPECT_EQ(list[1].Name, "tulf_default_ssh");
    EXPECT_FALSE(list[1].CanUse);

    // Reading a record runs no trial.
    CSSHKey out;
    // The default record comes out with true although the list has just shown its key to be
    // unusable. GetSslOpt differs: its answer also covers the trial.
    EXPECT_TRUE(records.GetSshOpt(CGlobalOptionManager::kDefaultSshName, out));
    // The default key file has no pass phrase, and its record claims none.
    EXPECT_EQ(out.PassWord, "");
    EXPECT_FALSE(records.GetSshOpt("absent", out));

    EXPECT_TRUE(records.DeleteSshOpt("host"));
    EXPECT_FALSE(records.DeleteSshOpt("host"));
    EXPECT_TRUE(RecordInFile("SSH", "Name", "host").empty());
}

// Builds a record in memory without a link; Client is filled by AddUpdateGateway when an enabled
// record is accepted. The same host string serves as the key under which the tests store it.
CGateway gateway_record(const char* host, bool enabled) {
    CGateway record;
    record.Host = host;
    record.Port = "9000";
    record.PassWord = "gw-pass";
    record.Description = "relay";
    record.EnableGateway = enabled;
    return record;
}

TEST_F(ServerRecordListsTest, GatewaysWithoutLinkProvider) {
    CServerRecordLists records = lists();
    CGateway enabled = gateway_record("192.0.2.1", true);
    // An enabled gateway has to pass a trial before it is stored, and with no provider registered
    // there is nothing to run one. A disabled gateway skips the trial, which is why the second
    // record goes in.
    EXPECT_FALSE(records.AddUpdateGateway("192.0.2.1", enabled)) << "no trial can succeed";
    EXPECT_FALSE(records.GetGateway("192.0.2.1", enabled));

    CGateway disabled = gateway_record("192.0.2.2", false);
    EXPECT_TRUE(records.AddUpdateGateway("192.0.2.2", disabled));
    EXPECT_EQ(RecordInFile("Gateway", "Host", "192.0.2.2")["EnableGateway"], "0");
    std::vector<CGatewayGloballist> rows;
    records.GetGatewayList(rows, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Host, "192.0.2.2");
    EXPECT_FALSE(rows[0].Enable);
    EXPECT_FALSE(rows[0].Running);
}

// The steps build on each other: the counts of trials and the indexes into started carry on from
// one block to the next. A step added in the middle shifts the numbers checked after it.
TEST_F(ServerRecordListsTest, GatewayLinksFollowTheRecords) {
    auto links = std::make_shared<FakeGatewayLinks>();
    g_SetGatewayLinks(links);
    CServerRecordLists records = lists();

    links->trial_answer = false;
    CGateway refused = gateway_record("192.0.2.1", true);
    EXPECT_FALSE(records.AddUpdateGateway("192.0.2.1", refused));
    EXPECT_TRUE(links->started.empty());
    links->trial_answer = true;

    CGateway record = gateway_record("192.0.2.1", true);
    ASSERT_TRUE(records.AddUpdateGateway("192.0.2.1", record));
    ASSERT_EQ(links->started.size(), 1u);
    const auto first = links->started[0];
    // The accepted link is also handed back in the caller's own record, so its Client points to
    // the same Link that the fake has just started.
    EXPECT_EQ(FakeGatewayLinks::LinkOf(record.Client), first.get());

    // A description alone: a trial, the same link, the file rewritten.
    fs::remove(Settings());
    CGateway described = gateway_record("192.0.2.1", true);
    described.Description = "second relay";
    EXPECT_TRUE(records.AddUpdateGateway("192.0.2.1", described));
    // The refused record, the first accepted one and this update make three trials. An update is
    // tried even if only its description changed, yet it does not start a second link.
    EXPECT_EQ(links->trials, 3);
    EXPECT_EQ(links->started.size(), 1u);
    EXPECT_EQ(FakeGatewayLinks::LinkOf(described.Client), first.get());
    // The settings file was deleted before the update, so finding the record here proves that the
    // change wrote the file anew.
    EXPECT_EQ(RecordInFile("Gateway", "Host", "192.0.2.1")["Description"], "second relay");

    // The list keeps a logged-in link and replaces one that is not.
    first->LoggedIn = true;
    std::vector<CGatewayGloballist> rows;
    records.GetGatewayList(rows, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].Enable && rows[0].Running);
    EXPECT_EQ(links->started.size(), 1u);
    // Reading the list also repairs links. Once this one counts as logged out, the next
    // GetGatewayList stops it and starts started[1], which is not logged in yet, so Running is
    // still false.
    first->LoggedIn = false;
    rows.clear();
    records.GetGatewayList(rows, true);
    EXPECT_FALSE(rows[0].Running);
    ASSERT_EQ(links->started.size(), 2u);
    EXPECT_TRUE(first->Stopped);
    const auto second = links->started[1];

    // A new port: the running link stops and one for the new port starts.
    CGateway moved = gateway_record("192.0.2.1", true);
    moved.Port = "9100";
    EXPECT_TRUE(records.AddUpdateGateway("192.0.2.1", moved));
    EXPECT_TRUE(second->Stopped);
    ASSERT_EQ(links->started.size(), 3u);
    EXPECT_EQ(links->started[2]->Port, "9100");
    CGateway out;
    ASSERT_TRUE(records.GetGateway("192.0.2.1", out));
    EXPECT_EQ(FakeGatewayLinks::LinkOf(out.Client), links->started[2].get());

    // Disabled, it runs no link, even one the caller's record brings along.
    CGateway disabled = out;
    // The record was copied from out, which carries the running link. Disabling it must both stop
    // that link and clear Client in the caller's record, or the link would come back with the
    // stored copy.
    disabled.EnableGateway = false;
    EXPECT_TRUE(records.AddUpdateGateway("192.0.2.1", disabled));
    EXPECT_TRUE(links->started[2]->Stopped);
    EXPECT_EQ(disabled.Client, nullptr);
    ASSERT_TRUE(records.GetGateway("192.0.2.1", out));
    EXPECT_EQ(out.Client, nullptr);
    rows.clear();
    records.GetGatewayList(rows, true);
    EXPECT_FALSE(rows[0].Enable || rows[0].Running);
    // Still three: listing a disabled gateway starts no link, although the same call replaces a
    // missing login for an enabled one.
    EXPECT_EQ(links->started.size(), 3u);

    // A copy of another host's record does not bring that host's link along.
    CGateway third = gateway_record("192.0.2.3", true);
    ASSERT_TRUE(records.AddUpdateGateway("192.0.2.3", third));
    CGateway copy = third;
    copy = third;  // assignment carries the link
    copy.Host = "192.0.2.4";
    copy.EnableGateway = false;
    ASSERT_TRUE(records.AddUpdateGateway("192.0.2.4", copy));
    EXPECT_TRUE(records.DeleteGateway("192.0.2.4"));
    EXPECT_FALSE(links->started.back()->Stopped) << "192.0.2.3 keeps its link";

    const int stops = links->stops;
    EXPECT_TRUE(records.DeleteGateway("192.0.2.3"));
    EXPECT_TRUE(links->started.back()->Stopped);
    // Exactly one stop more: removing a gateway ends its own link once and touches no other.
    EXPECT_EQ(links->stops, stops + 1);
    EXPECT_FALSE(records.DeleteGateway("192.0.2.3"));
    EXPECT_TRUE(RecordInFile("Gateway", "Host", "192.0.2.3").empty());
}

TEST_F(ServerRecordListsTest, TemporaryGateways) {
    auto links = std::make_shared<FakeGatewayLinks>();
    g_SetGatewayLinks(links);
    CServerRecordLists records = lists();
    CGateway stored = gateway_record("192.0.2.1", false);
    ASSERT_TRUE(records.AddUpdateGateway("192.0.2.1", stored));
    const std::string before = ReadFile(Settings());

    CGateway temporary = gateway_record("192.0.2.9", true);
    // For a temporary gateway the caller starts the link itself and hands it over inside the
    // record, so the lists store a link they did not start.
    temporary.Client = links->StartLink(temporary);
    // The host belongs to a stored gateway, and a temporary record may not take its place.
    EXPECT_FALSE(records.AddTempGateway("192.0.2.1", temporary));
    EXPECT_TRUE(records.AddTempGateway("192.0.2.9", temporary));
    EXPECT_EQ(ReadFile(Settings()), before);
    CGateway out;
    ASSERT_TRUE(records.GetGateway("192.0.2.9", out));
    EXPECT_EQ(out.Client, temporary.Client);

    EXPECT_TRUE(records.DeleteTempGateway("192.0.2.9"));
    EXPECT_FALSE(records.DeleteTempGateway("192.0.2.9"));
    // Taking the temporary record away leaves its link running. Whoever started the link has to
    // stop it, unlike with DeleteGateway, which stops the link of the record it removes.
    EXPECT_FALSE(links->started[0]->Stopped);
    EXPECT_EQ(ReadFile(Settings()), before);

    EXPECT_TRUE(records.CheckGateway("anything"));
    std::vector<CStdStr> addresses = {"kept"};
    records.GetGatewayIPList("192.0.2.1", addresses);
    EXPECT_EQ(addresses, std::vector<CStdStr>{"kept"});
}

TEST_F(ServerRecordListsTest, SmtpRecords) {
    CServerRecordLists records = lists();
    CSMTPServer mail;
    mail.Name = "mail";
    mail.SMTPServer = "mail.example.com";
    mail.SMTPServerPort = 587;
    mail.AllowSelfSigned = true;
    // Set on purpose to show that it is lost: the flag is not written, so after Reopen it reads
    // false. The record is accepted without a trial, as no tester is registered here.
    mail.CanUse = true;
    EXPECT_TRUE(records.AddUpdateSmtpOpt("mail", mail));
    CSMTPServer relay;
    relay.Name = "relay";
    relay.AllowPlainAuth = true;
    // The two switches are set the opposite way round from the first record, so a mix-up of the
    // two fields on saving or loading would show.
    EXPECT_TRUE(records.AddUpdateSmtpOpt("relay", relay));

    auto in_file = RecordInFile("SMTP", "Name", "mail");
    EXPECT_EQ(in_file["AllowSelfSigned"], "1");
    EXPECT_EQ(in_file["AllowPlainAuth"], "0");
    EXPECT_EQ(in_file.count("CanUse"), 0u);

    Reopen();
    records = lists();
    std::vector<CStdStr> names = {"earlier"};
    records.GetSmtpOptList(names);
    EXPECT_EQ(names, (std::vector<CStdStr>{"earlier", "mail", "relay"}));
    CSMTPServer out;
    ASSERT_TRUE(records.GetSmtpOpt("mail", out));
    EXPECT_EQ(out.SMTPServerPort, 587);
    EXPECT_TRUE(out.AllowSelfSigned);
    EXPECT_FALSE(out.AllowPlainAuth);
    EXPECT_FALSE(out.CanUse);
    ASSERT_TRUE(records.GetSmtpOpt("relay", out));
    EXPECT_FALSE(out.AllowSelfSigned);
    EXPECT_TRUE(out.AllowPlainAuth);

    EXPECT_TRUE(records.DeleteSmtpOpt("mail"));
    EXPECT_FALSE(records.DeleteSmtpOpt("mail"));
    EXPECT_FALSE(records.GetSmtpOpt("mail", out));
}

TEST_F(ServerRecordListsTest, OlderSmtpRecordsLoadWithTheSwitchesOff) {
    // The text is written before lists() asks for the store, so that loading meets it. "old" lacks
    // both switches, while "odd" has one with the word "yes" and one left empty; each of these
    // must read as off.
    WriteFile(Settings(),
              "<?xml version=\"1.0\" ?>\n<TulmFtpServer><SMTP><Name>old</Name>"
              "<SMTPServer>mail.example.com</SMTPServer><SMTPUserSsl>1</SMTPUserSsl>"
              "</SMTP><SMTP><Name>odd</Name><AllowSelfSigned>yes</AllowSelfSigned>"
              "<AllowPlainAuth></AllowPlainAuth></SMTP></TulmFtpServer>\n");
    CServerRecordLists records = lists();
    for (const char* name : {"old", "odd"}) {
        SCOPED_TRACE(name);
        CSMTPServer out;
        ASSERT_TRUE(records.GetSmtpOpt(name, out));
        EXPECT_FALSE(out.AllowSelfSigned);
        EXPECT_FALSE(out.AllowPlainAuth);
    }
}

TEST_F(ServerRecordListsTest, SmtpTrialGoesThroughTheRegisteredTester) {
    CServerRecordLists records = lists();
    CSMTPServer record;
    record.Name = "mail";
    EXPECT_FALSE(records.CheckSmptCanUse(record)) << "no tester, no success";
    EXPECT_FALSE(record.CanUse);

    bool answer = true;
    CSMTPServer seen;
    // The tester keeps a copy of the record it was given, so the test can see that the switches
    // reach it unchanged. It captures answer by reference, which lets the same tester succeed
    // first and fail later.
    g_SetSmtpTester([&](const CSMTPServer& tried, CStdStr& reason) {
        seen = tried;
        reason = answer ? "" : "no TLS";
        return answer;
    });
    record.AllowPlainAuth = true;
    EXPECT_TRUE(records.CheckSmptCanUse(record));
    EXPECT_TRUE(record.CanUse);
    EXPECT_TRUE(seen.AllowPlainAuth);
    answer = false;
    CStdStr reason;
    // The second argument is optional: the calls above leave it out, and this one passes a place
    // for the tester's reason.
    EXPECT_FALSE(records.CheckSmptCanUse(record, &reason));
    EXPECT_EQ(reason, "no TLS") << "the tester's reason reaches the caller";
    EXPECT_TRUE(record.CanUse) << "a failed trial clears nothing";
}

TEST_F(ServerRecordListsTest, AddressRulesAndFileMasks) {
    CServerRecordLists records = lists();
    EXPECT_TRUE(records.UpdateBlockIpList({{"10.*", "lab", false}, {"192.0.2.*", "", true}}));
    EXPECT_TRUE(records.AddBlockIp({"198.51.100.1", "one", true}));
    EXPECT_TRUE(records.UpdateFileMaskList({{"*.exe", true}}));
    EXPECT_TRUE(records.AddFileMask({"*.txt", false}));

    Reopen();
    records = lists();
    // The stale row must disappear: these two getters replace the caller's vector, while the
    // certificate, key and mail lists append to it.
    std::vector<CBlockedIp> rules = {{"stale", "", true}};
    records.GetBlockIpList(rules);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].Ip, "10.*");
    EXPECT_EQ(rules[0].Comment, "lab");
    EXPECT_FALSE(rules[0].Refuse);
    EXPECT_EQ(rules[2].Ip, "198.51.100.1");
    std::vector<CFileMask> masks = {{"stale", true}};
    records.GetFileMaskList(masks);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0].Mask, "*.exe");
    EXPECT_EQ(masks[1].Mask, "*.txt");
    EXPECT_FALSE(masks[1].Refuse);

    // The update replaces the whole list, so an empty one removes every rule, including the one
    // that AddBlockIp put in.
    EXPECT_TRUE(records.UpdateBlockIpList({}));
    records.GetBlockIpList(rules);
    EXPECT_TRUE(rules.empty());
}

// A change that cannot be written is not reported as done.
TEST_F(ServerRecordListsTest, ChangesAnswerTheWrite) {
    auto links = std::make_shared<FakeGatewayLinks>();
    g_SetGatewayLinks(links);
    CServerRecordLists records = lists();
    CGateway kept = gateway_record("192.0.2.9", true);
    ASSERT_TRUE(records.AddUpdateGateway("192.0.2.9", kept));
    fs::remove(Settings());
    // A directory standing where settings.xml belongs makes each write fail, while the records in
    // memory can still be changed. The gateway had to be added before this, while its record could
    // still be saved.
    fs::create_directory(Settings());
    CSMTPServer mail;
    EXPECT_FALSE(records.AddUpdateSmtpOpt("mail", mail));
    EXPECT_FALSE(records.AddBlockIp({"10.*", "", true}));
    EXPECT_FALSE(records.UpdateFileMaskList({{"*.exe", true}}));
    CGateway gateway = gateway_record("192.0.2.1", true);
    // The trial succeeds and a link is started before the write fails, so the refusal also has to
    // stop that link. It is started[1] in the checks below.
    EXPECT_FALSE(records.AddUpdateGateway("192.0.2.1", gateway));
    EXPECT_FALSE(records.DeleteSslOpt(CGlobalOptionManager::kDefaultSslName));
    // Removing the gateway gives up its first link. When the write fails the record is put back
    // with a new link, started[2], so the caller finds a running gateway but not the link it knew.
    EXPECT_FALSE(records.DeleteGateway("192.0.2.9"));

    // What the file could not take is taken back: the server runs on what its file holds.
    EXPECT_FALSE(records.GetSmtpOpt("mail", mail));
    std::vector<CBlockedIp> rules;
    records.GetBlockIpList(rules);
    EXPECT_TRUE(rules.empty());
    std::vector<CFileMask> masks;
    records.GetFileMaskList(masks);
    EXPECT_TRUE(masks.empty());
    CSSLCertificate certificate;
    // The answer is ignored on purpose: the default certificate files were not made, so it tells
    // nothing about the deletion. The name alone shows that the record is back.
    records.GetSslOpt(CGlobalOptionManager::kDefaultSslName, certificate);
    EXPECT_EQ(certificate.Name, CGlobalOptionManager::kDefaultSslName);
    CGateway out;
    EXPECT_FALSE(records.GetGateway("192.0.2.1", out));
    ASSERT_EQ(links->started.size(), 3u) << "the first, the refused one, the one put back";
    EXPECT_TRUE(links->started[1]->Stopped) << "the link of the gateway not stored stops";
    ASSERT_TRUE(records.GetGateway("192.0.2.9", out)) << "the gateway not removed stays";
    EXPECT_EQ(FakeGatewayLinks::LinkOf(out.Client), links->started[2].get());
    EXPECT_FALSE(links->started[2]->Stopped);
    fs::remove(Settings());
}

}  // namespace
