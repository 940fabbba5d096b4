#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl.hpp>

#include "core/cert_creator.h"
#include "core/certificate_info.h"
#include "support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr LoadCertificate(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return nullptr;
    }
    X509Ptr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return certificate;
}

std::string NameText(const X509_NAME* name) {
    char buffer[1024];
    X509_NAME_oneline(name, buffer, sizeof(buffer));
    return buffer;
}

// The text of the subject's entry of that short name; empty when there is none.
std::string EntryText(const X509_NAME* name, const char* field) {
    const int index = X509_NAME_get_index_by_NID(name, OBJ_txt2nid(field), -1);
    if (index < 0) {
        return std::string();
    }
    unsigned char* text = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    std::string result =
        length >= 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)) : "";
    OPENSSL_free(text);
    return result;
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> FilesOf(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] = ReadText(entry.path());
    }
    return files;
}

// The subject fields of a certificate, in the order they are passed.
struct Subject {
    std::string country = "DE";
    std::string state = "Berlin";
    std::string locality = "Mitte";
    std::string organisation = "Example";
    std::string unit = "Ops";
    std::string common_name = "host";
    std::string email = "admin@example.com";
};

// The daemon runs with umask 0, so every test creates its files under that mask.
class CertCreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tulf-cert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_mask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(old_mask_);
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    bool CreateWith(const std::string& name, const Subject& subject, CStdStr* problem,
                    int bits = 1024) {
        return g_CreateSslCertificate(name, dir_.c_str(), bits, subject.country, subject.state,
                                      subject.locality, subject.organisation, subject.unit,
                                      subject.common_name, subject.email, 10, "", problem);
    }

    bool Create(const std::string& name, int bits, const std::string& common_name,
                const std::string& password, const std::string& country = "DE",
                const std::string& unit = "Ops") {
        return g_CreateSslCertificate(name.c_str(), dir_.c_str(), bits, country.c_str(), "Berlin",
                                      "Mitte", "Example", unit.c_str(), common_name.c_str(),
                                      "admin@example.com", 10, password.c_str());
    }

    fs::path dir_;
    mode_t old_mask_ = 0;
};

TEST_F(CertCreatorTest, EncryptedCertificateOpensWithOpenSslTools) {
    ASSERT_TRUE(Create("site", 2048, "localhost", "s3cret"));
    const fs::path crt = dir_ / "site.crt";
    const fs::path key = dir_ / "site.key";
    const fs::path csr = dir_ / "site.csr";

    const CommandResult dates = RunCommand("openssl x509 -noout -dates -subject -in " + Quote(crt));
    EXPECT_EQ(dates.status, 0) << dates.output;
    EXPECT_NE(dates.output.find("notBefore="), std::string::npos);
    EXPECT_NE(dates.output.find("subject=CN = localhost, C = DE, ST = Berlin, L = Mitte, "
                                "O = Example, OU = Ops, emailAddress = admin@example.com"),
              std::string::npos)
        << dates.output;

    EXPECT_EQ(ReadText(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(ModeOf(key), 0600u);
    const CommandResult opened =
        RunCommand("openssl pkey -noout -passin pass:s3cret -in " + Quote(key));
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_NE(RunCommand("openssl pkey -noout -passin pass:wrong -in " + Quote(key)).status, 0);

    const CommandResult request =
        RunCommand("openssl req -noout -verify -subject -in " + Quote(csr));
    EXPECT_EQ(request.status, 0) << request.output;
    EXPECT_NE(request.output.find("subject=CN = localhost, C = DE"), std::string::npos);

    // A TLS context reads the key through the password callback bound to the password.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.set_password_callback(std::bind(g_GetSSLPasswordCallBack, CStdStr("s3cret")));
    boost::system::error_code error;
    context.use_certificate_chain_file(crt.string(), error);
    EXPECT_FALSE(error) << error.message();
    context.use_private_key_file(key.string(), boost::asio::ssl::context::pem, error);
    EXPECT_FALSE(error) << error.message();
}

TEST_F(CertCreatorTest, CertificateIsSelfSignedForTenYearsWithRandomPositiveSerial) {
    ASSERT_TRUE(Create("first", 1024, "localhost", ""));
    ASSERT_TRUE(Create("second", 1024, "localhost", ""));
    const X509Ptr first = LoadCertificate(dir_ / "first.crt");
    const X509Ptr second = LoadCertificate(dir_ / "second.crt");
    ASSERT_TRUE(first && second);

    EXPECT_EQ(X509_get_version(first.get()), X509_VERSION_3);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(first.get()),
                             X509_get0_notAfter(first.get())),
              1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(first.get()), X509_get_subject_name(first.get())),
              0);
    EXPECT_EQ(X509_verify(first.get(), X509_get0_pubkey(first.get())), 1);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(first.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> value(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    ASSERT_TRUE(value);
    EXPECT_FALSE(BN_is_zero(value.get()));
    EXPECT_FALSE(BN_is_negative(value.get()));
    EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(second.get())), 0);
}

TEST_F(CertCreatorTest, KeySizesGiveCompleteFiles) {
    for (const int bits : {2048, 4096}) {
        SCOPED_TRACE(bits);
        const std::string name = "bits" + std::to_string(bits);
        ASSERT_TRUE(Create(name, bits, "example.org", "pw"));
        const X509Ptr certificate = LoadCertificate(dir_ / (name + ".crt"));
        ASSERT_TRUE(certificate);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), bits);
        EXPECT_EQ(
            RunCommand("openssl req -noout -verify -in " + Quote(dir_ / (name + ".csr"))).status,
            0);
        EXPECT_EQ(
            RunCommand("openssl pkey -noout -passin pass:pw -in " + Quote(dir_ / (name + ".key")))
                .status,
            0);
    }
}

TEST_F(CertCreatorTest, EmptyPasswordWritesPlainRsaKeyWithMode0600) {
    const fs::path key = dir_ / "plain.key";
    std::ofstream(key) << "old key";
    fs::permissions(key, fs::perms(0644));

    ASSERT_TRUE(Create("plain", 1024, "localhost", ""));
    EXPECT_EQ(ReadText(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(ModeOf(key), 0600u);
    const CommandResult opened = RunCommand("openssl pkey -noout -passin pass: -in " + Quote(key));
    EXPECT_EQ(opened.status, 0) << opened.output;

    const X509Ptr certificate = LoadCertificate(dir_ / "plain.crt");
    FILE* file = std::fopen(key.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> private_key(
        PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(file);
    ASSERT_TRUE(certificate && private_key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), private_key.get()), 1);
}

TEST_F(CertCreatorTest, SubjectAltNameRepeatsTheCommonName) {
    struct Row {
        const char* name;
        const char* common_name;
        int type;  // -1: no subjectAltName
        std::string value;
    };
    unsigned char v4[4];
    unsigned char v6[16];
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", v4), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", v6), 1);
    const Row rows[] = {
        {"host name", "www.example.org", GEN_DNS, "www.example.org"},
        {"wildcard", "*.example.org", GEN_DNS, "*.example.org"},
        {"IPv4 address", "192.0.2.7", GEN_IPADD, std::string(v4, v4 + 4)},
        {"IPv6 address", "2001:db8::1", GEN_IPADD, std::string(v6, v6 + 16)},
        {"free text", "My Server", -1, ""},
        {"empty", "", -1, ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = "san" + std::to_string(index++);
        ASSERT_TRUE(Create(file, 1024, row.common_name, ""));
        const X509Ptr certificate = LoadCertificate(dir_ / (file + ".crt"));
        ASSERT_TRUE(certificate);
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
        if (row.type < 0) {
            EXPECT_EQ(names, nullptr);
            GENERAL_NAMES_free(names);
            continue;
        }
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
        int type = 0;
        const auto* value = static_cast<ASN1_STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<size_t>(ASN1_STRING_length(value))),
                  row.value);
        GENERAL_NAMES_free(names);
    }
}

// Signed again, a certificate keeps its subject and key and names what it is given; one its key
// did not sign itself, or with the wrong key or password, is refused and left as it was.
TEST_F(CertCreatorTest, ASelfSignedCertificateIsSignedAgainByItsOwnKeyOnly) {
    ASSERT_TRUE(Create("own", 1024, "localhost", ""));
    ASSERT_TRUE(Create("other", 1024, "localhost", ""));
    ASSERT_TRUE(Create("locked", 1024, "localhost", "s3cret"));
    const std::vector<CStdStr> names = {"localhost", "127.0.0.1", "::1"};
    struct Row {
        const char* name;
        std::string certificate;
        std::string key;
        std::string password;
        bool signed_again;
    };
    const Row rows[] = {
        {"its own key", "own", "own", "", true},
        {"another certificate's key", "own", "other", "", false},
        {"a locked key with its password", "locked", "locked", "s3cret", true},
        {"a locked key with a wrong password", "locked", "locked", "wrong", false},
        {"no key file", "other", "missing", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path certificate = dir_ / (row.certificate + ".crt");
        const std::string before = ReadText(certificate);
        const X509Ptr old = LoadCertificate(certificate);
        CStdStr problem;
        EXPECT_EQ(
            g_ReissueSelfSignedCertificate(certificate.c_str(), (dir_ / (row.key + ".key")).c_str(),
                                           row.password, names, 10, &problem),
            row.signed_again);
        if (!row.signed_again) {
            EXPECT_EQ(ReadText(certificate), before);
            EXPECT_NE(problem.find(certificate.string()), std::string::npos) << problem;
            continue;
        }
        EXPECT_TRUE(problem.empty()) << problem;
        const X509Ptr again = LoadCertificate(certificate);
        ASSERT_TRUE(again && old);
        EXPECT_EQ(
            X509_NAME_cmp(X509_get_subject_name(again.get()), X509_get_subject_name(old.get())), 0);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(again.get()), X509_get0_pubkey(old.get())), 1);
        EXPECT_EQ(X509_verify(again.get(), X509_get0_pubkey(again.get())), 1);
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(again.get()),
                                   X509_get0_serialNumber(old.get())),
                  0);
        auto* alt = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(again.get(), NID_subject_alt_name, nullptr, nullptr));
        ASSERT_NE(alt, nullptr);
        EXPECT_EQ(sk_GENERAL_NAME_num(alt), 3);
        GENERAL_NAMES_free(alt);
    }
}

TEST_F(CertCreatorTest, EmptySubjectEntriesAreLeftOut) {
    ASSERT_TRUE(Create("subject", 1024, "host", "", "", ""));
    const X509Ptr certificate = LoadCertificate(dir_ / "subject.crt");
    ASSERT_TRUE(certificate);
    EXPECT_EQ(NameText(X509_get_subject_name(certificate.get())),
              "/CN=host/ST=Berlin/L=Mitte/O=Example/emailAddress=admin@example.com");
}

TEST_F(CertCreatorTest, SubjectEntriesPastTheirBoundsAreRefusedBeforeAnyFileIsWritten) {
    struct Row {
        const char* name;
        std::string Subject::*field;
        const char* entry;
        std::string value;
        // Empty: the certificate is made with the value in its subject.
        const char* problem;
    };
    const std::string e_acute = "\xc3\xa9";
    auto repeated = [](const std::string& text, int times) {
        std::string result;
        for (int i = 0; i < times; ++i) {
            result += text;
        }
        return result;
    };
    const std::string mail_domain = "@example.com";
    const Row rows[] = {
        {"common name of 64", &Subject::common_name, "CN", repeated("a", 64), ""},
        {"common name of 65", &Subject::common_name, "CN", repeated("a", 65),
         "The host name (common name) has 65 characters; a certificate takes at most 64."},
        {"64 two-byte characters", &Subject::common_name, "CN", repeated(e_acute, 64), ""},
        {"65 two-byte characters", &Subject::common_name, "CN", repeated(e_acute, 65),
         "The host name (common name) has 65 characters; a certificate takes at most 64."},
        {"organisation of 64", &Subject::organisation, "O", repeated("o", 64), ""},
        {"organisation of 70", &Subject::organisation, "O", repeated("o", 70),
         "The organisation has 70 characters; a certificate takes at most 64."},
        {"unit of 65", &Subject::unit, "OU", repeated("u", 65),
         "The department (organisational unit) has 65 characters; a certificate takes at most "
         "64."},
        {"locality of 128", &Subject::locality, "L", repeated("l", 128), ""},
        {"locality of 129", &Subject::locality, "L", repeated("l", 129),
         "The town (locality) has 129 characters; a certificate takes at most 128."},
        {"state of 129", &Subject::state, "ST", repeated("s", 129),
         "The state or province has 129 characters; a certificate takes at most 128."},
        {"e-mail of 128", &Subject::email, "emailAddress", repeated("m", 128 - 12) + mail_domain,
         ""},
        {"e-mail of 129", &Subject::email, "emailAddress", repeated("m", 129 - 12) + mail_domain,
         "The e-mail address has 129 characters; a certificate takes at most 128."},
        {"country of three letters", &Subject::country, "C", "DEU",
         "The country code has 3 characters; a certificate takes exactly 2."},
        {"country of one letter", &Subject::country, "C", "D",
         "The country code has 1 character; a certificate takes exactly 2."},
        {"e-mail beyond ASCII", &Subject::email, "emailAddress", "j" + e_acute + mail_domain,
         "The e-mail address holds characters that a certificate cannot take there."},
        {"organisation not UTF-8", &Subject::organisation, "O", "Caf\xe9",
         "The organisation is not UTF-8 text."},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "bound" + std::to_string(index++);
        Subject subject;
        subject.*row.field = row.value;
        const auto before = FilesOf(dir_);
        CStdStr problem = "untouched";
        const bool made = CreateWith(name, subject, &problem);
        if (*row.problem) {
            EXPECT_FALSE(made);
            EXPECT_EQ(problem, row.problem);
            EXPECT_EQ(FilesOf(dir_), before);
            continue;
        }
        ASSERT_TRUE(made) << problem;
        EXPECT_EQ(problem, "");
        const X509Ptr certificate = LoadCertificate(dir_ / (name + ".crt"));
        ASSERT_TRUE(certificate);
        EXPECT_EQ(EntryText(X509_get_subject_name(certificate.get()), row.entry), row.value);
    }
}

// A write that fails part way, as on a full disk, leaves the directory as it was, files of the
// name from before included, and the name can be made once there is room.
TEST_F(CertCreatorTest, AFailedWriteLeavesTheCertificateFilesAsTheyWere) {
    // With a 2048-bit key the key file is the largest of the three.
    constexpr int kBits = 2048;
    ASSERT_TRUE(CreateWith("probe", Subject(), nullptr, kBits));
    const auto public_size =
        std::max(fs::file_size(dir_ / "probe.csr"), fs::file_size(dir_ / "probe.crt"));
    const auto key_size = fs::file_size(dir_ / "probe.key");
    ASSERT_GT(key_size, public_size + 128);
    for (const char* suffix : {".csr", ".crt", ".key"}) {
        fs::remove(dir_ / (std::string("probe") + suffix));
    }
    std::ofstream(dir_ / "site.crt") << "old certificate";
    std::ofstream(dir_ / "site.key") << "old key";

    struct Row {
        const char* name;
        rlim_t limit;
    };
    const Row rows[] = {
        {"the request fails", 16},
        {"the key fails after the request and the certificate", (public_size + key_size) / 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = FilesOf(dir_);
        CStdStr problem;
        bool made = true;
        {
            const FileSizeLimit limit(row.limit);
            made = CreateWith("site", Subject(), &problem, kBits);
        }
        EXPECT_FALSE(made);
        EXPECT_EQ(problem, "The certificate could not be stored: file too large.");
        EXPECT_EQ(FilesOf(dir_), before);
    }
    ASSERT_TRUE(CreateWith("site", Subject(), nullptr));
    EXPECT_TRUE(LoadCertificate(dir_ / "site.crt"));
}

TEST_F(CertCreatorTest, DirectoryTextIsNormalised) {
    struct Row {
        const char* name;
        std::string directory;
        bool created;
    };
    const Row rows[] = {
        {"no trailing slash", dir_.string(), true},
        {"several trailing slashes", dir_.string() + "///", true},
        {"trailing backslash", dir_.string() + "\\", true},
        {"missing directory", (dir_ / "absent").string(), false},
        {"plain file", (dir_ / "afile").string(), false},
    };
    std::ofstream(dir_ / "afile") << "x";
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "dir" + std::to_string(index++);
        EXPECT_EQ(g_CreateSslCertificate(name.c_str(), row.directory.c_str(), 1024, "DE", "", "",
                                         "", "", "host", "", 10, ""),
                  row.created);
        EXPECT_EQ(fs::exists(dir_ / (name + ".crt")), row.created);
        EXPECT_EQ(fs::exists(dir_ / (name + ".key")), row.created);
    }
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(CertCreatorTest, SshKeyOpensWithSshKeygen) {
    struct Row {
        const char* name;
        const char* pass_phrase;
    };
    const Row rows[] = {{"with pass phrase", "p4ss phrase"}, {"empty pass phrase", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path key = dir_ / row.name;
        ASSERT_TRUE(g_CreateSshKey(row.name, dir_.c_str(), row.pass_phrase));
        EXPECT_EQ(ModeOf(key), 0600u);
        const std::string phrase = std::string("'") + row.pass_phrase + "'";
        const CommandResult fingerprint = RunCommand("ssh-keygen -y -P " + phrase + " -f " +
                                                     Quote(key) + " | ssh-keygen -l -f -");
        EXPECT_EQ(fingerprint.status, 0) << fingerprint.output;
        EXPECT_EQ(fingerprint.output.rfind("2048 SHA256:", 0), 0u) << fingerprint.output;
        if (*row.pass_phrase) {
            EXPECT_NE(RunCommand("ssh-keygen -y -P wrong -f " + Quote(key)).status, 0);
        }
    }
}

TEST_F(CertCreatorTest, SshKeyNeverReplacesAFileOrCreatesADirectory) {
    const fs::path existing = dir_ / "host_key";
    std::ofstream(existing) << "keep me";
    CStdStr problem;
    EXPECT_FALSE(g_CreateSshKey("host_key", dir_.c_str(), "pw", &problem));
    EXPECT_EQ(ReadText(existing), "keep me");
    EXPECT_EQ(problem, "A key file " + existing.string() + " exists already; choose another name.");

    EXPECT_FALSE(g_CreateSshKey("host_key", (dir_ / "absent").c_str(), "pw", &problem));
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
    EXPECT_EQ(problem, "There is no folder " + (dir_ / "absent").string() + " on the server.");
}

// A key that could not be written whole leaves no file that would block its name, and an empty
// file that an earlier attempt left is no key either.
TEST_F(CertCreatorTest, AFailedSshKeyWriteLeavesNoFileAndAnEmptyFileIsNoKey) {
    const fs::path key = dir_ / "host_key";
    CStdStr problem;
    {
        const FileSizeLimit limit(100);
        EXPECT_FALSE(g_CreateSshKey("host_key", dir_.c_str(), "", &problem));
    }
    EXPECT_EQ(problem, "The key could not be stored: file too large.");
    EXPECT_TRUE(FilesOf(dir_).empty());

    std::ofstream(key).flush();
    ASSERT_TRUE(fs::exists(key));
    ASSERT_TRUE(g_CreateSshKey("host_key", dir_.c_str(), "", &problem)) << problem;
    EXPECT_EQ(problem, "");
    EXPECT_EQ(ReadText(key).rfind("-----BEGIN ", 0), 0u);
    EXPECT_EQ(ModeOf(key), 0600u);
}

// The text after "=" on the first line of an openssl report, without the line end.
std::string ReportValue(const CommandResult& report) {
    const std::string line = report.output.substr(0, report.output.find('\n'));
    const size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

std::string UtcText(int64_t seconds) {
    const std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &utc);
    return text;
}

TEST_F(CertCreatorTest, CertificateInfoAgreesWithOpenSslTools) {
    ASSERT_TRUE(Create("site", 2048, "files.example.com", "", "DE", "Ops"));
    ASSERT_TRUE(Create("other", 2048, "other.example.com", ""));
    const fs::path crt = dir_ / "site.crt";
    const CommandResult converted = RunCommand("openssl x509 -outform DER -in " + Quote(crt) +
                                               " -out " + Quote(dir_ / "site.der"));
    ASSERT_EQ(converted.status, 0) << converted.output;
    std::ofstream(dir_ / "chain.pem") << ReadText(crt) << ReadText(dir_ / "other.crt");

    const std::string fingerprint =
        ReportValue(RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + Quote(crt)));
    const std::string subject =
        ReportValue(RunCommand("openssl x509 -noout -subject -nameopt RFC2253 -in " + Quote(crt)));
    const std::string not_after =
        ReportValue(RunCommand("openssl x509 -noout -enddate -in " + Quote(crt)));
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    for (const char* file : {"site.crt", "site.der", "chain.pem"}) {
        SCOPED_TRACE(file);
        CCertificateInfo info;
        ASSERT_TRUE(g_ReadCertificateInfo((dir_ / file).c_str(), info));
        EXPECT_EQ(std::string(info.Fingerprint), fingerprint);
        EXPECT_EQ(std::string(info.Subject), subject);
        EXPECT_NE(subject.find("CN=files.example.com"), std::string::npos) << subject;
        EXPECT_EQ(UtcText(info.NotAfter), not_after);
    }
}

TEST_F(CertCreatorTest, CertificateInfoNeedsACertificate) {
    ASSERT_TRUE(Create("site", 2048, "localhost", ""));
    std::ofstream(dir_ / "empty.pem");
    std::ofstream(dir_ / "text.pem") << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                        "-----END CERTIFICATE-----\n";
    for (const char* file : {"missing.crt", "site.key", "site.csr", "empty.pem", "text.pem"}) {
        SCOPED_TRACE(file);
        CCertificateInfo info;
        info.Subject = "left over";
        EXPECT_FALSE(g_ReadCertificateInfo((dir_ / file).c_str(), info));
        EXPECT_TRUE(info.Subject.empty());
        EXPECT_TRUE(info.Fingerprint.empty());
    }
}

}  // namespace
