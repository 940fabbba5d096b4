/*
 * Checks which names in a comma-separated SSH algorithm list count as weak, and the warning the
 * server logs about them. The first two tests call the list function directly, on literal lists
 * and on the defaults in the global option table. The last one changes live server options through
 * the domain fixture, then reads the domain's log text.
 */
#include "sftp/ssh_algorithms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_table.h"
#include "sftp/sftp_domain_fixture.h"

namespace {

constexpr const char* kWarning = "The SSH settings still offer weak algorithms:";

std::string Joined(const std::vector<CStdStr>& names) {
    std::string text;
    for (const CStdStr& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches would count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(SshAlgorithms, WeakNamesOfAList) {
    struct Row {
        const char* name;
        const char* list;
        const char* weak;
    };
    // Weak names come back in list order without surrounding blanks: " hmac-sha1 , hmac-sha2-512"
    // gives "hmac-sha1". The group16-sha512 row shows that a diffie-hellman prefix alone does not
    // make a name weak.
    const Row rows[] = {
        {"SHA-1 key exchanges",
         "curve25519-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
         "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1"},
        {"CBC ciphers", "aes256-ctr,aes128-cbc,3des-cbc,chacha20-poly1305@openssh.com",
         "aes128-cbc,3des-cbc"},
        {"SHA-1 and MD5 MACs", "hmac-sha2-256,hmac-sha1,hmac-sha1-etm@openssh.com,hmac-md5",
         "hmac-sha1,hmac-sha1-etm@openssh.com,hmac-md5"},
        {"blanks around names", " hmac-sha1 , hmac-sha2-512", "hmac-sha1"},
        {"SHA-2 group exchange stays", "diffie-hellman-group16-sha512,ecdh-sha2-nistp256", ""},
        {"empty list", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Joined(g_WeakSshAlgorithms(row.list)), row.weak);
    }
}

TEST(SshAlgorithms, DefaultsOfAFreshInstallationOfferNoWeakOne) {
    for (const int option :
         {GlobalOption::SFTPKexAlgos, GlobalOption::SFTPEncAlgos, GlobalOption::SFTPMacAlgos}) {
        const t_Option* entry = g_FindOption(OptionTable::Global, option);
        ASSERT_NE(entry, nullptr);
        SCOPED_TRACE(entry->Name);
        EXPECT_EQ(Joined(g_WeakSshAlgorithms(entry->Default)), "");
    }
}

class SshAlgorithmWarningTest : public SftpDomainTest {
protected:
    void TearDown() override {
        // Restores the table defaults before the base fixture is torn down, so the weak lists set
        // by a test do not outlast it.
        for (const int option :
             {GlobalOption::SFTPKexAlgos, GlobalOption::SFTPEncAlgos, GlobalOption::SFTPMacAlgos}) {
            SetServerOption(option, CStdStr(g_FindOption(OptionTable::Global, option)->Default));
        }
        SftpDomainTest::TearDown();
    }
};

TEST_F(SshAlgorithmWarningTest, SettingsThatStillHoldWeakOnesWarnOnceAtStart) {
    // With the defaults in place nothing may be logged, so the single warning counted below can
    // only come from the second call.
    g_WarnOfWeakSshAlgorithms({kDomain});
    EXPECT_EQ(DomainLogText().find(kWarning), std::string::npos);

    SetServerOption(GlobalOption::SFTPKexAlgos,
                    CStdStr("curve25519-sha256,diffie-hellman-group1-sha1"));
    SetServerOption(GlobalOption::SFTPEncAlgos, CStdStr("aes256-ctr,3des-cbc"));
    SetServerOption(GlobalOption::SFTPMacAlgos, CStdStr("hmac-sha2-256,hmac-sha1"));
    g_WarnOfWeakSshAlgorithms({kDomain});
    const std::string log = DomainLogText();
    EXPECT_EQ(Occurrences(log, kWarning), 1u) << log;
    // One line covers all three options, in the order key exchange, cipher, MAC; the strong names
    // beside them are left out.
    EXPECT_NE(log.find(std::string(kWarning) + " diffie-hellman-group1-sha1, 3des-cbc, hmac-sha1."),
              std::string::npos)
        << log;
}

}  // namespace
