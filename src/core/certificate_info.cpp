/*
 * Reads a certificate file and reports its subject, expiry time and SHA-256 fingerprint.
 * g_ReadCertificateInfo loads the file as PEM or, failing that, as DER, and lends the certificate
 * to the helpers, which return plain values. Without an expiry time and a fingerprint the caller
 * gets false and a default info; an empty subject alone does not count as failure.
 */
#include "core/certificate_info.h"

#include <ctime>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace certificate_info {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;
using X509Handle = std::unique_ptr<X509, X509Free>;

X509Handle load(const CStdStr& path) {
    BioHandle file(BIO_new_file(path.c_str(), "rb"));
    if (!file) {
        return nullptr;
    }
    // No password callback: a certificate is never encrypted, and nothing may prompt.
    X509Handle certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, const_cast<char*>("")));
    // The PEM attempt has read into the file, so it must be rewound before DER is tried. For a
    // file BIO, BIO_reset returns 0 on success, unlike most other kinds.
    if (!certificate && BIO_reset(file.get()) == 0) {
        certificate.reset(d2i_X509_bio(file.get(), nullptr));
    }
    return certificate;
}

CStdStr subject_of(X509* certificate) {
    BioHandle text(BIO_new(BIO_s_mem()));
    if (!text) {
        return CStdStr();
    }
    // RFC 2253 order and escaping, with UTF-8 kept as it is rather than escaped byte by byte.
    X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(text.get(), &data);
    return length > 0 ? CStdStr(std::string(data, static_cast<size_t>(length))) : CStdStr();
}

bool not_after_of(X509* certificate, int64_t& seconds) {
    std::tm moment{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &moment) != 1) {
        return false;
    }
    // timegm reads the fields as UTC, in which certificates state their times; mktime would shift
    // them by the server's time zone.
    seconds = static_cast<int64_t>(timegm(&moment));
    return true;
}

CStdStr fingerprint_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return CStdStr();
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Writes two hex digits per byte with colons between: AB 05 becomes AB:05, and the 32 bytes of
    // SHA-256 give 95 characters.
    for (unsigned int at = 0; at < length; ++at) {
        if (at > 0) {
            text += ':';
        }
        text += kHex[digest[at] >> 4];
        text += kHex[digest[at] & 0x0F];
    }
    return CStdStr(text);
}

}  // namespace
}  // namespace certificate_info

bool g_ReadCertificateInfo(const CStdStr& path, CCertificateInfo& info) {
    using namespace certificate_info;
    // Clears what an earlier call may have left in info.
    info = CCertificateInfo();
    const X509Handle certificate = load(path);
    bool read = false;
    if (certificate) {
        info.Subject = subject_of(certificate.get());
        info.Fingerprint = fingerprint_of(certificate.get());
        read = not_after_of(certificate.get(), info.NotAfter) && !info.Fingerprint.empty();
    }
    // The failed PEM attempt leaves its error queued; it must not surface in a later TLS call.
    ERR_clear_error();
    if (!read) {
        info = CCertificateInfo();
    }
    return read;
}
