#pragma once

#include <memory>

#include <openssl/evp.h>
#include <boost/asio/ssl/context.hpp>

#include "core/std_string.h"

// The fixed Diffie-Hellman group: a safe prime of 2236 bits with generator 2. Null when the
// parameters cannot be built.
using DhParameters = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
DhParameters get_dh2236();

// Applies the server-wide protocol switches, the key exchange parameters, the cipher list and
// the named certificate record to a TLS server context. With log_cipher_error a cipher list the
// library refuses is written to the system log. Answers what g_LoadSslCertificate answers.
CStdStr g_SetupSslContext(boost::asio::ssl::context& context, const CStdStr& certificate_name,
                          bool log_cipher_error);

// Loads the named certificate record into the context when the record is usable; otherwise the
// context keeps what it had, and the answer says why in a sentence that names the file that
// cannot be read. "" when it was loaded.
CStdStr g_LoadSslCertificate(boost::asio::ssl::context& context, const CStdStr& certificate_name);

// The default certificate record names files below the installation directory that no
// installation ships: they are made here, once, with a fresh key. True when they were made.
bool g_EnsureDefaultCertificate();

// Reads the whole host key file into text, first generating a key there (mode 0600) when no file
// exists: RSA 2048 bits, or ECDSA on P-256. False when no key file could be read.
bool g_LoadOrCreateSshHostKey(const CStdStr& path, bool ecdsa, CStdStr& text);

// Data/ssh_host_key and Data/ssh_host_ecdsa_key below the installation directory.
CStdStr g_DefaultSshRsaKeyPath();
CStdStr g_DefaultSshEcdsaKeyPath();
