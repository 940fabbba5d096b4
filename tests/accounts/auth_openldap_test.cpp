/*
 * Drives the LDAP login functions against a real slapd, and against listeners that accept a
 * connection and stay silent. One server runs for the suite; SetUp writes the domain's LDAP
 * options to point at its plain port, and a test then redirects host, port or base DN before it
 * calls in. Outcomes are read from return values and from the domain log, which is cleared before
 * each test and grows during it, so checks for an empty log come before provoked errors. The TLS
 * tests change process-wide libldap options, and the CA file they set last stays in force for
 * later tests.
 */
#include "accounts/auth_openldap.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "accounts/domain_fixture.h"
#include "accounts/slapd_fixture.h"

namespace {

// One DN per line with a newline after the last one too; the tests compare the whole string, so
// order and line ends count.
const char kAliceGroups[] =
    "cn=staff,ou=groups,dc=example,dc=test\ncn=web,ou=groups,dc=example,dc=test\n";

TEST(LdapFilter, UserNameIsTextInTheFilter) {
    struct Row {
        const char* name;
        std::string filter;
        std::string user;
        std::string expected;
    };
    // Special bytes become a backslash and two hex digits, so "*" (0x2a) turns into "\2a". The NUL
    // row passes its length, 5, because a plain literal would end at "bob". The last row shows
    // that inserted text is not scanned again for "%s".
    const std::vector<Row> rows = {
        {"default filter", "(&(objectClass=posixAccount)(uid=%s))", "alice",
         "(&(objectClass=posixAccount)(uid=alice))"},
        {"filter special characters", "(uid=%s)", "a*b(c)d\\e", "(uid=a\\2ab\\28c\\29d\\5ce)"},
        {"escape sequence stays text", "(uid=%s)", "ali\\63e", "(uid=ali\\5c63e)"},
        {"NUL byte", "(uid=%s)", std::string("bob\0x", 5), "(uid=bob\\00x)"},
        {"other conversions stay as written", "(&(cn=%d%%)(uid=%s))", "u", "(&(cn=%d%%)(uid=u))"},
        {"every %s", "(|(uid=%s)(mail=%s))", "u", "(|(uid=u)(mail=u))"},
        {"no %s", "(objectClass=*)", "u", "(objectClass=*)"},
        {"format text in the name", "(uid=%s)", "%s%n", "(uid=%s%n)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_FormatLDAPFilter(row.filter, row.user), row.expected);
    }
}

// Without slapd on the machine each test is skipped, not failed.
class LdapLogin : public DomainTest {
protected:
    static void SetUpTestSuite() {
        DomainTest::SetUpTestSuite();
        if (SlapdServer::Installed()) {
            // The error is kept for SetUp to assert, so each test reports why the server is not
            // there.
            start_error_ = server_.Start();
        }
    }

    static void TearDownTestSuite() {
        // This also runs when slapd is not installed, so Stop must accept a server that was never
        // started.
        server_.Stop();
        DomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        DomainTest::SetUp();
        if (!SlapdServer::Installed()) {
            GTEST_SKIP() << "slapd is not installed (scripts/install-deps.sh installs it)";
        }
        ASSERT_EQ(start_error_, "");
        // The option manager lives for the whole suite, so values a test changed would carry over.
        // Writing the full set here puts each test back on the plain port with a working bind and
        // base DN.
        UseDirectory("127.0.0.1", server_.plain_port(), 0);
        SetOption(DomainOption::LDAP_BindDN, CStdStr(SlapdServer::kRootDN));
        SetOption(DomainOption::LDAP_BindPass, CStdStr(SlapdServer::kRootPassword));
        SetOption(DomainOption::LDAP_BaseDN, CStdStr(SlapdServer::kSuffix));
        SetOption(DomainOption::LDAP_Filter, CStdStr("(&(objectClass=posixAccount)(uid=%s))"));
        SetOption(DomainOption::LDAP_Version, 3);
    }

    static void UseDirectory(const std::string& host, int port, int use_ssl) {
        SetOption(DomainOption::LDAP_Host, CStdStr(host));
        SetOption(DomainOption::LDAP_Port, port);
        SetOption(DomainOption::LDAP_UseSSL, use_ssl);
    }

    static inline SlapdServer server_;
    static inline std::string start_error_;
};

TEST_F(LdapLogin, ChecksPasswordsAgainstTheDirectory) {
    struct Row {
        const char* name;
        std::string user;
        std::string password;
        bool accepted;
    };
    // Both real users appear with each other's password, so a password that is valid somewhere in
    // the directory is not enough. The NUL row needs its length of 7 to keep the bytes after
    // "alice".
    const std::vector<Row> rows = {
        {"right password", "alice", "alicepass", true},
        {"other user", "bob", "bobpass", true},
        {"wrong password", "alice", "bobpass", false},
        {"empty password", "alice", "", false},
        {"unknown user", "carol", "alicepass", false},
        {"another user's password", "bob", "alicepass", false},
        // Unescaped, "\63" would match "c" and the name would pass as alice.
        {"filter escape in the name", "ali\\63e", "alicepass", false},
        // Unescaped, the NUL would cut the filter after "alice".
        {"NUL in the name", std::string("alice\0x", 7), "alicepass", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_CheckLDAPAccount(kDomain, row.user, row.password), row.accepted);
    }
    // A refused password is no directory error.
    EXPECT_EQ(DomainLogText(), "");
}

TEST_F(LdapLogin, ReadsTheGroupsOfTheFirstEntry) {
    // An empty string covers several outcomes that a caller cannot tell apart: a user without
    // groups (bob), an unknown user (carol), a refused name and a domain that is not loaded. As a
    // wildcard, "al*" would have matched alice.
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "alice"), kAliceGroups);
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "bob"), "");
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "carol"), "");
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "al*"), "");
    EXPECT_EQ(g_GetLDAPGroup("otherdomain", "alice"), "");
}

TEST_F(LdapLogin, DirectoryErrorsAreLogged) {
    EXPECT_TRUE(g_TestLDAP(kDomain, "127.0.0.1", server_.plain_port(), 0, SlapdServer::kRootDN,
                           SlapdServer::kRootPassword, 3));
    EXPECT_EQ(DomainLogText(), "");

    // Code 49 is the LDAP result for invalid credentials. Here it is the configured bind DN that
    // is refused, which is logged, unlike a user's wrong password at login.
    EXPECT_FALSE(g_TestLDAP(kDomain, "127.0.0.1", server_.plain_port(), 0, SlapdServer::kRootDN,
                            "wrong", 3));
    EXPECT_NE(DomainLogText().find("[14] "), std::string::npos);
    EXPECT_NE(DomainLogText().find("An error occurs when doing LDAP::ldap_bind_s. Error code=49"),
              std::string::npos)
        << DomainLogText();

    // The bind settings are still good, so the connection gets as far as the search, which fails
    // with 32, the LDAP result for a missing object.
    SetOption(DomainOption::LDAP_BaseDN, CStdStr("ou=nowhere,dc=example,dc=test"));
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", "alicepass"));
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "alice"), "");
    EXPECT_NE(DomainLogText().find("An error occurs when doing LDAP::ldap_search_s. Error code=32"),
              std::string::npos)
        << DomainLogText();
}

// None of these may cause any traffic: the directory is a listener that counts connections.
TEST_F(LdapLogin, RefusedRequestsNeverReachTheDirectory) {
    SilentListener directory;
    ASSERT_GT(directory.port(), 0);
    UseDirectory("127.0.0.1", directory.port(), 0);

    // Each name holds a character that is refused outright instead of being escaped. Put into the
    // filter unescaped, the last one would give "(uid=x)(uid=*)", a condition of its own.
    const std::vector<std::string> names = {"a%b", "a'b", "a\"b", "a?b",     "*",
                                            "a|b", "a(b", "a)b",  "x)(uid=*"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(g_CheckLDAPAccount(kDomain, name, "alicepass"));
        EXPECT_EQ(g_GetLDAPGroup(kDomain, name), "");
    }
    // An empty simple bind is an anonymous bind, which any directory accepts.
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", ""));
    // The return values alone prove little, since a request that did connect would also fail after
    // the time-out. The count of 0 shows that the names and the empty password were refused
    // beforehand.
    EXPECT_EQ(directory.Accepted(), 0);

    SetOption(DomainOption::LDAP_Host, CStdStr(""));
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", "alicepass"));
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "alice"), "");
}

// The check runs under the account manager's domain lock, so a directory that never answers
// must not hold it for longer than the time-out.
TEST_F(LdapLogin, SilentDirectoryTimesOut) {
    SilentListener directory;
    ASSERT_GT(directory.port(), 0);
    UseDirectory("127.0.0.1", directory.port(), 0);

    const auto started = std::chrono::steady_clock::now();
    // The call runs on its own thread so that the test can stop waiting for it; a deferred launch
    // would run it only inside get or wait.
    auto check = std::async(std::launch::async,
                            [] { return g_CheckLDAPAccount(kDomain, "alice", "alicepass"); });
    const auto limit = std::chrono::seconds(LDAP_TIMEOUT_SECONDS + 10);
    // A future from std::async blocks in its destructor until the call returns. Leaving the test
    // without ending the connection first would therefore hang here instead of reporting the
    // failure.
    if (check.wait_for(limit) != std::future_status::ready) {
        directory.Close();  // resets the waiting connection so the call can end
        check.wait();
        FAIL() << "no time-out on a silent directory";
    }
    EXPECT_FALSE(check.get());
    // The lower bound shows that the call really waited and did not fail at once. With a time-out
    // of T seconds, about T-1 to T+10 passes.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(LDAP_TIMEOUT_SECONDS - 1));
    // One connection means that the time-out is not followed by a second attempt, which would
    // double the wait.
    EXPECT_EQ(directory.Accepted(), 1);
}

// A TLS directory has to prove that it is the host asked for before any password goes to it.
TEST_F(LdapLogin, TlsDirectoryMustPresentAVerifiableCertificate) {
    UseDirectory("127.0.0.1", server_.tls_port(), 1);

    // The test CA is in no system store: the log says so, and how to trust it, rather than
    // that the directory cannot be contacted.
    const std::string url = "ldaps://127.0.0.1:" + std::to_string(server_.tls_port());
    const std::string untrusted =
        "The LDAP directory " + url + " presented a certificate that this server does not trust";
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", "alicepass"));
    EXPECT_FALSE(g_TestLDAP(kDomain, "127.0.0.1", server_.tls_port(), 1, SlapdServer::kRootDN,
                            SlapdServer::kRootPassword, 3));
    EXPECT_NE(DomainLogText().find(untrusted), std::string::npos) << DomainLogText();
    EXPECT_NE(DomainLogText().find("To trust a private CA, add its certificate to the system's "
                                   "trusted CAs"),
              std::string::npos)
        << DomainLogText();
    // The certificate message replaces the general bind error. This has to be checked before other
    // steps of the test add to the log.
    EXPECT_EQ(DomainLogText().find("ldap_bind_s"), std::string::npos) << DomainLogText();

    // libldap keeps using the TLS context it has built, so a changed CA file needs a new one to
    // take effect. The value 0 asks for a client context.
    const int new_context = 0;
    const std::string other_ca = server_.other_ca_file();
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, other_ca.c_str()),
              LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &new_context), LDAP_OPT_SUCCESS);
    // Having some CA configured is not enough; it must be the one that signed the server's
    // certificate.
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", "alicepass"));

    const std::string ca = server_.ca_file();
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &new_context), LDAP_OPT_SUCCESS);
    // Only the trusted CA has changed since the refusals above, so they were due to the
    // certificate and not to the account or the options.
    EXPECT_TRUE(g_CheckLDAPAccount(kDomain, "alice", "alicepass"));
    EXPECT_FALSE(g_CheckLDAPAccount(kDomain, "alice", "wrong"));
    EXPECT_EQ(g_GetLDAPGroup(kDomain, "alice"), kAliceGroups);
    EXPECT_TRUE(g_TestLDAP(kDomain, "127.0.0.1", server_.tls_port(), 1, SlapdServer::kRootDN,
                           SlapdServer::kRootPassword, 3));

    // A trusted certificate for another name does not do either.
    EXPECT_FALSE(g_TestLDAP(kDomain, "localhost", server_.tls_port(), 1, SlapdServer::kRootDN,
                            SlapdServer::kRootPassword, 3));
    EXPECT_NE(DomainLogText().find(
                  "The LDAP directory ldaps://localhost:" + std::to_string(server_.tls_port()) +
                  " presented a certificate that does not name localhost"),
              std::string::npos)
        << DomainLogText();
}

// A TLS directory that cannot be reached at all is no certificate problem.
TEST_F(LdapLogin, AnUnreachableTlsDirectoryIsNotBlamedOnItsCertificate) {
    // Opening and closing a listener yields a port number that nothing is listening on any more.
    SilentListener closed;
    const int port = closed.port();
    closed.Close();
    EXPECT_FALSE(g_TestLDAP(kDomain, "127.0.0.1", port, 1, SlapdServer::kRootDN,
                            SlapdServer::kRootPassword, 3));
    // Code -1 is libldap's "can't contact LDAP server".
    EXPECT_NE(DomainLogText().find("An error occurs when doing LDAP::ldap_bind_s. Error code=-1"),
              std::string::npos)
        << DomainLogText();
    EXPECT_EQ(DomainLogText().find("certificate"), std::string::npos) << DomainLogText();
}

// The certificate demand belongs to each directory connection: the process-wide settings that
// other users of the LDAP library rely on stay as they were, and a process that relaxed them does
// not relax the login checks.
TEST_F(LdapLogin, TlsDemandIsSetPerConnection) {
    int before = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &before), LDAP_OPT_SUCCESS);
    const int allow = LDAP_OPT_X_TLS_ALLOW;
    const int new_context = 0;
    const std::string other_ca = server_.other_ca_file();
    // With ALLOW, libldap goes on with a session even if the certificate does not verify. A
    // connection that inherited this setting would pass the next check, although the process
    // trusts the wrong CA.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &allow), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, other_ca.c_str()),
              LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &new_context), LDAP_OPT_SUCCESS);

    EXPECT_FALSE(g_TestLDAP(kDomain, "127.0.0.1", server_.tls_port(), 1, SlapdServer::kRootDN,
                            SlapdServer::kRootPassword, 3));
    int after = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &after), LDAP_OPT_SUCCESS);
    EXPECT_EQ(after, LDAP_OPT_X_TLS_ALLOW);

    // The CA the process trusts is still the one each connection trusts.
    const std::string ca = server_.ca_file();
    // No new process-wide context is built after this change. The test below can succeed only if
    // the connection sets up its own context from the CA file as it is now.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()), LDAP_OPT_SUCCESS);
    EXPECT_TRUE(g_TestLDAP(kDomain, "127.0.0.1", server_.tls_port(), 1, SlapdServer::kRootDN,
                           SlapdServer::kRootPassword, 3));

    // Restores the demand found at the start and rebuilds the context, so that later users of the
    // library do not run with ALLOW.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &before), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &new_context), LDAP_OPT_SUCCESS);
}

}  // namespace
