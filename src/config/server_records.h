#pragma once

#include <cstdint>
#include <memory>

#include "core/certificate_info.h"
#include "core/std_string.h"

class GatewayClient;

// A TLS certificate of the server, found by Name.
struct CSSLCertificate {
    CStdStr Name;
    CStdStr CertificatePath;
    CStdStr KeyPath;
    bool CanUse = false;  // set by a successful trial; never stored
    int64_t ExpirationDate = 0;
    CStdStr PassWord;
};

// An SSH host key of the server, found by Name.
struct CSSHKey {
    CStdStr Name;
    CStdStr KeyPath;
    CStdStr PassWord;
    bool CanUse = false;  // never stored
};

// A relay gateway, found by Host (a literal IP address).
//
// The link to the gateway is owned by the server-wide store, which hands records out and takes
// them in by assignment so that the link travels with them. A copy-constructed record has no
// link: the copies made to write the settings file or to look at a record must not keep the link
// alive or seem to run it.
struct CGateway {
    CStdStr Host;
    CStdStr Port;
    CStdStr PassWord;
    CStdStr Description;
    bool EnableGateway = false;
    bool IsFailover = false;
    bool ListenOnSingleIP = false;
    // SHA-256 of the gateway's certificate in hex (colons allowed). Empty: the certificate must
    // verify against the system's CA store and name Host.
    CStdStr CertFingerprint;
    // The SHA-256 of a certificate the gateway showed that is not the pinned one, while its links
    // are refused for it; never stored.
    CStdStr RefusedCertificate;
    std::shared_ptr<GatewayClient> Client;

    CGateway() = default;
    CGateway(const CGateway& other);
    CGateway(CGateway&&) noexcept = default;
    CGateway& operator=(const CGateway&) = default;
    CGateway& operator=(CGateway&&) noexcept = default;
    ~CGateway() = default;
};

// True when two records describe the same link: a link started for one serves the other.
bool g_SameGatewayLink(const CGateway& a, const CGateway& b);

// An SMTP server for the mails of events and scripts, found by Name.
struct CSMTPServer {
    CStdStr Name;
    CStdStr SenderName;
    CStdStr senderEmail;
    bool NeedAuthentication = true;
    CStdStr SMTPServer;
    int32_t SMTPServerPort = 25;
    CStdStr SMTPUserName;
    CStdStr SMTPPassWord;
    bool SMTPUserSsl = false;
    // The client verifies the server's certificate and keeps the password off a plain
    // connection; these relax that for servers that cannot do better.
    bool AllowSelfSigned = false;
    bool AllowPlainAuth = false;
    bool CanUse = false;  // set by a successful trial; never stored
};

// A row of the certificate list and of the SSH key list.
struct CSSLGloballist {
    CStdStr Name;
    bool CanUse = false;
    // Certificate rows only: set when the certificate file could be read.
    bool HasCertificateInfo = false;
    CCertificateInfo CertificateInfo;
};

// A row of the gateway list.
struct CGatewayGloballist {
    CStdStr Host;
    bool Enable = false;
    bool Running = false;
    CStdStr RefusedCertificate;
};

// The settings-file text of a certificate's ExpirationDate: the full signed 64-bit value in
// decimal.
CStdStr g_ExpirationDateToStr(int64_t date);

// Reads an ExpirationDate text: a signed decimal number (files that held only the low 32 bits read
// the same), 0 when the text is not one.
int64_t g_StrToExpirationDate(const char* text);
