#include "core/cert_creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/name_validation.h"

namespace {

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

struct SshKeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

constexpr long kSecondsPerYear = 31536000L;
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;

bool IsDirectory(const CStdStr& directory) {
    boost::system::error_code error;
    return !directory.empty() && boost::filesystem::is_directory(directory.c_str(), error);
}

// Writes the whole text, creating the file with the given mode; a secret file that already
// existed is narrowed to that mode before anything is written into it.
bool WriteWholeFile(const CStdStr& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const bool ok = (mode != kSecretFileMode || ::fchmod(fd, mode) == 0) && g_WriteAll(fd, text);
    return ::close(fd) == 0 && ok;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

template <typename Writer>
bool WritePem(const CStdStr& path, mode_t mode, Writer write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) {
        return false;
    }
    return WriteWholeFile(path, BioText(bio.get()), mode);
}

NamePtr BuildSubject(const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                     const CStdStr& organisation, const CStdStr& unit, const CStdStr& common_name,
                     const CStdStr& email) {
    NamePtr subject(X509_NAME_new());
    if (!subject) {
        return subject;
    }
    const struct {
        const char* field;
        const CStdStr& value;
    } entries[] = {
        {"CN", common_name}, {"C", country}, {"ST", state},           {"L", locality},
        {"O", organisation}, {"OU", unit},   {"emailAddress", email},
    };
    for (const auto& entry : entries) {
        // A refused entry only drops out of the subject; ERR_clear_error keeps the
        // thread's error queue from carrying the refusal into later TLS calls.
        if (X509_NAME_add_entry_by_txt(subject.get(), entry.field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry.value.c_str()),
                                       -1, -1, 0) != 1) {
            ERR_clear_error();
        }
    }
    return subject;
}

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

// Browsers match the host against subjectAltName only, so the common name is repeated there as
// an IP address or a DNS name. A common name that is neither gets no such extension.
bool AddSubjectAltName(X509* certificate, const CStdStr& common_name) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!names || !name) {
        GENERAL_NAME_free(name);
        return false;
    }
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(common_name.c_str())) {
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    } else {
        ERR_clear_error();
        if (!LooksLikeHostName(common_name)) {
            GENERAL_NAME_free(name);
            return true;
        }
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if (!dns || ASN1_STRING_set(dns, common_name.c_str(), common_name.GetLength()) != 1) {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(name);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0,
                             X509V3_ADD_DEFAULT) == 1;
}

// A random positive 127-bit serial: RFC 5280 forbids 0 and browsers reject repeated serials
// from one issuer, which a fixed value would give every re-created certificate.
bool SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BignumPtr serial(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    return serial &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

X509Ptr BuildCertificate(EVP_PKEY* key, X509_NAME* subject, const CStdStr& common_name, int years) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !SetRandomSerial(certificate.get()) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                         static_cast<long>(years) * kSecondsPerYear) ||
        X509_set_pubkey(certificate.get(), key) != 1 ||
        X509_set_subject_name(certificate.get(), subject) != 1 ||
        !AddSubjectAltName(certificate.get(), common_name)) {
        return nullptr;
    }
    return certificate;
}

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

bool WritePrivateKey(const CStdStr& path, EVP_PKEY* key, const CStdStr& password) {
    return WritePem(path, kSecretFileMode, [&](BIO* bio) {
        if (password.empty()) {
            return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1;
        }
        return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_des_ede3_cbc(), password.c_str(),
                                             password.GetLength(), nullptr, nullptr) == 1;
    });
}

}  // namespace

bool g_CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                            const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                            const CStdStr& organisation, const CStdStr& unit,
                            const CStdStr& common_name, const CStdStr& email, int years,
                            const CStdStr& password) {
    try {
        CStdStr folder = directory;
        g_NormalizeDir(folder);
        if (!IsDirectory(folder) || key_bits <= 0) {
            return false;
        }
        PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(key_bits)));
        if (!key) {
            return false;
        }
        NamePtr subject =
            BuildSubject(country, state, locality, organisation, unit, common_name, email);
        if (!subject) {
            return false;
        }
        X509Ptr certificate = BuildCertificate(key.get(), subject.get(), common_name, years);
        ReqPtr request = BuildRequest(key.get(), subject.get());
        if (!certificate || !request) {
            return false;
        }
        const CStdStr base = folder + name;
        if (!WritePem(base + ".csr", kPublicFileMode,
                      [&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()) == 1; })) {
            return false;
        }
        if (X509_set_issuer_name(certificate.get(), subject.get()) != 1 ||
            X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
            return false;
        }
        if (!WritePem(base + ".crt", kPublicFileMode,
                      [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; })) {
            return false;
        }
        return WritePrivateKey(base + ".key", key.get(), password);
    } catch (const std::exception&) {
        return false;
    }
}

bool g_CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase) {
    try {
        const CStdStr path = directory + "/" + name;
        // Creating the file exclusively both refuses an existing one without a gap between
        // test and write and gives the key its 0600 mode whatever the process umask is.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSecretFileMode);
        if (fd < 0) {
            return false;
        }
        ::close(fd);

        const char* phrase = pass_phrase.empty() ? nullptr : pass_phrase.c_str();
        ssh_key raw_key = nullptr;
        const bool generated = ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &raw_key) == SSH_OK;
        SshKeyPtr key(raw_key);
        if (!generated || ssh_pki_export_privkey_file(key.get(), phrase, nullptr, nullptr,
                                                      path.c_str()) != SSH_OK) {
            ::unlink(path.c_str());
            return false;
        }
        if (::chmod(path.c_str(), kSecretFileMode) != 0) {
            return false;
        }

        ssh_key raw_read_back = nullptr;
        const bool read_back = ssh_pki_import_privkey_file(path.c_str(), phrase, nullptr, nullptr,
                                                           &raw_read_back) == SSH_OK;
        SshKeyPtr read_back_key(raw_read_back);
        return read_back;
    } catch (const std::exception&) {
        return false;
    }
}

CStdStr g_GetSSLPasswordCallBack(const CStdStr& password) { return password; }
