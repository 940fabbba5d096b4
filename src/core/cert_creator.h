#pragma once

#include "core/std_string.h"

// Writes directory/<name>.csr, <name>.crt (self-signed, valid for years x 365 days) and
// <name>.key for a new RSA key of key_bits bits. An empty password leaves the key
// unencrypted. Subject entries the TLS library refuses (an empty value, say) are left out.
bool g_CreateSslCertificate(const CStdStr& name, const CStdStr& directory, int key_bits,
                            const CStdStr& country, const CStdStr& state, const CStdStr& locality,
                            const CStdStr& organisation, const CStdStr& unit,
                            const CStdStr& common_name, const CStdStr& email, int years,
                            const CStdStr& password);

// Writes a new 2048-bit RSA key protected by the pass phrase to directory/name; never
// replaces an existing file. True only when the written key reads back with the pass phrase.
bool g_CreateSshKey(const CStdStr& name, const CStdStr& directory, const CStdStr& pass_phrase);

// Bound to a certificate record's password, this is a TLS context's password callback; the
// length and purpose the TLS library passes are dropped by the binding.
CStdStr g_GetSSLPasswordCallBack(const CStdStr& password);
