#pragma once

#include <memory>

#include "core/std_string.h"

struct ldap;

// Logins checked against an LDAP directory, with the settings of the domain's options
// LDAP_Host, LDAP_Port, LDAP_UseSSL, LDAP_BindDN, LDAP_BindPass, LDAP_BaseDN, LDAP_Filter and
// LDAP_Version. Every call opens its own connections, so calls may run on several threads at
// once. Failures go to the domain log as other errors.
//
// A TLS directory ("ldaps://") must present a certificate that verifies against the trusted CAs
// of the LDAP library (the system store unless ldap.conf says otherwise) and names the host;
// the user's password is never sent to anyone else. A certificate refused so is logged as such
// (not trusted, issued for another name, out of its validity), with how to trust a private CA.

// Every directory operation gives up after this long, since logins are checked while the
// account manager holds its domain lock.
constexpr int LDAP_TIMEOUT_SECONDS = 10;

struct CLDAPUnbind {
    void operator()(struct ldap* handle) const;
};
using CLDAPHandle = std::unique_ptr<struct ldap, CLDAPUnbind>;

// Opens a connection ("ldaps://host:port" when use_ssl is 1, else "ldap://host:port") and binds
// with the simple method. Empty when it fails; with log_errors the failure to set up a TLS
// connection and a refused bind are logged.
CLDAPHandle g_ConnectLDAP(const CStdStr& domain, const CStdStr& host, int port, int use_ssl,
                          const CStdStr& bind_dn, const CStdStr& bind_password, int version,
                          bool log_errors);

// True when a bind with these settings succeeds; the connection is closed at once.
bool g_TestLDAP(const CStdStr& domain, const CStdStr& host, int port, int use_ssl,
                const CStdStr& bind_dn, const CStdStr& bind_password, int version);

// True when the directory holds an entry for the user (the first that LDAP_Filter finds) and a
// bind as that entry with the password succeeds. Names holding any of % ' " ? * | ( ) and empty
// passwords are refused without asking the directory.
bool g_CheckLDAPAccount(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password);

// The values of the attribute "memberof" of the user's entry, each followed by "\n"; "" when
// there are none or the directory cannot be asked.
CStdStr g_GetLDAPGroup(const CStdStr& domain, const CStdStr& user_name);

// The filter with each "%s" replaced by the user name escaped as an assertion value (RFC 4515:
// "*", "(", ")", "\" and NUL as "\2a", "\28", "\29", "\5c", "\00"). Other "%" stay as they are.
CStdStr g_FormatLDAPFilter(const CStdStr& filter, const CStdStr& user_name);
