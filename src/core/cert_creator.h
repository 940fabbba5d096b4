#pragma once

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
bool g_CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                            const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                            const CStdStr& organisation, const CStdStr& unit,
                            const CStdStr& common_name, const CStdStr& email, int years,
                            const CStdStr& password, CStdStr* problem = nullptr);

// Writes a new 2048-bit RSA key protected by the pass phrase to directory/name; never
// replaces a file that holds anything, and never creates the directory. True only when the
// written key reads back with the pass phrase; otherwise nothing is left at directory/name and
// problem, when given, tells why.
bool g_CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase,
                    CStdStr* problem = nullptr);

// Bound to a certificate record's password, this is a TLS context's password callback; the
// length and purpose the TLS library passes are dropped by the binding.
CStdStr g_GetSSLPasswordCallBack(const CStdStr& password);
