/*
 * Checks how TLS contexts and SSH host keys are built from options, certificate records and files.
 * Many tests set options first, pass a context to g_SetupSslContext and then read back its option
 * bits or cipher list, or run an in-memory handshake to see which protocol and certificate a
 * client gets. Certificates on disk are parsed again to compare their names and public keys. The
 * last tests load whole domains and inspect the contexts and key texts those hand out.
 */
#include "domain/domain_tls_context.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "core/cert_creator.h"
#include "domain/domain.h"
#include "domain/server_install_fixture.h"

namespace {

namespace ssl = boost::asio::ssl;

constexpr const char* kDomain = "example";

// What a client saw of one handshake over a memory pipe.
struct HandshakeResult {
    // Stays false when either end fails or the round limit is reached; the two strings are then
    // left empty.
    bool done = false;
    std::string version;
    std::string subject_cn;
};

std::string CommonName(X509* certificate) {
    // The zeroed buffer gives an empty string when the subject has no common name, since the call
    // then writes nothing. Names beyond 255 characters are cut off.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof(name));
    return name;
}

// Runs a handshake between a client of the given protocol range and the server context.
HandshakeResult Handshake(SSL_CTX* server_context, int min_version, int max_version) {
    HandshakeResult result;
    SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_context, min_version);
    // A maximum of 0 means the highest version the library supports, so the pair TLS1_2_VERSION, 0
    // asks for TLS 1.2 or newer.
    SSL_CTX_set_max_proto_version(client_context, max_version);
    // Level 0 lets the client offer the old protocols, which OpenSSL's stricter levels rule out. A
    // refused handshake then comes from the server context and not from the client's own policy.
    SSL_CTX_set_cipher_list(client_context, "DEFAULT:@SECLEVEL=0");
    SSL* server = SSL_new(server_context);
    // No verify mode is set, so the client accepts a self-signed certificate. Tests judge the
    // certificate by its subject name instead.
    SSL* client = SSL_new(client_context);
    BIO* server_end = nullptr;
    BIO* client_end = nullptr;
    // What one end writes the other reads, so no socket or thread is needed. Size 0 selects the
    // library's default buffer size.
    BIO_new_bio_pair(&server_end, 0, &client_end, 0);
    // Each SSL object takes over its end of the pair, used for both reading and writing, and
    // SSL_free releases it. Freeing the BIOs here as well would free them twice.
    SSL_set_bio(server, server_end, server_end);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool server_done = false;
    bool client_done = false;
    bool failed = false;
    // Gives one end its turn. Wanting to read or write only means that the peer has to move next;
    // any other error sets the shared flag, which stops both ends.
    auto step = [&failed](SSL* end, bool& done) {
        if (done || failed) {
            return;
        }
        const int answer = SSL_do_handshake(end);
        if (answer == 1) {
            done = true;
            return;
        }
        const int error = SSL_get_error(end, answer);
        failed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    };
    // The client moves first because its hello opens the exchange. A plain TLS 1.3 handshake takes
    // two rounds: hello and server reply, then the client's finish and the server's. The limit of
    // 50 ends the loop if both ends keep waiting for each other.
    for (int round = 0; round < 50 && !failed && !(server_done && client_done); ++round) {
        step(client, client_done);
        step(server, server_done);
    }
    result.done = server_done && client_done;
    if (result.done) {
        result.version = SSL_get_version(client);
        // The get1 call adds a reference of its own, which X509_free has to give back.
        X509* peer = SSL_get1_peer_certificate(client);
        if (peer) {
            result.subject_cn = CommonName(peer);
            X509_free(peer);
        }
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_context);
    return result;
}

// The subject alternative names of the certificate file, as "DNS:name" and "IP:address".
std::vector<std::string> AltNames(const std::string& path) {
    std::vector<std::string> found;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return found;
    }
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // A file that holds no certificate, or a certificate without this extension, leaves the
    // pointer null. The loop then does not run, and both free calls below accept null, so the
    // result is an empty list.
    auto* names = certificate ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
                                    certificate, NID_subject_alt_name, nullptr, nullptr))
                              : nullptr;
    for (int index = 0; names && index < sk_GENERAL_NAME_num(names); ++index) {
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, index), &type));
        // The data is counted and need not end in a zero byte, so the length goes along with it.
        const auto* bytes = ASN1_STRING_get0_data(value);
        const int length = ASN1_STRING_length(value);
        if (type == GEN_DNS) {
            found.push_back("DNS:" + std::string(reinterpret_cast<const char*>(bytes),
                                                 static_cast<size_t>(length)));
        } else if (type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {0};
            inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
            found.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(certificate);
    return found;
}

// The DER bytes of the certificate file's public key.
std::string PublicKeyOf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return "";
    }
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it must be released with
    // OPENSSL_free. Without a certificate the pointer stays null, the length is 0 and the result
    // is an empty string.
    unsigned char* der = nullptr;
    const int length = certificate ? i2d_PUBKEY(X509_get0_pubkey(certificate), &der) : 0;
    std::string bytes = length > 0
                            ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length))
                            : std::string();
    OPENSSL_free(der);
    X509_free(certificate);
    return bytes;
}

// The names come back in order of preference, so comparing two results compares the order as well
// as the members.
std::vector<std::string> CipherNames(const SSL_CTX* context) {
    std::vector<std::string> names;
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    }
    return names;
}

class DomainTlsTest : public ServerInstallTest {
protected:
    static CGlobalOptionManager* Global() {
        return CSingletonBase<CGlobalOptionManager>::instance();
    }

    // A certificate record of that name whose certificate carries the common name.
    void AddCertificate(const std::string& name, const std::string& common_name) {
        // Writes the certificate and key files into the test's directory. A failed ASSERT here
        // leaves only this helper; the calling test goes on with its failure recorded.
        ASSERT_TRUE(g_CreateSslCertificate(name, dir_.string(), 2048, "DE", "", "", "Tulm", "",
                                           common_name, "", 1, ""));
        CSSLCertificate record;
        record.Name = name;
        record.CertificatePath = Path(name + ".crt");
        record.KeyPath = Path(name + ".key");
        // Registers the files under the name, which is how the setup call finds them when given
        // that name.
        ASSERT_TRUE(CServerRecordLists().AddUpdateSslOpt(name, record));
    }
};

TEST(DhGroupTest, IsASafePrimeOf2236BitsWithGenerator2) {
    DhParameters parameters = get_dh2236();
    ASSERT_TRUE(parameters);
    EXPECT_EQ(EVP_PKEY_get_bits(parameters.get()), 2236);
    // The library allocates a number for each null pointer passed in, so this test owns both and
    // frees them at the end.
    BIGNUM* prime = nullptr;
    BIGNUM* generator = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parameters.get(), OSSL_PKEY_PARAM_FFC_P, &prime), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(parameters.get(), OSSL_PKEY_PARAM_FFC_G, &generator), 1);
    EXPECT_TRUE(BN_is_word(generator, 2));
    BN_CTX* scratch = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(prime, scratch, nullptr), 1);
    // A safe prime p is one for which (p - 1) / 2 is prime too; 23 is an example, since 22 / 2 =
    // 11. Subtracting 1 and shifting right by one bit computes that half.
    BIGNUM* half = BN_dup(prime);
    BN_sub_word(half, 1);
    BN_rshift1(half, half);
    EXPECT_EQ(BN_check_prime(half, scratch, nullptr), 1);
    BN_free(half);
    BN_CTX_free(scratch);
    BN_free(generator);
    BN_free(prime);
}

TEST_F(DomainTlsTest, ProtocolSwitchesFollowTheOptions) {
    struct Row {
        const char* name;
        int ssl3;
        int tls1;
        int tls1_1;
        uint64_t expected;
    };
    // In the option columns 1 switches a protocol off and 0 allows it. The expected value holds
    // the library's "no such protocol" bit for each column that is 1.
    const Row rows[] = {
        {"defaults switch all three off", 1, 1, 1,
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
        {"only TLS 1.0 allowed again", 1, 0, 1, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1},
        {"only TLS 1.1 allowed again", 1, 1, 0, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1},
        {"nothing switched off", 0, 0, 0, 0},
    };
    const uint64_t switches = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    // One context serves all rows, so setup must also clear bits that an earlier row set. The
    // first row sets the TLS 1.0 bit, the second must take it away again, and the last must leave
    // none of the three.
    ssl::context context(ssl::context::tls_server);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Global()->SetOption(GlobalOption::DisableSSLv3, row.ssl3);
        Global()->SetOption(GlobalOption::DisableTLSv1, row.tls1);
        Global()->SetOption(GlobalOption::DisableTLSv1_1, row.tls1_1);
        g_SetupSslContext(context, "", false);
        // The context carries other option bits as well, so the comparison is masked to the three
        // switches.
        const uint64_t options = SSL_CTX_get_options(context.native_handle());
        EXPECT_EQ(options & switches, row.expected);
        EXPECT_NE(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    }
}

TEST_F(DomainTlsTest, TlsOneIsRefusedUnlessSwitchedOn) {
    AddCertificate("site", "tulf-test.example");
    // A list that lets the old protocol find a cipher, so only the switch decides.
    Global()->SetOption(GlobalOption::OpenSSLCiphers, CStdStr("DEFAULT:@SECLEVEL=0"));
    ssl::context context(ssl::context::tls_server);
    g_SetupSslContext(context, "site", false);
    // Equal minimum and maximum pin the client to a single version, so it cannot settle on a newer
    // one and hide the refusal.
    EXPECT_FALSE(Handshake(context.native_handle(), TLS1_VERSION, TLS1_VERSION).done);
    EXPECT_FALSE(Handshake(context.native_handle(), TLS1_1_VERSION, TLS1_1_VERSION).done);
    const HandshakeResult modern = Handshake(context.native_handle(), TLS1_2_VERSION, 0);
    ASSERT_TRUE(modern.done);
    EXPECT_EQ(modern.subject_cn, "tulf-test.example");

    // Only TLS 1.0 is allowed again, and the same context is set up a second time. That call must
    // lift the earlier ban, not just add new ones.
    Global()->SetOption(GlobalOption::DisableTLSv1, 0);
    g_SetupSslContext(context, "site", false);
    const HandshakeResult old = Handshake(context.native_handle(), TLS1_VERSION, TLS1_VERSION);
    EXPECT_TRUE(old.done);
    EXPECT_EQ(old.version, "TLSv1");
}

TEST_F(DomainTlsTest, ARefusedCipherListFallsBackToTheLibraryDefault) {
    // The expected list is taken from the linked library at run time, because the default ciphers
    // differ between OpenSSL versions. CipherNames copies the names, so the reference context can
    // be freed before the comparison.
    SSL_CTX* reference = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_cipher_list(reference, OSSL_default_cipher_list());
    const std::vector<std::string> library_default = CipherNames(reference);
    SSL_CTX_free(reference);

    struct Row {
        const char* name;
        const char* ciphers;
        bool log;
        bool logged;
    };
    // The two unknown lists need different names. With the same name, the line logged for the
    // first row would still be in the system log and would be found for the second, which expects
    // none.
    const Row rows[] = {
        {"unknown list at a domain start", "NO-SUCH-CIPHER", true, true},
        {"unknown list for the administration site", "NO-SUCH-CIPHER-EITHER", false, false},
        {"the word default", "default", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Global()->SetOption(GlobalOption::OpenSSLCiphers, CStdStr(row.ciphers));
        ssl::context context(ssl::context::tls_server);
        // Puts a different list in place first. A new context may already carry the library
        // default, and then a setup that left the ciphers alone would pass unnoticed.
        SSL_CTX_set_cipher_list(context.native_handle(), "AES128-SHA");
        g_SetupSslContext(context, "", row.log);
        EXPECT_EQ(CipherNames(context.native_handle()), library_default);
        const bool logged = SystemLog().find(std::string("SSL_CTX_set_cipher_list error: ") +
                                             row.ciphers + "\r\n") != std::string::npos;
        EXPECT_EQ(logged, row.logged);
    }
}

TEST_F(DomainTlsTest, TheDefaultCertificateIsMadeOncePerInstallation) {
    const std::string certificate = Path("tulf_default_ssl.crt");
    const std::string key = Path("tulf_default_ssl.key");
    ASSERT_FALSE(boost::filesystem::exists(certificate));
    ssl::context context(ssl::context::tls_server);
    g_SetupSslContext(context, "tulf_default_ssl", false);
    ASSERT_TRUE(boost::filesystem::exists(certificate));
    // The private key may be read and written by its owner only, and the signing request must not
    // be left behind.
    EXPECT_EQ(FileMode(key), 0600u);
    EXPECT_FALSE(boost::filesystem::exists(Path("tulf_default_ssl.csr")));
    const HandshakeResult first = Handshake(context.native_handle(), TLS1_2_VERSION, 0);
    EXPECT_TRUE(first.done);

    // It verifies wherever a client on this host names the server.
    const std::vector<std::string> names = AltNames(certificate);
    for (const char* name : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // One byte less than the buffer is offered, so the last zero stays in place and the name is
    // terminated even when it fills the space.
    char host[256] = {0};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "DNS:" + std::string(host)), names.end());

    // The file is compared byte for byte around a second setup: an existing default certificate
    // has to be reused, not made again.
    const std::string made = ReadFile(certificate);
    ssl::context again(ssl::context::tls_server);
    g_SetupSslContext(again, "tulf_default_ssl", false);
    EXPECT_EQ(ReadFile(certificate), made);

    // Another installation gets another certificate.
    boost::filesystem::remove(certificate);
    boost::filesystem::remove(key);
    // With both files gone, setup works as on a new installation and creates a fresh pair, so the
    // contents must differ.
    g_SetupSslContext(again, "tulf_default_ssl", false);
    EXPECT_NE(ReadFile(certificate), made);
}

// The default of an older release named localhost alone: untouched, it is signed again by its
// own key to name the loopback addresses too; whatever an administrator put in its place stays.
TEST_F(DomainTlsTest, ALocalhostOnlyDefaultIsSignedAgainAndAnyOtherIsKept) {
    struct Row {
        const char* name;
        const char* organisation;
        const char* common_name;
        const char* country;
        bool signed_again;
    };
    // Only the first row has exactly the expected subject: that organisation, localhost as common
    // name and nothing more. Each other row departs in one field, the common name, the
    // organisation or the country, and that alone must keep the file unchanged.
    const Row rows[] = {
        {"the default an older release made", "Tulm FTP Server", "localhost", "", true},
        {"an administrator's for another host", "Tulm FTP Server", "files.example.com", "", false},
        {"an administrator's for localhost", "Example Ltd", "localhost", "", false},
        {"an administrator's with more in its subject", "Tulm FTP Server", "localhost", "DE",
         false},
    };
    const std::string certificate = Path("tulf_default_ssl.crt");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the pair left by the previous row, so that each row starts from the certificate
        // it describes.
        boost::filesystem::remove(certificate);
        boost::filesystem::remove(Path("tulf_default_ssl.key"));
        ASSERT_TRUE(g_CreateSslCertificate("tulf_default_ssl", dir_.string(), 2048, row.country, "",
                                           "", row.organisation, "", row.common_name, "", 10, ""));
        // Both values are taken before setup, which may rewrite the certificate file. The public
        // key must match afterwards in either case.
        const std::string before = ReadFile(certificate);
        const std::string key = PublicKeyOf(certificate);
        ssl::context context(ssl::context::tls_server);
        g_SetupSslContext(context, "tulf_default_ssl", false);
        EXPECT_TRUE(Handshake(context.native_handle(), TLS1_2_VERSION, 0).done);
        const std::vector<std::string> names = AltNames(certificate);
        // Both loopback addresses have to be named; one of them alone does not count as signed
        // again.
        const bool loopback =
            std::find(names.begin(), names.end(), "IP:127.0.0.1") != names.end() &&
            std::find(names.begin(), names.end(), "IP:::1") != names.end();
        EXPECT_EQ(loopback, row.signed_again);
        EXPECT_EQ(ReadFile(certificate) == before, !row.signed_again);
        EXPECT_EQ(PublicKeyOf(certificate), key) << "the key stays";
        // Signed again once: the next start finds nothing to do.
        const std::string after = ReadFile(certificate);
        ssl::context again(ssl::context::tls_server);
        g_SetupSslContext(again, "tulf_default_ssl", false);
        EXPECT_EQ(ReadFile(certificate), after);
    }
    // The first and last position agree when the text occurs no more than once. Eight setups run
    // over the four rows, and only the first of them signs again.
    EXPECT_EQ(SystemLog().find("was signed again"), SystemLog().rfind("was signed again"))
        << SystemLog();
}

TEST_F(DomainTlsTest, ReloadPresentsTheNewCertificateWithoutARestart) {
    AddCertificate("first", "first.example");
    AddCertificate("second", "second.example");
    WriteDomain(kDomain, "<SSL_Name>first</SSL_Name>");
    Manager()->LoadDomains();
    CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
    ASSERT_TRUE(running->GetDomainStatus());
    // The context is requested from the domain for every handshake instead of being kept, so the
    // check after the reload sees what the domain presents then.
    EXPECT_EQ(Handshake(running->GetSSLContext().native_handle(), TLS1_2_VERSION, 0).subject_cn,
              "first.example");
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(DomainOption::SSL_Name, CStdStr("second"));
    }
    // Changing the option is followed by an explicit reload. The domain's status must still be
    // running afterwards, which shows that the new certificate came without a stop.
    running->ReloadSSLContext();
    EXPECT_TRUE(running->GetDomainStatus());
    EXPECT_EQ(Handshake(running->GetSSLContext().native_handle(), TLS1_2_VERSION, 0).subject_cn,
              "second.example");
}

TEST_F(DomainTlsTest, AdministrationSiteUsesItsOwnCertificate) {
    AddCertificate("admin", "admin.example");
    // The certificate name is set before loading, because loading is what prepares the site's
    // context.
    CSingletonBase<CAdminOptionManager>::instance()->SetOption(AdminOption::SSLName,
                                                               CStdStr("admin"));
    Manager()->LoadDomains();
    CMultiBase<domain>::PTR site(CMultiBase<domain>::getinstance("_ADMINISTRATOR"));
    ASSERT_TRUE(site.valid());
    // The administration site exists as an instance of its own and does not count as started, yet
    // its TLS context is ready for use.
    EXPECT_FALSE(site->GetDomainStatus());
    EXPECT_EQ(Handshake(site->GetSSLContext().native_handle(), TLS1_2_VERSION, 0).subject_cn,
              "admin.example");
}

TEST_F(DomainTlsTest, HostKeysAreMadeOwnerOnlyOnTheFirstStart) {
    // The daemon runs with umask 0; the key files must not depend on it.
    const mode_t previous = umask(0);
    WriteDomain(kDomain, "");
    Manager()->LoadDomains();
    // The umask belongs to the whole process, so it is put back before any assertion can end the
    // test early and leave 0 for the tests that follow.
    umask(previous);
    const std::string rsa = Path("Data/ssh_host_key");
    const std::string ecdsa = Path("Data/ssh_host_ecdsa_key");
    struct Row {
        const char* name;
        std::string path;
        bool ecdsa;
        ssh_keytypes_e type;
    };
    const Row rows[] = {{"rsa", rsa, false, SSH_KEYTYPE_RSA},
                        {"ecdsa", ecdsa, true, SSH_KEYTYPE_ECDSA_P256}};
    CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With umask 0 nothing is masked out of the mode a file is created with, so 0600 can only
        // come from the code that makes the key.
        EXPECT_EQ(FileMode(row.path), 0600u);
        const std::string text = ReadFile(row.path);
        // The flag picks the key, true for ECDSA and false for RSA, and the domain hands out the
        // same text as the file holds.
        EXPECT_EQ(std::string(running->GetSSHContext(row.ecdsa)), text);
        ssh_key key = nullptr;
        // No passphrase is given, so the stored key must be unencrypted for the import to succeed.
        // The imported key belongs to the test and is freed below.
        ASSERT_EQ(ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key),
                  SSH_OK);
        EXPECT_EQ(ssh_key_type(key), row.type);
        ssh_key_free(key);
    }
}

TEST_F(DomainTlsTest, AnExistingHostKeyIsKept) {
    // The text is deliberately not a valid key. It shows that neither loading nor an explicit
    // reload replaces an existing file, and that its content is passed on unchanged.
    WriteFile(Path("Data/ssh_host_key"), "kept key text");
    WriteDomain(kDomain, "");
    Manager()->LoadDomains();
    CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
    running->ReloadSSHContext();
    EXPECT_EQ(ReadFile(Path("Data/ssh_host_key")), "kept key text");
    EXPECT_EQ(std::string(running->GetSSHContext(false)), "kept key text");
}

}  // namespace
