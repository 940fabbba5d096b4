#pragma once

#include <cstdint>

#include "core/std_string.h"

// What an administrator checks of a certificate file: whose it is, until when it holds and the
// fingerprint a client shows.
struct CCertificateInfo {
    // The subject in the one-line form "CN=host,O=Company,C=DE" (most specific first).
    CStdStr Subject;
    // End of validity, seconds since 1970 (UTC).
    int64_t NotAfter = 0;
    // SHA-256 of the certificate's DER form: 32 upper-case hex pairs separated by ":".
    CStdStr Fingerprint;
};

// Reads the first certificate of a PEM file (a chain file's first is the server's own) or of
// a DER file. False when the file holds no certificate.
bool g_ReadCertificateInfo(const CStdStr& path, CCertificateInfo& info);
