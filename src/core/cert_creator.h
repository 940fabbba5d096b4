#pragma once

#include <vector>

#include "core/std_string.h"

// Writes directory/<name>.csr, <name>.crt (self-signed, valid for years x 365 days) and
// <name>.key for a new RSA key of key_bits bits. An empty password leaves the key
// unencrypted, an empty subject entry is left out. The files take their places only once all
// three are written: a failure leaves the directory as it was.
//
// Nothing is written when a subject entry is longer than X.509 allows (64 characters for the
// common name, organisation and unit, 128 for state, locality and e-mail, 2 for the country) or
// holds what the TLS library refuses. On failure problem, when given, tells why in a sentence
// for the administrator.
//
// The certificate names its common name, and each of more_names, as a subject alternative name
// when it is an IP address or a host name.
bool g_CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                            const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                            const CStdStr& organisation, const CStdStr& unit,
                            const CStdStr& common_name, const CStdStr& email, int years,
                            const CStdStr& password, CStdStr* problem = nullptr,
                            const std::vector<CStdStr>& more_names = {});

// Writes the self-signed certificate at certificate_path anew, signed by the key it was made with
// (key_path, opened with password, which stays as it is): the same subject, a new serial, valid
// for years x 365 days from now, naming names (IP addresses and host names) as its subject
// alternative names. A certificate that its key did not sign itself is refused. The new file takes
// the old one's place only once it is written whole; on failure problem, when given, says why.
bool g_ReissueSelfSignedCertificate(const CStdStr& certificate_path, const CStdStr& key_path,
                                    const CStdStr& password, const std::vector<CStdStr>& names,
                                    int years, CStdStr* problem = nullptr);

// Writes a new 2048-bit RSA key protected by the pass phrase to directory/name; never
// replaces a file that holds anything, and never creates the directory. True only when the
// written key reads back with the pass phrase; otherwise nothing is left at directory/name and
// problem, when given, tells why.
bool g_CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase,
                    CStdStr* problem = nullptr);

// Bound to a certificate record's password, this is a TLS context's password callback; the
// length and purpose the TLS library passes are dropped by the binding.
CStdStr g_GetSSLPasswordCallBack(const CStdStr& password);
