/*
 * Prepares what a domain shows its clients: the protocol rules, key exchange and certificate of a
 * TLS context, and the text of the SSH host keys. g_SetupSslContext applies all the TLS settings
 * and ends in g_LoadSslCertificate; ReloadSSLContext repeats only that last step on a context
 * already in use. A certificate is found by its record name, and the default one is created or
 * signed again on the way. Problems come back as text, "" when there is none to report, which
 * NoteCertificateProblem puts into the fitting log. Both reloads work under m_mutexListener and
 * swallow exceptions, so a caller learns of a failure from the logs at most.
 */
#include "domain/domain_tls_context.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/filesystem.hpp>

#include "config/admin_option_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "core/cert_creator.h"
#include "core/file_io.h"
#include "core/global_function.h"
#include "domain/domain.h"
#include "domain/port_listener.h"

namespace fs = boost::filesystem;

namespace {

// A safe prime of 2236 bits, big-endian.
const unsigned char kDhPrime[] = {
    0x0C, 0xC3, 0xF3, 0x9E, 0x8C, 0x1A, 0xEB, 0x4D, 0x17, 0x90, 0xF7, 0xCD, 0x66, 0xEA, 0xB5, 0xF9,
    0x84, 0x19, 0x90, 0x10, 0xF5, 0x05, 0xA2, 0x76, 0x99, 0x7B, 0x80, 0xF6, 0x8E, 0x91, 0xDC, 0x06,
    0x5A, 0x8D, 0x91, 0x2F, 0xA5, 0xBD, 0x5E, 0x71, 0x49, 0x88, 0x70, 0xB6, 0xE5, 0x57, 0x53, 0xEB,
    0x15, 0x79, 0x3F, 0x15, 0x10, 0x9A, 0xB2, 0x04, 0xBA, 0xBA, 0x8A, 0x7D, 0x73, 0x7D, 0x53, 0x30,
    0x51, 0x6E, 0x3F, 0x39, 0xA2, 0x86, 0xFA, 0x11, 0xDA, 0x25, 0x04, 0x2A, 0xCA, 0x81, 0xE0, 0x4C,
    0x77, 0x41, 0x2D, 0xB8, 0x44, 0xB1, 0x6F, 0x3D, 0x24, 0xEE, 0x81, 0x6C, 0xC4, 0xE8, 0xE6, 0x56,
    0xC4, 0x04, 0x4A, 0x0F, 0x12, 0xEE, 0x9B, 0xA1, 0x3D, 0xAF, 0x11, 0x28, 0xF4, 0xCF, 0x0D, 0x96,
    0x79, 0xD1, 0x21, 0x28, 0x03, 0x9D, 0x17, 0xEB, 0x15, 0xF1, 0x25, 0x4B, 0x35, 0x58, 0xD9, 0x04,
    0x32, 0x7D, 0xDD, 0xB2, 0x17, 0x84, 0x13, 0x3A, 0x83, 0xCF, 0xEF, 0xEC, 0x6A, 0x5E, 0x46, 0xF6,
    0xEC, 0xDD, 0xEA, 0x68, 0xC7, 0x4E, 0x8D, 0xE1, 0x8B, 0x36, 0x20, 0xBF, 0xE6, 0xD2, 0x74, 0x95,
    0xE5, 0x07, 0xBD, 0x88, 0x27, 0xCA, 0x58, 0xA4, 0xBD, 0xCD, 0xEA, 0xE8, 0xC7, 0xF0, 0x4B, 0x98,
    0x03, 0x33, 0xB4, 0xF9, 0xF9, 0x61, 0x1B, 0x75, 0x04, 0xDD, 0xD3, 0x7B, 0x3E, 0x8E, 0x83, 0x04,
    0x7A, 0x97, 0xCE, 0x24, 0x51, 0xA5, 0xE3, 0xB4, 0x51, 0x9E, 0x7A, 0xD0, 0x44, 0x2D, 0xC5, 0x65,
    0xD1, 0x5E, 0xDF, 0x6C, 0xC9, 0xE2, 0x08, 0x6F, 0x4B, 0xD6, 0xBA, 0x80, 0xEA, 0xFD, 0xEA, 0x69,
    0xAD, 0x3E, 0xFA, 0xD7, 0x57, 0x74, 0x3C, 0x07, 0xC8, 0x75, 0x63, 0x27, 0xE5, 0x2D, 0xF2, 0xE0,
    0xFC, 0xA3, 0x98, 0xE7, 0x69, 0xBF, 0x1B, 0x6A, 0x09, 0x69, 0xEF, 0x05, 0x8D, 0x93, 0x89, 0xE8,
    0xD3, 0x2B, 0xEC, 0xE4, 0xA3, 0xC9, 0x40, 0x02, 0xA7, 0x8A, 0xA0, 0x61, 0xA3, 0x0F, 0xA3, 0x94,
    0xC1, 0x19, 0xC8, 0x9F, 0x6D, 0x19, 0xF5, 0x6F,
};
const unsigned char kDhGenerator[] = {0x02};

constexpr int kRsaHostKeyBits = 2048;
// The key type passed with it already fixes the curve, so changing this number alone does not give
// another curve.
constexpr int kEcdsaHostKeyBits = 256;
constexpr int kDefaultCertificateBits = 2048;
constexpr int kDefaultCertificateYears = 10;

// Every protocol bit that ApplyProtocolSwitches may set must be in this mask. It is cleared before
// the current choice is set, so a bit left out would stay on after its option is turned off.
constexpr uint64_t kProtocolSwitches =
    SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;

// Does not throw: a path that cannot be looked at counts as absent. Links are followed, so a link
// to nothing is absent too.
bool FileExists(const CStdStr& path) {
    boost::system::error_code error;
    return fs::exists(path.c_str(), error);
}

// Compares the spelling only, without touching the disk: "/a/./b.crt" equals "/a/b.crt", while a
// link and its target differ.
bool SamePath(const CStdStr& first, const std::string& second) {
    return fs::path(first.c_str()).lexically_normal() == fs::path(second).lexically_normal();
}

// The organisation and host name of the default certificate's subject.
constexpr const char* kDefaultOrganisation = "Tulm FTP Server";
constexpr const char* kDefaultCommonName = "localhost";

// What a client on this host names the server by: localhost, the loopback addresses of both
// families and the host's own name.
std::vector<CStdStr> LocalNames() {
    std::vector<CStdStr> names = {kDefaultCommonName, "127.0.0.1", "::1"};
    // Zero-filled and offered one byte short, so the name stays terminated even when the system
    // cuts it off.
    char host[256] = {0};
    // A host that is itself called localhost is not listed twice.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
        std::find(names.begin(), names.end(), CStdStr(host)) == names.end()) {
        names.emplace_back(host);
    }
    return names;
}

// The text of one entry of a certificate name, or "" when it has none.
std::string NameEntry(X509_NAME* name, int nid) {
    // The call gives -1 for a missing entry and 0 for an empty one; both become "". Text beyond
    // 255 characters is cut.
    char text[256] = {0};
    return X509_NAME_get_text_by_NID(name, nid, text, sizeof text) > 0 ? std::string(text)
                                                                       : std::string();
}

// Whether the certificate file is the default one as releases before this one made it, and
// nobody replaced since: issued to itself for the organisation and localhost alone, and naming
// localhost as its only alternative name. Such a certificate does not verify where clients on
// this host reach the server by address.
bool IsLocalhostOnlyDefault(const CStdStr& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_X509(file, nullptr, nullptr, nullptr), X509_free);
    std::fclose(file);
    if (!certificate) {
        // OpenSSL keeps its errors in a queue per thread; an entry left there could be taken for
        // the failure of a later TLS call on this thread.
        ERR_clear_error();
        return false;
    }
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // The count comes first, so a subject with any further entry, say a country, is not taken for
    // the default. Equal subject and issuer names stand for "issued to itself"; the signature is
    // not checked.
    if (X509_NAME_entry_count(subject) != 2 ||
        NameEntry(subject, NID_organizationName) != kDefaultOrganisation ||
        NameEntry(subject, NID_commonName) != kDefaultCommonName ||
        X509_NAME_cmp(subject, X509_get_issuer_name(certificate.get())) != 0) {
        return false;
    }
    // Null when the certificate has no alternative names; the answer is then false, and
    // GENERAL_NAMES_free accepts the null.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    bool localhost_only = false;
    if (names && sk_GENERAL_NAME_num(names) == 1) {
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
        // The type is tested before the value is read as a string, since the value's form depends
        // on it. The stored length is used instead of a terminator, so a zero byte inside the name
        // cannot make a longer name look like localhost.
        localhost_only =
            type == GEN_DNS &&
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value))) == kDefaultCommonName;
    }
    GENERAL_NAMES_free(names);
    return localhost_only;
}

// Takes the text first and the category second. Without a system log the message is dropped. The
// callers here pass 2 for a problem and 1 for a success.
void AddToSystemLog(const CStdStr& text, int category) {
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
    }
}

// Makes a new key pair and writes its private part to path; false when generating, exporting or
// writing failed. The key is freed on each way out that has one.
bool GenerateSshHostKey(const CStdStr& path, bool ecdsa) {
    ssh_key key = nullptr;
    const int generated = ecdsa ? ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, kEcdsaHostKeyBits, &key)
                                : ssh_pki_generate(SSH_KEYTYPE_RSA, kRsaHostKeyBits, &key);
    if (generated != SSH_OK || !key) {
        return false;
    }
    char* text = nullptr;
    bool written = false;
    // No pass phrase is given, so the key is exported unencrypted and the file's mode is what
    // guards it. The text belongs to libssh and has to go back through ssh_string_free_char.
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) == SSH_OK && text) {
        // Readable by the owner only.
        written = g_WriteNewFile(path, text, 0600);
        ssh_string_free_char(text);
    }
    ssh_key_free(key);
    return written;
}

// Expects the global option manager to exist, which g_SetupSslContext checks first. With only
// DisableTLSv1 at 1, for example, the four protocol bits are cleared and SSL_OP_NO_TLSv1 alone is
// set again.
void ApplyProtocolSwitches(SSL_CTX* context) {
    CGlobalOptionManager* options = CSingletonBase<CGlobalOptionManager>::instance();
    uint64_t switches = 0;
    if (options->GetOptionVal(GlobalOption::DisableSSLv3) == 1) {
        switches |= SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3;
    }
    if (options->GetOptionVal(GlobalOption::DisableTLSv1) == 1) {
        switches |= SSL_OP_NO_TLSv1;
    }
    if (options->GetOptionVal(GlobalOption::DisableTLSv1_1) == 1) {
        switches |= SSL_OP_NO_TLSv1_1;
    }
    // The switches follow the options as they are now, also on a context set up before.
    SSL_CTX_clear_options(context, kProtocolSwitches);
    // Setting options only adds bits, which is why the clearing above is needed. With the last
    // flag the server's cipher order decides, not the client's.
    SSL_CTX_set_options(context, switches | SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// Like the protocol switches, this needs the global option manager to exist. The list governs TLS
// 1.2 and older; OpenSSL keeps the TLS 1.3 suites in a separate setting.
void ApplyCipherList(SSL_CTX* context, bool log_error) {
    const CStdStr ciphers = CSingletonBase<CGlobalOptionManager>::instance()->GetOptionStr(
        GlobalOption::OpenSSLCiphers);
    if (ciphers == "default") {
        SSL_CTX_set_cipher_list(context, OSSL_default_cipher_list());
        return;
    }
    // OpenSSL skips names it does not know and fails only when no cipher is left, so a list with
    // one misspelt entry is accepted without a log line.
    if (SSL_CTX_set_cipher_list(context, ciphers.c_str()) == 1) {
        return;
    }
    if (log_error && CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(
            2, CStdStr("SSL_CTX_set_cipher_list error: ") + ciphers);
    }
    // A list that selects nothing falls back to the library's own, so a mistyped option does not
    // leave the context without ciphers.
    SSL_CTX_set_cipher_list(context, OSSL_default_cipher_list());
}

}  // namespace

// Builds an OpenSSL key object that holds only the group, prime and generator, with no key pair in
// it. Any failure along the way leads to the same clean-up and an empty result, which the caller
// has to test.
DhParameters get_dh2236() {
    DhParameters result(nullptr, EVP_PKEY_free);
    BIGNUM* prime = BN_bin2bn(kDhPrime, sizeof(kDhPrime), nullptr);
    BIGNUM* generator = BN_bin2bn(kDhGenerator, sizeof(kDhGenerator), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = nullptr;
    if (prime && generator && builder &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator) == 1) {
        // Until this call the builder merely refers to the two numbers, so they must not be freed
        // earlier; the result holds its own copy.
        params = OSSL_PARAM_BLD_to_param(builder);
        context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    }
    EVP_PKEY* parameters = nullptr;
    if (params && context && EVP_PKEY_fromdata_init(context) == 1 &&
        EVP_PKEY_fromdata(context, &parameters, EVP_PKEY_KEY_PARAMETERS, params) == 1) {
        result.reset(parameters);
    }
    // Reached on success and failure alike; these functions accept null, so it does not matter how
    // far the building came.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(generator);
    BN_free(prime);
    return result;
}

// Returns the problem found with the certificate, or "". Failures with the groups, the
// Diffie-Hellman parameters or the ciphers do not show in the result. While there is no global
// option manager the context stays untouched and the result is "" as well.
CStdStr g_SetupSslContext(boost::asio::ssl::context& context, const CStdStr& certificate_name,
                          bool log_cipher_error) {
    if (!CSingletonBase<CGlobalOptionManager>::exists()) {
        return CStdStr();
    }
    SSL_CTX* handle = context.native_handle();
    ApplyProtocolSwitches(handle);
    // X25519 first: some TLS 1.3 clients offer nothing else.
    SSL_CTX_set1_groups_list(handle, "X25519:P-256");
    if (DhParameters parameters = get_dh2236()) {
        // The context takes the parameters over only when it accepts them.
        if (SSL_CTX_set0_tmp_dh_pkey(handle, parameters.get()) == 1) {
            // The context now owns the object; keeping it here too would free it twice.
            parameters.release();
        }
    }
    ApplyCipherList(handle, log_cipher_error);
    return g_LoadSslCertificate(context, certificate_name);
}

// Puts the certificate and key of the named record into the context. The text returned is meant
// for an operator and says why the record cannot be used. When it is not empty, the context keeps
// what it had before.
CStdStr g_LoadSslCertificate(boost::asio::ssl::context& context, const CStdStr& certificate_name) {
    if (!CSingletonBase<CGlobalOptionManager>::exists()) {
        return CStdStr();
    }
    // Has to come before the lookup, so that a first start finds the files just made. The result
    // is ignored because false also means that nothing had to be done.
    if (certificate_name == CGlobalOptionManager::kDefaultSslName) {
        g_EnsureDefaultCertificate();
    }
    CSSLCertificate record;
    CServerRecordLists records;
    if (!records.GetSslOpt(certificate_name, record)) {
        // An empty name in the record means that nothing was found under that name; otherwise the
        // record exists and the fault lies with its files.
        if (record.Name.empty()) {
            return "There is no certificate named " + certificate_name + ".";
        }
        return records.SslFilesProblem(record);
    }
    // Copied into the callback, since the context keeps the callback after the record of this call
    // is gone.
    const std::string password = record.PassWord;
    context.set_password_callback(
        [password](std::size_t, boost::asio::ssl::context::password_purpose) {
            return std::string(g_GetSSLPasswordCallBack(password));
        });
    boost::system::error_code error;
    // Tried as a chain first, so that intermediate certificates in the file are sent along; if
    // that fails, the file is read again as a single certificate.
    context.use_certificate_chain_file(record.CertificatePath.c_str(), error);
    if (error) {
        error.clear();
        context.use_certificate_file(record.CertificatePath.c_str(), boost::asio::ssl::context::pem,
                                     error);
    }
    error.clear();
    // The key must follow the certificate. OpenSSL compares a new key with the certificate already
    // loaded, so on a reload the opposite order would test it against the old certificate and
    // refuse it.
    context.use_private_key_file(record.KeyPath.c_str(), boost::asio::ssl::context::pem, error);
    return CStdStr();
}

// True only when this call created the files or signed the certificate again. False covers both a
// failure and files that are rightly left alone, so it is no sign of an error.
bool g_EnsureDefaultCertificate() {
    // Two domains starting at once must not both write the files.
    static std::mutex creating;
    // Whoever waits here finds the files in place afterwards and leaves through the existence
    // check below.
    std::lock_guard<std::mutex> lock(creating);
    try {
        if (!CSingletonBase<CGlobalOptionManager>::exists()) {
            return false;
        }
        const CStdStr name = CGlobalOptionManager::kDefaultSslName;
        CSSLCertificate record;
        // The result is not used, as the files may not exist yet; whether the record was filled in
        // shows in its name.
        CServerRecordLists().GetSslOpt(name, record);
        if (record.Name != name) {
            return false;
        }
        // Only the files the default record was set up with, never paths an administrator chose.
        const std::string directory = g_GetAppPath();
        // The name is appended directly, so the application path must end in a separator:
        // "/srv/app/" and a record named "x" give "/srv/app/x.crt".
        if (!SamePath(record.CertificatePath, directory + name + ".crt") ||
            !SamePath(record.KeyPath, directory + name + ".key")) {
            return false;
        }
        // One existing file is enough to rule out creation, so neither a lone key nor a lone
        // certificate is overwritten. With only the key present, IsLocalhostOnlyDefault cannot
        // open the certificate and answers false, which ends here as well.
        if (FileExists(record.CertificatePath) || FileExists(record.KeyPath)) {
            // The default of an older release, untouched, is signed again by its own key so that
            // it also names what clients on this host reach the server by; a key pinned by a
            // client stays valid.
            if (!FileExists(record.KeyPath) || !IsLocalhostOnlyDefault(record.CertificatePath)) {
                return false;
            }
            CStdStr problem;
            // LocalNames holds at least three names, so a certificate that carries them no longer
            // passes IsLocalhostOnlyDefault and is not signed again at the next call.
            if (!g_ReissueSelfSignedCertificate(record.CertificatePath, record.KeyPath,
                                                record.PassWord, LocalNames(),
                                                kDefaultCertificateYears, &problem)) {
                AddToSystemLog(problem, 2);
                return false;
            }
            AddToSystemLog("The default certificate " + record.CertificatePath +
                               ", made for localhost alone, was signed again by its key to name "
                               "the loopback addresses and this host's name as well; a client "
                               "that trusted it by its fingerprint must trust it anew.",
                           1);
            return true;
        }
        if (!g_CreateSslCertificate(name, directory, kDefaultCertificateBits, "", "", "",
                                    kDefaultOrganisation, "", kDefaultCommonName, "",
                                    kDefaultCertificateYears, record.PassWord, nullptr,
                                    LocalNames())) {
            return false;
        }
        // The signing request is of no use for a self-signed default.
        boost::system::error_code ignored;
        fs::remove(directory + name + ".csr", ignored);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Gives the content of the key file, making the file first when it is absent. An existing file is
// returned as it is, so the host keeps its identity and ecdsa matters only for a new key. On
// false, text is unchanged.
bool g_LoadOrCreateSshHostKey(const CStdStr& path, bool ecdsa, CStdStr& text) {
    try {
        if (!FileExists(path)) {
            GenerateSshHostKey(path, ecdsa);
        }
        // Looking again replaces a check of the generator's result: what counts is whether there
        // is now a file to read.
        if (!FileExists(path)) {
            return false;
        }
        std::ifstream in(path.c_str(), std::ios::binary);
        if (!in) {
            return false;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The place to which LoadDomains moves an ssh_host_key found directly in the application
// directory. The path does not depend on a domain, so all domains that fall back on it present the
// same key.
CStdStr g_DefaultSshRsaKeyPath() { return g_GetAppPath() + "Data/ssh_host_key"; }

// Used for each domain's ECDSA key; SSH_Name selects only the other key.
CStdStr g_DefaultSshEcdsaKeyPath() { return g_GetAppPath() + "Data/ssh_host_ecdsa_key"; }

// Loads the certificate named in the options into the existing context, for instance after its
// files were replaced. Protocol switches, groups and ciphers are not applied again; that takes
// g_SetupSslContext.
void domain::ReloadSSLContext() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    try {
        CStdStr certificate;
        // The administration domain has its certificate name in the administration options, not in
        // a per-domain option manager.
        if (m_strDomain == g_AdminDomainName) {
            if (!CSingletonBase<CAdminOptionManager>::exists()) {
                return;
            }
            certificate =
                CSingletonBase<CAdminOptionManager>::instance()->GetOptionStr(AdminOption::SSLName);
        } else {
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(m_strDomain));
            // CreateDomainObjects makes the domain before its option manager, so the options can
            // still be absent here.
            if (!options.valid()) {
                return;
            }
            certificate = options->GetOptionStr(DomainOption::SSL_Name);
        }
        NoteCertificateProblem(certificate, g_LoadSslCertificate(m_sslContext, certificate));
    } catch (const std::exception&) {
    }
}

// Takes the text from g_LoadSslCertificate and does nothing when it is empty. The administration
// domain reports to the system log, every other domain to its own.
void domain::NoteCertificateProblem(const CStdStr& certificate, const CStdStr& problem) {
    if (problem.empty()) {
        return;
    }
    if (m_strDomain == g_AdminDomainName) {
        // A site served over plain HTTP presents no certificate.
        if (!CSingletonBase<CAdminOptionManager>::exists() ||
            CSingletonBase<CAdminOptionManager>::instance()->GetOptionVal(
                AdminOption::HttpSecure) != 1) {
            return;
        }
        AddToSystemLog("The administration site's TLS certificate \"" + certificate +
                           "\" cannot be used: " + problem +
                           " HTTPS connections to the site fail until it is mended.",
                       2);
        return;
    }
    AddToDomainLog("The TLS certificate \"" + certificate + "\" cannot be used: " + problem +
                       " FTPS, HTTPS and AUTH TLS connections of the domain fail until it is "
                       "mended.",
                   DOMAIN_LOG_OTHER_ERROR);
}

// For callers that do not hold m_mutexListener; the work is done by ReloadSSHContextLocked.
void domain::ReloadSSHContext() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    ReloadSSHContextLocked();
}

// Expects m_mutexListener to be held, as it replaces both key texts. A key that cannot be loaded
// leaves the earlier text in place.
void domain::ReloadSSHContextLocked() {
    CStdStr key_name;
    {
        // The block lets go of the option manager before any key file is read or generated.
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (!options.valid()) {
            return;
        }
        key_name = options->GetOptionStr(DomainOption::SSH_Name);
    }
    try {
        // The default stands unless the named record is both found and readable. If the record
        // exists but its pass phrase is wrong, path stays at the default and the log line names
        // both files. Without a global option manager there are no records to ask, and the default
        // is used without a message.
        CStdStr path = g_DefaultSshRsaKeyPath();
        if (CSingletonBase<CGlobalOptionManager>::exists()) {
            CServerRecordLists records;
            CSSHKey record;
            const bool found = records.GetSshOpt(key_name, record);
            if (found && records.CheckSshOpt(key_name)) {
                path = record.KeyPath;
            } else {
                // Clients that know the host refuse another key: the operator must learn why.
                AddToDomainLog(
                    (found ? "The SSH host key \"" + key_name + "\" cannot be read from " +
                                 record.KeyPath + " (a missing file, or a wrong pass phrase)"
                           : "There is no SSH host key named \"" + key_name + "\"") +
                        "; SFTP presents the key in " + path + " instead.",
                    DOMAIN_LOG_OTHER_ERROR);
            }
        }
        CStdStr text;
        if (g_LoadOrCreateSshHostKey(path, false, text)) {
            m_strSshRsaKey = text;
        }
    } catch (const std::exception&) {
    }
    // Kept apart from the block above, so an exception over the first key does not cost the domain
    // its ECDSA key.
    try {
        CStdStr text;
        if (g_LoadOrCreateSshHostKey(g_DefaultSshEcdsaKeyPath(), true, text)) {
            m_strSshEcdsaKey = text;
        }
    } catch (const std::exception&) {
    }
}
