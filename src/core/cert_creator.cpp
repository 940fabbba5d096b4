/*
 * Makes RSA keys with a certificate request and a self-signed certificate, signs an existing
 * self-signed certificate again, and makes SSH keys. The public functions that do this hand over
 * to workers in the unnamed namespace, turn a standard exception into a plain failure and pass
 * back the reason. A new certificate goes from checked subject values to an X509_NAME, then an
 * unsigned certificate, then issuer and signature, then PEM text in memory, and only then to disk
 * through a FileSet. Workers set problem to a general sentence before steps that can fail and
 * replace it when they know more.
 */
#include "core/cert_creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/name_validation.h"
#include "core/utf8_text.h"
#include "core/xml_file.h"

namespace {

// The free function is part of the type, so the deleter holds no data. It has to return void,
// which is why BioPtr uses BIO_free_all: BIO_free returns an int and would not fit.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// ssh_key is itself a pointer type, so the deleter takes it as it is and SshKeyPtr strips the
// pointer to get its element type.
struct SshKeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

constexpr long kSecondsPerYear = 31536000L;
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;

// The error_code overload answers false for a path that cannot be examined instead of throwing, so
// the caller can report the folder by name.
bool IsDirectory(const CStdStr& directory) {
    boost::system::error_code error;
    return !directory.empty() && boost::filesystem::is_directory(directory.c_str(), error);
}

// Makes room for a new key file: an empty file, which an attempt that failed on a full disk may
// have left, is no key and goes. False when anything else stands at path.
bool ClearEmptyFile(const std::string& path) {
    // lstat looks at a symbolic link itself and not at its target, so a link fails the
    // regular-file test below and stays where it is.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode) && info.st_size == 0 && ::unlink(path.c_str()) == 0;
}

CStdStr StoreProblem(const char* what, int error) {
    return CStdStr(what) + " could not be stored: " + g_SaveErrorText(error) + ".";
}

// Files written beside their targets and put in their places together once all of them are
// written. A failure on the way removes what was written and leaves the targets as they were,
// so that a full disk leaves nothing behind that would stand for a certificate or its key.
class FileSet {
public:
    FileSet() = default;
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;
    // Removes the temporaries that Commit did not rename. After a full Commit the list is empty;
    // after one that stopped part way, the entries already moved have an empty temporary, and
    // unlink of an empty path removes nothing.
    ~FileSet() {
        for (const Entry& entry : m_entries) {
            ::unlink(entry.temporary.c_str());
        }
    }

    // On failure problem says why, naming the files as what.
    bool Add(const std::string& target, const std::string& text, mode_t mode, const char* what,
             CStdStr& problem) {
        // Made with mode 0600, so that a key is never readable by others on its way.
        std::string temporary = target + ".XXXXXX";
        // mkostemp writes the name it picked over the X characters, so temporary has to be a
        // writable string of its own. It stands in the target's directory, which keeps the later
        // rename within one file system.
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0 || !g_WriteSyncClose(fd, text) || ::chmod(temporary.c_str(), mode) != 0) {
            // Saved first, because the unlink below may overwrite errno.
            const int error = errno;
            if (fd >= 0) {
                ::unlink(temporary.c_str());
            }
            problem = StoreProblem(what, error);
            return false;
        }
        m_entries.push_back({temporary, target});
        return true;
    }

    bool Commit(const char* what, CStdStr& problem) {
        for (Entry& entry : m_entries) {
            // rename replaces an existing target in one step, so whoever opens the target gets the
            // old file or the new one, never half of it.
            if (::rename(entry.temporary.c_str(), entry.target.c_str()) != 0) {
                problem = StoreProblem(what, errno);
                return false;
            }
            entry.temporary.clear();
        }
        m_entries.clear();
        return true;
    }

private:
    struct Entry {
        std::string temporary;
        std::string target;
    };
    std::vector<Entry> m_entries;
};

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied out while
// the BIO still exists.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The PEM text that write puts into a memory BIO; empty when it fails.
template <typename Writer>
std::string PemText(Writer write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) {
        return std::string();
    }
    return BioText(bio.get());
}

// The subject's entries in the order they are written, with the length in characters that X.509
// allows each (the country code takes exactly that many) and the names the administration pages
// give them.
struct SubjectField {
    const char* field;
    int length;
    bool exact;
    const char* label;
};
const SubjectField kSubjectFields[] = {
    {"CN", 64, false, "The host name (common name)"},
    {"C", 2, true, "The country code"},
    {"ST", 128, false, "The state or province"},
    {"L", 128, false, "The town (locality)"},
    {"O", 64, false, "The organisation"},
    {"OU", 64, false, "The department (organisational unit)"},
    {"emailAddress", 128, false, "The e-mail address"},
};
constexpr size_t kSubjectFieldCount = sizeof kSubjectFields / sizeof kSubjectFields[0];
using SubjectValues = const CStdStr* [kSubjectFieldCount];

// Why the value cannot stand in the subject; empty when it can. An empty value is left out.
CStdStr FieldProblem(const SubjectField& field, const CStdStr& value) {
    if (value.empty()) {
        return CStdStr();
    }
    if (!isStrictUTF8(value.data(), value.size())) {
        return CStdStr(field.label) + " is not UTF-8 text.";
    }
    int characters = 0;
    // Counts the bytes that do not continue a UTF-8 sequence, which look like 10xxxxxx in binary.
    // Zürich is 7 bytes but 6 characters: ü is C3 BC, and only C3 counts. The count is right only
    // because the text has passed the UTF-8 check above.
    for (const char byte : value) {
        characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    }
    // With length 2 and exact, DE passes while D and DEU are refused. With length 64 and not
    // exact, 64 characters pass and 65 are refused.
    if (characters == field.length || (characters < field.length && !field.exact)) {
        return CStdStr();
    }
    CStdStr problem;
    problem.Format("%s has %d character%s; a certificate takes %s %d.", field.label, characters,
                   characters == 1 ? "" : "s", field.exact ? "exactly" : "at most", field.length);
    return problem;
}

// The subject of the values, each in the order of kSubjectFields; null, and problem saying why,
// when one of them cannot stand in it.
NamePtr BuildSubject(const SubjectValues& values, CStdStr& problem) {
    // All values are checked before the name is created, and the first one that fails decides the
    // message. When every value passes, problem is left empty.
    for (size_t index = 0; index < kSubjectFieldCount; ++index) {
        problem = FieldProblem(kSubjectFields[index], *values[index]);
        if (!problem.empty()) {
            return nullptr;
        }
    }
    NamePtr subject(X509_NAME_new());
    if (!subject) {
        return subject;
    }
    for (size_t index = 0; index < kSubjectFieldCount; ++index) {
        const CStdStr& value = *values[index];
        if (value.empty()) {
            continue;
        }
        // The first -1 lets OpenSSL measure the C string, the second appends the entry at the end,
        // and 0 gives it a component of its own, so the subject keeps the order of the table.
        if (X509_NAME_add_entry_by_txt(subject.get(), kSubjectFields[index].field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1) {
            // Keeps the thread's error queue from carrying the refusal into later TLS calls.
            ERR_clear_error();
            problem = CStdStr(kSubjectFields[index].label) +
                      " holds characters that a certificate cannot take there.";
            return nullptr;
        }
    }
    return subject;
}

// A loose test of the characters and the total length alone. One leading "*." is dropped first, so
// *.example.com is judged as example.com, while a*.example.com fails on its star. A lone "*."
// leaves nothing and is refused.
bool LooksLikeHostName(const CStdStr& name) {
    std::string rest = name;
    if (rest.compare(0, 2, "*.") == 0) {
        rest.erase(0, 2);
    }
    if (rest.empty() || rest.size() > 253) {
        return false;
    }
    for (const char c : rest) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// Appends the text to names as an IP address or a DNS name; a text that is neither is left out.
// False only when the library fails.
bool PushAltName(GENERAL_NAMES* names, const CStdStr& text) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) {
        return false;
    }
    // The address is tried first: a dotted IPv4 address is only digits and dots, so it would pass
    // the host name test as well and be stored as the wrong kind of name.
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(text.c_str())) {
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    } else {
        // The failed attempt to read an address may leave an error queued, although a host name
        // here is quite normal.
        ERR_clear_error();
        if (!LooksLikeHostName(text)) {
            GENERAL_NAME_free(name);
            return true;
        }
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if (!dns || ASN1_STRING_set(dns, text.c_str(), text.GetLength()) != 1) {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(name);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    // After a successful push the stack owns name and frees it with itself. When the push fails,
    // name is still owned here, and freeing it also frees the address or DNS string it took over.
    if (sk_GENERAL_NAME_push(names, name) <= 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

// Browsers match the host against subjectAltName only, so the common name is repeated there as
// an IP address or a DNS name, before the other names the certificate is for. Without any name
// of either kind the certificate gets no such extension.
bool AddSubjectAltName(X509* certificate, const CStdStr& common_name,
                       const std::vector<CStdStr>& more_names) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) {
        return false;
    }
    std::vector<CStdStr> texts{common_name};
    for (const CStdStr& name : more_names) {
        // A name given twice, or equal to the common name, is entered once, at the place where it
        // first appeared.
        if (std::find(texts.begin(), texts.end(), name) == texts.end()) {
            texts.push_back(name);
        }
    }
    for (const CStdStr& text : texts) {
        if (!PushAltName(names.get(), text)) {
            return false;
        }
    }
    // The extension is made from an encoding of names, so the list may be freed on return. The 0
    // marks the extension as not critical.
    return sk_GENERAL_NAME_num(names.get()) == 0 ||
           X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0,
                             X509V3_ADD_DEFAULT) == 1;
}

// A random positive 127-bit serial: RFC 5280 forbids 0 and browsers reject repeated serials
// from one issuer, which a fixed value would give every re-created certificate.
bool SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    // Clearing the top bit keeps the number positive, and setting the next one keeps it from being
    // 0 and fixes its length at 127 bits: a first byte of 00 becomes 40 and FF becomes 7F, in hex.
    // The other 126 bits stay random.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BignumPtr serial(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    return serial &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// Fills in everything but the issuer and the signature. The caller sets the issuer and then signs,
// in that order, because the signature covers the issuer and all that is set here. Version 3 is
// needed for the alternative names, which are an extension. A year counts as 365 days, so 10 years
// are 315,360,000 seconds and leap days bring the end forward. Key and subject stay the caller's
// to free.
X509Ptr BuildCertificate(EVP_PKEY* key, X509_NAME* subject, const CStdStr& common_name,
                         const std::vector<CStdStr>& more_names, int years) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !SetRandomSerial(certificate.get()) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                         static_cast<long>(years) * kSecondsPerYear) ||
        X509_set_pubkey(certificate.get(), key) != 1 ||
        X509_set_subject_name(certificate.get(), subject) != 1 ||
        !AddSubjectAltName(certificate.get(), common_name, more_names)) {
        return nullptr;
    }
    return certificate;
}

// The request is signed with the very key it names, which shows an issuer that the sender holds
// the private half. It carries the subject and the public key, but not the alternative names.
ReqPtr BuildRequest(EVP_PKEY* key, X509_NAME* subject) {
    ReqPtr request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_subject_name(request.get(), subject) != 1 ||
        X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return request;
}

// Without a password the key is written unencrypted in the traditional PEM form of its type. With
// one it becomes PKCS #8, encrypted with triple DES in CBC mode. A failure gives an empty text, as
// PemText does.
std::string PrivateKeyText(EVP_PKEY* key, const CStdStr& password) {
    return PemText([&](BIO* bio) {
        if (password.empty()) {
            return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1;
        }
        return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_des_ede3_cbc(), password.c_str(),
                                             password.GetLength(), nullptr, nullptr) == 1;
    });
}

// Holds the text of a private key and wipes it when it goes.
class SecretText {
public:
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // OPENSSL_cleanse is used because an ordinary memset on memory that is about to be freed may
    // be optimised away.
    ~SecretText() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

bool CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                          const SubjectValues& subject_values, int years, const CStdStr& password,
                          const std::vector<CStdStr>& more_names, CStdStr& problem) {
    // The fields are checked before anything is made, so that a refusal leaves nothing behind.
    NamePtr subject = BuildSubject(subject_values, problem);
    if (!subject) {
        return false;
    }
    CStdStr folder = directory;
    g_NormalizeDir(folder);
    if (!IsDirectory(folder)) {
        problem = "There is no folder " + directory + " on the server.";
        return false;
    }
    // Tested before the cast to size_t below, which would turn a negative number into a huge one.
    if (key_bits <= 0) {
        problem = "The key size is not a number of bits.";
        return false;
    }
    // No separator is added here, so folder has to end in one after g_NormalizeDir.
    const std::string base = folder + name;
    // Stands as the reason for each failure from here up to the file steps, which set their own.
    problem = "The certificate could not be made.";
    // The bit count is read as a variable argument of type size_t. No conversion happens on the
    // way, so the cast is needed.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(key_bits)));
    if (!key) {
        return false;
    }
    // Index 0 is the CN row of kSubjectFields. If that row moved, another field would end up among
    // the alternative names.
    const CStdStr& common_name = *subject_values[0];
    X509Ptr certificate =
        BuildCertificate(key.get(), subject.get(), common_name, more_names, years);
    ReqPtr request = BuildRequest(key.get(), subject.get());
    // Naming the subject as issuer and signing with the certificate's own key is what makes it
    // self-signed. Signing comes last, since a change after it would make the signature invalid.
    if (!certificate || !request || X509_set_issuer_name(certificate.get(), subject.get()) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        return false;
    }
    const std::string request_text =
        PemText([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()) == 1; });
    const std::string certificate_text =
        PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });
    const SecretText key_text(PrivateKeyText(key.get(), password));
    // PemText reports failure as an empty text, so this stops before any file is made when one of
    // the three could not be written.
    if (request_text.empty() || certificate_text.empty() || key_text.text().empty()) {
        return false;
    }
    FileSet files;
    if (!files.Add(base + ".csr", request_text, kPublicFileMode, "The certificate", problem) ||
        !files.Add(base + ".crt", certificate_text, kPublicFileMode, "The certificate", problem) ||
        !files.Add(base + ".key", key_text.text(), kSecretFileMode, "The certificate", problem) ||
        !files.Commit("The certificate", problem)) {
        return false;
    }
    problem.clear();
    return true;
}

// Hands the password to OpenSSL, at most size bytes of it, and returns the number copied; no
// closing zero is written because the length is returned. The user pointer must be a std::string,
// as ReissueSelfSigned passes it, or the cast reads something else.
int PemPassword(char* buffer, int size, int /*writing*/, void* password) {
    const std::string& text = *static_cast<const std::string*>(password);
    const int length = std::min(static_cast<int>(text.size()), size);
    std::memcpy(buffer, text.data(), static_cast<size_t>(length));
    return length;
}

bool ReissueSelfSigned(const CStdStr& certificate_path, const CStdStr& key_path,
                       const CStdStr& password, const std::vector<CStdStr>& names, int years,
                       CStdStr& problem) {
    problem = "The certificate " + certificate_path + " could not be signed again.";
    X509Ptr old;
    if (FILE* file = std::fopen(certificate_path.c_str(), "re")) {
        old.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    std::string phrase = password;
    PkeyPtr key;
    if (FILE* file = std::fopen(key_path.c_str(), "re")) {
        // Without a callback or a password OpenSSL would by default ask for one at the terminal,
        // and the call would wait there.
        key.reset(PEM_read_PrivateKey(file, nullptr, PemPassword, &phrase));
        std::fclose(file);
    }
    // Wipes the local copy as soon as the key has been read, whether or not that worked. The
    // caller's password is left alone.
    OPENSSL_cleanse(phrase.data(), phrase.size());
    // Only a certificate its own key signed, and that key, make a self-signed one again.
    if (!old || !key || X509_check_private_key(old.get(), key.get()) != 1 ||
        X509_NAME_cmp(X509_get_subject_name(old.get()), X509_get_issuer_name(old.get())) != 0 ||
        X509_verify(old.get(), key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // Points into old, which therefore has to live until the new certificate has taken its subject
    // and issuer from it.
    X509_NAME* subject = X509_get_subject_name(old.get());
    // The empty common name is neither an address nor a host name, so PushAltName leaves it out
    // and only the given names are entered.
    X509Ptr certificate = BuildCertificate(key.get(), subject, CStdStr(), names, years);
    if (!certificate || X509_set_issuer_name(certificate.get(), subject) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        return false;
    }
    const std::string text =
        PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });
    FileSet files;
    if (text.empty() ||
        !files.Add(certificate_path, text, kPublicFileMode, "The certificate", problem) ||
        !files.Commit("The certificate", problem)) {
        return false;
    }
    problem.clear();
    return true;
}

bool CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase,
                  CStdStr& problem) {
    if (!IsDirectory(directory)) {
        problem = "There is no folder " + directory + " on the server.";
        return false;
    }
    const std::string path = directory + "/" + name;
    // An empty leftover has to go first, because the exclusive creation further down refuses any
    // file that exists.
    if (!ClearEmptyFile(path)) {
        problem = "A key file " + path + " exists already; choose another name.";
        return false;
    }
    problem = "The key could not be made.";
    // A null phrase tells libssh to leave the key unencrypted. The same pointer is used for
    // reading back, so writing and checking agree.
    const char* phrase = pass_phrase.empty() ? nullptr : pass_phrase.c_str();
    ssh_key raw_key = nullptr;
    const bool generated = ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &raw_key) == SSH_OK;
    // Takes over raw_key whatever the result was, so that each return below frees the key.
    SshKeyPtr key(raw_key);
    char* exported = nullptr;
    if (!generated ||
        ssh_pki_export_privkey_base64(key.get(), phrase, nullptr, nullptr, &exported) != SSH_OK ||
        !exported) {
        return false;
    }
    const SecretText text(exported);
    // The copy is made first because its size says how many bytes of libssh's buffer to wipe. The
    // wipe has to come before the free.
    OPENSSL_cleanse(exported, text.text().size());
    ssh_string_free_char(exported);
    // Creating the file exclusively refuses one made meanwhile without a gap between test and
    // write, and gives the key its 0600 mode whatever the process umask is.
    if (!g_WriteNewFile(path, text.text(), kSecretFileMode)) {
        problem = errno == EEXIST ? CStdStr("A key file " + path + " exists already.")
                                  : StoreProblem("The key", errno);
        return false;
    }
    // Success is claimed only after libssh has loaded the key from the file with the same phrase.
    // If it cannot, the file is removed, so that no unusable key is left under that name.
    ssh_key raw_read_back = nullptr;
    const bool read_back = ssh_pki_import_privkey_file(path.c_str(), phrase, nullptr, nullptr,
                                                       &raw_read_back) == SSH_OK;
    SshKeyPtr read_back_key(raw_read_back);
    if (!read_back) {
        ::unlink(path.c_str());
        problem = "The key written to " + path + " did not read back, so it was removed.";
        return false;
    }
    problem.clear();
    return true;
}

}  // namespace

bool g_CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                            const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                            const CStdStr& organisation, const CStdStr& unit,
                            const CStdStr& common_name, const CStdStr& email, int years,
                            const CStdStr& password, CStdStr* problem,
                            const std::vector<CStdStr>& more_names) {
    CStdStr why;
    bool made = false;
    try {
        // This has to follow the order of kSubjectFields, common name first, and not the order of
        // the parameters. A value in the wrong place would be checked against another entry's
        // limit and written under that entry.
        const SubjectValues values = {&common_name,  &country, &state, &locality,
                                      &organisation, &unit,    &email};
        made = CreateSslCertificate(name, directory, key_bits, values, years, password, more_names,
                                    why);
    } catch (const std::exception&) {
        why = "The certificate could not be made.";
    }
    // After a success why is empty, so a text the caller's string held before is cleared.
    if (problem) {
        *problem = why;
    }
    return made;
}

bool g_ReissueSelfSignedCertificate(const CStdStr& certificate_path, const CStdStr& key_path,
                                    const CStdStr& password, const std::vector<CStdStr>& names,
                                    int years, CStdStr* problem) {
    CStdStr why;
    bool made = false;
    try {
        made = ReissueSelfSigned(certificate_path, key_path, password, names, years, why);
    } catch (const std::exception&) {
        // An exception means that the worker never returned, so made is still false and only the
        // reason has to be filled in.
        why = "The certificate " + certificate_path + " could not be signed again.";
    }
    if (problem) {
        *problem = why;
    }
    return made;
}

bool g_CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase,
                    CStdStr* problem) {
    CStdStr why;
    bool made = false;
    try {
        made = CreateSshKey(name, directory, pass_phrase, why);
    } catch (const std::exception&) {
        why = "The key could not be made.";
    }
    if (problem) {
        *problem = why;
    }
    return made;
}

// Returns a copy, so the result does not depend on how long the argument lives.
CStdStr g_GetSSLPasswordCallBack(const CStdStr& password) { return password; }
