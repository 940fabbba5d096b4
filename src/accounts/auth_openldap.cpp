/*
 * Checks logins of a domain against its LDAP directory and reads a user's groups from there. A
 * password check binds with the configured service account, searches for the user's entry, closes
 * that connection and binds again as the entry found, with the password given; whether this second
 * bind succeeds is the answer. The group lookup shares the service bind and the search but asks
 * for attribute values. Both get their connections from g_ConnectLDAP, which sets up TLS and
 * timeouts before it binds. Nothing is kept between calls: settings are read and connections
 * opened anew.
 */
#include "accounts/auth_openldap.h"

#include <sys/time.h>

#include <cstdio>
#include <memory>

#include <lber.h>
#include <ldap.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/domain_log.h"
#include "config/option_manager.h"
#include "core/close_on_exec.h"
#include "core/registry.h"

namespace {

// A user name with one of these never reaches the directory.
const char kRefusedNameCharacters[] = "%'\"?*|()";

// A copy of the domain's LDAP options, so that the option manager's handle has gone out of scope
// before the first wait on the network. An empty Host means that no directory is set up, and the
// lookups stop there.
struct DirectorySettings {
    CStdStr Host;
    int Port = 389;
    int UseSSL = 0;
    CStdStr BindDN;
    CStdStr BindPassword;
    CStdStr BaseDN;
    CStdStr Filter;
    int Version = 3;
};

struct MessageFree {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessageHandle = std::unique_ptr<LDAPMessage, MessageFree>;

// False when the domain has no option manager.
bool ReadDirectorySettings(const CStdStr& domain, DirectorySettings& settings) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (!options.valid()) {
        return false;
    }
    settings.Host = options->GetOptionStr(DomainOption::LDAP_Host);
    settings.Port = options->GetOptionVal(DomainOption::LDAP_Port);
    settings.UseSSL = options->GetOptionVal(DomainOption::LDAP_UseSSL);
    settings.BindDN = options->GetOptionStr(DomainOption::LDAP_BindDN);
    settings.BindPassword = options->GetOptionStr(DomainOption::LDAP_BindPass);
    settings.Version = options->GetOptionVal(DomainOption::LDAP_Version);
    settings.BaseDN = options->GetOptionStr(DomainOption::LDAP_BaseDN);
    settings.Filter = options->GetOptionStr(DomainOption::LDAP_Filter);
    return true;
}

// For a domain without a log the text is dropped, which does not change the outcome of the login.
void LogDirectoryText(const CStdStr& domain, const CStdStr& text) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddLog(DOMAIN_LOG_OTHER_ERROR, text);
    }
}

// The format must hold exactly one %d, which takes the code.
void LogDirectoryError(const CStdStr& domain, const char* format, int code) {
    CStdStr text;
    text.Format(format, code);
    LogDirectoryText(domain, text);
}

// The explicit count leaves out the array's terminating zero, so a NUL in the name is not refused
// here; g_FormatLDAPFilter escapes it, as it does the backslash.
bool HasRefusedCharacter(const CStdStr& user_name) {
    return user_name.find_first_of(kRefusedNameCharacters, 0, sizeof(kRefusedNameCharacters) - 1) !=
           std::string::npos;
}

// An IPv6 literal needs brackets in a URL.
CStdStr UrlHost(const CStdStr& host) {
    // "::1" becomes "[::1]", since the colon before the port could not be told from those of the
    // address. A host already in brackets stays as it is. front() is valid here because a found
    // colon means the host is not empty.
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]";
    }
    return host;
}

// One limit for connecting, for waiting on a reply and for the search. A login goes through
// several of these steps in turn, so it can take a multiple of this time.
timeval Timeout() {
    timeval timeout{};
    timeout.tv_sec = LDAP_TIMEOUT_SECONDS;
    return timeout;
}

// The first entry that the filter finds below the base, or nothing. With attributes null no
// attribute values are fetched.
MessageHandle SearchUser(const CStdStr& domain, struct ldap* connection,
                         const DirectorySettings& settings, const CStdStr& user_name,
                         char** attributes, int& result_code) {
    const CStdStr filter = g_FormatLDAPFilter(settings.Filter, user_name);
    timeval timeout = Timeout();
    LDAPMessage* raw = nullptr;
    result_code =
        ldap_search_ext_s(connection, settings.BaseDN.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                          attributes, 0, nullptr, nullptr, &timeout, LDAP_NO_LIMIT, &raw);
    // The search may hand over a message even when it fails, so the message gets its owner before
    // the code is looked at.
    MessageHandle result(raw);
    if (result_code != LDAP_SUCCESS) {
        LogDirectoryError(domain, "An error occurs when doing LDAP::ldap_search_s. Error code=%d",
                          result_code);
        return nullptr;
    }
    // Success does not mean a match: a search that found nobody also returns a message, so callers
    // must still test ldap_first_entry.
    return result;
}

// Errors are logged here because the service account comes from the settings: a failed bind points
// to the setup or the directory, not to a mistyped user password.
CLDAPHandle ConnectService(const CStdStr& domain, const DirectorySettings& settings) {
    return g_ConnectLDAP(domain, settings.Host, settings.Port, settings.UseSSL, settings.BindDN,
                         settings.BindPassword, settings.Version, true);
}

// The connection's own TLS context, made to demand a certificate that verifies against the CAs
// the library was given (ldap.conf, or what this process set): a directory that cannot prove who
// it is never sees a password. Other connections of the process keep their settings.
bool DemandCertificate(LDAP* connection) {
    // A null handle reads the library's global options. They are copied to the connection because
    // its new context is built from the connection's own options. An option that is not set gives
    // a null value and is skipped; the string read belongs to the caller, hence ldap_memfree.
    for (const int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
        char* value = nullptr;
        if (ldap_get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value) {
            const int set = ldap_set_option(connection, option, value);
            ldap_memfree(value);
            if (set != LDAP_OPT_SUCCESS) {
                return false;
            }
        }
    }
    // LDAP_OPT_X_TLS_NEWCTX has to come last: it builds the context from the options set so far,
    // and a requirement set after it would not be part of that context. The 0 asks for a client
    // context, not a server one.
    const int require_cert = LDAP_OPT_X_TLS_DEMAND;
    const int client_context = 0;
    return ldap_set_option(connection, LDAP_OPT_X_TLS_REQUIRE_CERT, &require_cert) ==
               LDAP_OPT_SUCCESS &&
           ldap_set_option(connection, LDAP_OPT_X_TLS_NEWCTX, &client_context) == LDAP_OPT_SUCCESS;
}

struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// Why a TLS directory that did not take the bind refused our check of its certificate, or ""
// when that was not the cause. A second connection, with no check and no bind (no password
// goes over it), reads the certificate that the directory presents.
CStdStr CertificateRefusal(const CStdStr& url, const CStdStr& host, int version) {
    LDAP* raw = nullptr;
    if (ldap_initialize(&raw, url.c_str()) != LDAP_SUCCESS || !raw) {
        return CStdStr();
    }
    CLDAPHandle probe(raw);
    const int never = LDAP_OPT_X_TLS_NEVER;
    const int client_context = 0;
    const timeval timeout = Timeout();
    berval der{};
    // The order counts: the options must be set before ldap_connect, which opens the connection
    // and does the TLS handshake without sending a bind, and only after the handshake is there a
    // peer certificate to read. The first step that fails ends the chain.
    if (ldap_set_option(probe.get(), LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(probe.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
        ldap_set_option(probe.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &never) != LDAP_OPT_SUCCESS ||
        ldap_set_option(probe.get(), LDAP_OPT_X_TLS_NEWCTX, &client_context) != LDAP_OPT_SUCCESS ||
        ldap_connect(probe.get()) != LDAP_SUCCESS ||
        ldap_get_option(probe.get(), LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS ||
        !der.bv_val) {
        // Not even an unchecked TLS connection: the directory cannot be reached.
        return CStdStr();
    }
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a copy and
    // der.bv_val can still be freed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.bv_val);
    std::unique_ptr<X509, CertificateFree> certificate(
        d2i_X509(nullptr, &bytes, static_cast<long>(der.bv_len)));
    ber_memfree(der.bv_val);
    if (!certificate) {
        return CStdStr();
    }
    CStdStr text;
    // The answer is negative when the host is not an IP literal, and only then is it compared as a
    // DNS name. A literal that the certificate does not list gives 0 and stays a mismatch.
    int named = X509_check_ip_asc(certificate.get(), host.c_str(), 0);
    if (named < 0) {
        named = X509_check_host(certificate.get(), host.c_str(), host.size(), 0, nullptr);
    }
    if (named != 1) {
        text.Format(
            "The LDAP directory %s presented a certificate that does not name %s, so no login "
            "was checked there. Set the LDAP host to a name the certificate is issued for.",
            url.c_str(), host.c_str());
        return text;
    }
    // X509_cmp_current_time is negative for a time in the past, positive for one in the future and
    // 0 for a date it cannot read; with <= and >= an unreadable date counts as a refusal too.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0 ||
        X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0) {
        text.Format(
            "The LDAP directory %s presented a certificate that has expired or is not yet "
            "valid, so no login was checked there.",
            url.c_str());
        return text;
    }
    // Reached by elimination: name and dates are in order, so the issuer is taken as the cause.
    // The chain itself is not verified here.
    text.Format(
        "The LDAP directory %s presented a certificate that this server does not trust: its "
        "issuer is not among the trusted CAs, so no login was checked there. To trust a "
        "private CA, add its certificate to the system's trusted CAs (copy it to "
        "/usr/local/share/ca-certificates/ and run update-ca-certificates), or name it with "
        "TLS_CACERT in the LDAP library's ldap.conf (/etc/ldap/ldap.conf) and restart the server.",
        url.c_str());
    return text;
}

}  // namespace

// Unbinding closes the connection and also frees the handle, even one that was never bound, so no
// result may be read through it afterwards.
void CLDAPUnbind::operator()(struct ldap* handle) const {
    if (handle) {
        ldap_unbind_ext_s(handle, nullptr, nullptr);
    }
}

CLDAPHandle g_ConnectLDAP(const CStdStr& domain, const CStdStr& host, int port, int use_ssl,
                          const CStdStr& bind_dn, const CStdStr& bind_password, int version,
                          bool log_errors) {
    const bool tls = use_ssl == 1;
    CStdStr url;
    url.Format(tls ? "ldaps://%s:%d" : "ldap://%s:%d", UrlHost(host), port);
    LDAP* raw = nullptr;
    // This only parses the URL and makes the handle. The connection is opened by the bind below,
    // so a host that is down shows up there, and the options set in between are in force before
    // anything is sent.
    const int initialized = ldap_initialize(&raw, url.c_str());
    CLDAPHandle connection(raw);
    if (initialized != LDAP_SUCCESS || !connection) {
        if (tls && log_errors) {
            LogDirectoryError(domain,
                              "An error occurs when doing LDAP::ldap_initialize. Error code=%d",
                              initialized);
        }
        return nullptr;
    }

    if (tls && !DemandCertificate(connection.get())) {
        return nullptr;
    }

    // The network timeout bounds the connecting, LDAP_OPT_TIMEOUT the wait for replies to
    // synchronous calls such as the bind.
    const timeval timeout = Timeout();
    if (ldap_set_option(connection.get(), LDAP_OPT_PROTOCOL_VERSION, &version) !=
            LDAP_OPT_SUCCESS ||
        ldap_set_option(connection.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
        ldap_set_option(connection.get(), LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS) {
        return nullptr;
    }

    // The password goes with its length, so a NUL inside does not cut it short; the library only
    // reads it, which makes the const_cast possible. An empty password is passed on as it is: a
    // caller that checks a user must refuse it first.
    berval credentials{};
    credentials.bv_val = const_cast<char*>(bind_password.data());
    credentials.bv_len = bind_password.size();
    const int bound = ldap_sasl_bind_s(connection.get(), bind_dn.c_str(), LDAP_SASL_SIMPLE,
                                       &credentials, nullptr, nullptr, nullptr);
    if (bound != LDAP_SUCCESS) {
        // Leaving here also spares the second connection of CertificateRefusal, whose only product
        // is a text for the log.
        if (!log_errors) {
            return nullptr;
        }
        // The library tells a refused certificate only as a directory it cannot contact.
        const CStdStr refusal = tls && (bound == LDAP_SERVER_DOWN || bound == LDAP_CONNECT_ERROR)
                                    ? CertificateRefusal(url, host, version)
                                    : CStdStr();
        if (refusal.empty()) {
            LogDirectoryError(domain, "An error occurs when doing LDAP::ldap_bind_s. Error code=%d",
                              bound);
        } else {
            LogDirectoryText(domain, refusal);
        }
        return nullptr;
    }
    // The socket exists only once the bind has connected. The flag keeps programs started by this
    // process from inheriting it; failing to get the descriptor does not fail the connection.
    int descriptor = -1;
    if (ldap_get_option(connection.get(), LDAP_OPT_DESC, &descriptor) == LDAP_OPT_SUCCESS) {
        g_SetCloseOnExec(descriptor);
    }
    return connection;
}

// Tries the values passed in, not the stored settings; the domain only selects the log. The
// temporary handle unbinds at the end of the expression, so no connection stays open.
bool g_TestLDAP(const CStdStr& domain, const CStdStr& host, int port, int use_ssl,
                const CStdStr& bind_dn, const CStdStr& bind_password, int version) {
    return g_ConnectLDAP(domain, host, port, use_ssl, bind_dn, bind_password, version, true) !=
           nullptr;
}

bool g_CheckLDAPAccount(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password) {
    if (HasRefusedCharacter(user_name)) {
        return false;
    }
    DirectorySettings settings;
    if (!ReadDirectorySettings(domain, settings) || settings.Host.empty()) {
        return false;
    }
    // A simple bind with an empty password is an anonymous bind and would always succeed.
    if (password.empty()) {
        return false;
    }

    // The block closes the service connection before the user's bind; the entry's DN is all that
    // is carried over.
    CStdStr entry_dn;
    {
        CLDAPHandle service = ConnectService(domain, settings);
        if (!service) {
            return false;
        }
        // Only the entry's name is needed; "1.1" asks for no attributes at all.
        char no_attributes[] = LDAP_NO_ATTRS;
        char* attributes[] = {no_attributes, nullptr};
        int result_code = 0;
        MessageHandle result =
            SearchUser(domain, service.get(), settings, user_name, attributes, result_code);
        if (!result) {
            return false;
        }
        // Only the first entry counts, and the directory decides which that is, so the filter has
        // to single out one user. The entry points into result and is not freed by itself.
        LDAPMessage* entry = ldap_first_entry(service.get(), result.get());
        if (!entry) {
            return false;
        }
        char* dn = ldap_get_dn(service.get(), entry);
        if (dn) {
            entry_dn = dn;
            ldap_memfree(dn);
        }
        // Without a DN there is nobody to bind as: a bind with an empty name would say nothing
        // about this user.
        if (entry_dn.empty()) {
            return false;
        }
    }

    // A wrong password is an ordinary refusal, not a directory error: nothing is logged.
    return g_ConnectLDAP(domain, settings.Host, settings.Port, settings.UseSSL, entry_dn, password,
                         settings.Version, false) != nullptr;
}

// Returns each group value followed by a line feed, so two values give two ended lines. An empty
// string stands for a failure as well as for a user without groups; callers cannot tell them
// apart.
CStdStr g_GetLDAPGroup(const CStdStr& domain, const CStdStr& user_name) {
    CStdStr groups;
    if (HasRefusedCharacter(user_name)) {
        return groups;
    }
    DirectorySettings settings;
    if (!ReadDirectorySettings(domain, settings) || settings.Host.empty()) {
        return groups;
    }
    CLDAPHandle service = ConnectService(domain, settings);
    if (!service) {
        return groups;
    }
    // The library takes char* and not const char*, hence the writable array; the null pointer ends
    // the list. LDAP ignores case in attribute names, so memberOf is matched.
    char member_of[] = "memberof";
    char* attributes[] = {member_of, nullptr};
    int result_code = 0;
    MessageHandle result =
        SearchUser(domain, service.get(), settings, user_name, attributes, result_code);
    if (!result) {
        return groups;
    }
    LDAPMessage* entry = ldap_first_entry(service.get(), result.get());
    if (!entry) {
        return groups;
    }
    BerElement* position = nullptr;
    // One attribute was asked for, so the first is the only one needed. It is null when the entry
    // has no such attribute.
    char* attribute = ldap_first_attribute(service.get(), entry, &position);
    if (attribute) {
        berval** values = ldap_get_values_len(service.get(), entry, attribute);
        if (values) {
            // The values carry their length and need not end in a zero, so each is copied by
            // bv_len; a null pointer ends the array.
            for (berval** value = values; *value; ++value) {
                groups += CStdStr((*value)->bv_val, static_cast<size_t>((*value)->bv_len));
                groups += "\n";
            }
            ldap_value_free_len(values);
        }
        ldap_memfree(attribute);
    }
    // Freed apart from the attribute, since it may be set even when no attribute came back. The 0
    // keeps the buffer, which belongs to the message.
    if (position) {
        ber_free(position, 0);
    }
    return groups;
}

// Puts the escaped name in place of every "%s" in a single pass over the template, so a "%s"
// within the name is not expanded again. The filter "(uid=%s)" with the name "a\b" gives
// "(uid=a\5cb)".
CStdStr g_FormatLDAPFilter(const CStdStr& filter, const CStdStr& user_name) {
    CStdStr escaped;
    for (const char c : user_name) {
        switch (c) {
            // These five have a meaning in filter syntax and become a backslash with two hex
            // digits: "*" turns into "\2a". The backslash must be among them, or a typed "\2a"
            // would be read as a star. Other bytes, UTF-8 included, pass unchanged.
            case '*':
            case '(':
            case ')':
            case '\\':
            case '\0': {
                char code[4];
                std::snprintf(code, sizeof(code), "\\%02x", static_cast<unsigned char>(c));
                escaped += code;
                break;
            }
            default:
                escaped += c;
        }
    }
    CStdStr result;
    size_t start = 0;
    for (size_t found = filter.find("%s"); found != std::string::npos;
         found = filter.find("%s", start)) {
        result.append(filter, start, found - start);
        result += escaped;
        start = found + 2;
    }
    // The rest after the last placeholder, or the whole filter when it has none.
    result.append(filter, start, std::string::npos);
    return result;
}
