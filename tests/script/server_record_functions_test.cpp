/*
 * Tests the Lua functions that keep the server's shared records: certificates, SSH keys, SMTP
 * senders and the global address and file rules. A test runs chunks in one Lua state, whose
 * _SESSION decides the rights, and compares the answer as text, with nil and false spelled out.
 * Key and certificate files are made first, in a folder emptied before each test, because adding
 * their record tries the password against the key. The records outlive the Lua state and are
 * therefore deleted after each test.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "config/server_record_lists.h"
#include "lua_fixture.h"
#include "script/lua_module.h"

namespace {

// Chunks that replace the global _SESSION. An administrator without the read-only or domain flag
// counts as a full one.
const char kRecordFull[] = "_SESSION = {admin = 'root'}";
const char kRecordReadOnly[] = "_SESSION = {admin = 'viewer', admin_readonly = 1}";
const char kRecordDomainAdmin[] =
    "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'd1,d2'}";

// Runs with a full administrator's session unless a test evaluates another one; the session then
// stays for all later chunks of that test.
class ServerRecordFunctionsTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        state_ = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        // Needs state_, so it comes after the state is made.
        Eval(kRecordFull);
        keys_ = install_dir_ / "keys";
        // The functions under test refuse to replace a key file, so one left from an earlier run
        // would make them answer false.
        boost::filesystem::remove_all(keys_);
        boost::filesystem::create_directories(keys_);
    }

    void TearDown() override {
        // A new object reaches the records the Lua functions stored, so they are not tied to the
        // fixture. Left in place they would break tests such as SmtpRecords, which expects an
        // empty list at its start. A test that stores a record under another name has to add it to
        // these names.
        CServerRecordLists lists;
        for (const char* name : {"web", "ssh", "a", "b"}) {
            lists.DeleteSslOpt(name);
            lists.DeleteSshOpt(name);
            lists.DeleteSmtpOpt(name);
        }
        lists.UpdateBlockIpList({});
        lists.UpdateFileMaskList({});
    }

    std::string Eval(const std::string& chunk) { return state_->Eval(chunk); }

    // Without a name this is the folder itself, as the creating functions take it.
    std::string Keys(const std::string& name = "") const { return (keys_ / name).string(); }

    // A certificate made through the API: web.crt, web.key (with the password) and web.csr.
    void CreateCertificate(const std::string& password) {
        // A failure here ends only this helper; the calling test goes on and fails at its own
        // checks.
        ASSERT_EQ(Eval("return c_CreateSSLCertificate('web', '" + Keys() +
                       "', 2048, 'DE', 'Berlin', 'Berlin', 'Tulm', 'Ops', '127.0.0.1', "
                       "'ops@example.com', '" +
                       password + "')"),
                  "true");
    }

    std::unique_ptr<LuaStateHolder> state_;
    boost::filesystem::path keys_;
};

TEST_F(ServerRecordFunctionsTest, CertificatesMadeCheckedAndKept) {
    // The folder is not created on demand: the call answers false and leaves nothing behind.
    EXPECT_EQ(Eval("return c_CreateSSLCertificate('web', '" + Keys("missing") +
                   "', 2048, 'DE', '', '', '', '', 'x', '', '')"),
              "false");
    EXPECT_FALSE(boost::filesystem::exists(Keys("missing")));
    // A name that would lead out of the folder is refused.
    EXPECT_EQ(Eval("return c_CreateSSLCertificate('../web', '" + Keys() +
                   "', 2048, 'DE', '', '', '', '', 'x', '', '')"),
              "false");

    CreateCertificate("pw1");
    for (const char* file : {"web.crt", "web.key", "web.csr"}) {
        EXPECT_TRUE(boost::filesystem::exists(Keys(file))) << file;
    }
    const std::string add =
        "return c_AddSSLCertificate('web', '" + Keys("web.crt") + "', '" + Keys("web.key") + "', ";
    // The password is tried before anything is stored, so the read that follows finds no record.
    EXPECT_EQ(Eval(add + "'wrong')"), "false");
    EXPECT_EQ(Eval("return c_GetSSLCertificate('web')"), "nil");
    EXPECT_EQ(Eval(add + "'pw1')"), "true");
    EXPECT_EQ(Eval("return c_CheckSSLCertificate('web')"), "true");
    EXPECT_EQ(Eval("local c = c_GetSSLCertificate('web') return c.ssl_certpath .. '|' .. "
                   "c.ssl_keypath .. '|' .. c.ssl_password"),
              Keys("web.crt") + "|" + Keys("web.key") + "|pw1");
    // A wrong password keeps the record that was there.
    EXPECT_EQ(Eval(add + "'wrong')"), "false");
    EXPECT_EQ(Eval("return c_GetSSLCertificate('web').ssl_password"), "pw1");

    // Picks out the row of this certificate alone, so other records cannot change the answer.
    // state tells whether the certificate and its key can be used.
    const char list[] =
        "local out = {} for _, row in ipairs(c_GetSSLCertList()) do "
        "if row.name == 'web' then out[#out + 1] = tostring(row.state) end end "
        "return table.concat(out, ',')";
    EXPECT_EQ(Eval(list), "true");
    // What the certificate says of itself comes with the row; it does not depend on the key.
    const char facts[] =
        "for _, row in ipairs(c_GetSSLCertList()) do if row.name == 'web' then "
        "return table.concat({row.subject:match('CN=[^,]*'), #row.fingerprint, "
        "tostring(row.not_after - os.time() > 3649 * 86400)}, '|') end end";
    // The pattern takes the common name up to the next comma. The last value holds when the
    // certificate is valid for more than 3649 days from now, with 86400 seconds to a day.
    EXPECT_EQ(Eval(facts), "CN=127.0.0.1|95|true");
    boost::filesystem::remove(Keys("web.key"));
    EXPECT_EQ(Eval(facts), "CN=127.0.0.1|95|true");
    // Unlike the SSH reader, this one checks the files on every read: without the key it gives
    // nil, although the record is still stored and listed with a false state.
    EXPECT_EQ(Eval("return c_GetSSLCertificate('web')"), "nil");
    EXPECT_EQ(Eval(list), "false");
    EXPECT_EQ(Eval("return c_DeleteSSLCertificate('web')"), "true");
    // Deleting answers whether there was a record, so the second call gives false.
    EXPECT_EQ(Eval("return c_DeleteSSLCertificate('web')"), "false");
}

TEST_F(ServerRecordFunctionsTest, SshKeysNeverReplaceAFile) {
    EXPECT_EQ(Eval("return c_CreateSSHKey('ssh', '" + Keys() + "', 'phrase')"), "true");
    const std::string written = ReadFile(Keys("ssh"));
    // The other passphrase would give a different file, so equal contents show that the first key
    // was left alone.
    EXPECT_EQ(Eval("return c_CreateSSHKey('ssh', '" + Keys() + "', 'other')"), "false");
    EXPECT_EQ(ReadFile(Keys("ssh")), written);

    // As with certificates, a wrong passphrase stores nothing.
    EXPECT_EQ(Eval("return c_AddSSHKey('ssh', '" + Keys("ssh") + "', 'wrong')"), "false");
    EXPECT_EQ(Eval("return c_GetSSHKey('ssh')"), "nil");
    EXPECT_EQ(Eval("return c_AddSSHKey('ssh', '" + Keys("ssh") + "', 'phrase')"), "true");
    EXPECT_EQ(Eval("return c_CheckSSHKey('ssh')"), "true");
    EXPECT_EQ(Eval("local k = c_GetSSHKey('ssh') return k.ssh_keypath .. '|' .. k.ssh_password"),
              Keys("ssh") + "|phrase");
    // The reader hands out a stored key without trying it.
    boost::filesystem::remove(Keys("ssh"));
    EXPECT_EQ(Eval("return c_GetSSHKey('ssh').ssh_password"), "phrase");
    // The check does open the file, so it notices the loss that the reader above does not.
    EXPECT_EQ(Eval("return c_CheckSSHKey('ssh')"), "false");
    EXPECT_EQ(Eval("return c_DeleteSSHKey('ssh')"), "true");
}

TEST_F(ServerRecordFunctionsTest, SmtpRecords) {
    EXPECT_EQ(Eval("return c_GetSMTPList()"), "");
    Eval("c_AddSMTP('b', 'B', 'b@example.com', 1, 'mail.example.com', 2525, 'user', 'pw', 1)");
    Eval("c_AddSMTP('a', 'A', 'a@example.com', 0, 'localhost', 25, '', '', 0)");
    // b was added first, yet a leads: the list does not follow the order of adding.
    EXPECT_EQ(Eval("return c_GetSMTPList()"), "a\nb");
    // The numbers 1 and 0 given for the flags come back as booleans. allow_self_signed was not
    // given and is false for a new record.
    EXPECT_EQ(Eval("local s = c_GetSMTP('b') return table.concat({s.sender_name, s.sender_email, "
                   "tostring(s.need_auth), s.smtp_server, s.smtp_port, s.smtp_username, "
                   "s.smtp_password, tostring(s.use_ssl), tostring(s.allow_self_signed)}, '|')"),
              "B|b@example.com|true|mail.example.com|2525|user|pw|true|false");
    // The relaxations stay when a page that does not show them saves the record again.
    Eval("c_AddSMTP('b', 'B', 'b@example.com', 1, 'mail.example.com', 2525, 'user', 'pw', 1, 1)");
    // This call gives nine arguments and leaves out the tenth, allow_self_signed. The new sender
    // name is taken, while the flag keeps the value 1 stored just before.
    Eval("c_AddSMTP('b', 'B2', 'b@example.com', 1, 'mail.example.com', 2525, 'user', 'pw', 1)");
    EXPECT_EQ(
        Eval("local s = c_GetSMTP('b') return s.sender_name .. tostring(s.allow_self_signed)"),
        "B2true");
    EXPECT_EQ(Eval("return c_GetSMTP('none')"), "nil");
    EXPECT_EQ(Eval("return c_DeleteSMTP('a')"), "true");
    EXPECT_EQ(Eval("return c_DeleteSMTP('a')"), "false");
    EXPECT_EQ(Eval("return c_GetSMTPList()"), "b");
}

TEST_F(ServerRecordFunctionsTest, ServerWideRules) {
    Eval("c_SetGlobalIPMaskList({{'10.0.0.0\\\\8', true, 'lan'}, 'not a rule', {'1.2.3.4', nil}})");
    EXPECT_EQ(Eval("local out = {} for _, r in ipairs(c_GetGlobalIPMaskList()) do "
                   "out[#out + 1] = r.ip .. '/' .. tostring(r.refuse) .. '/' .. r.comment end "
                   "return table.concat(out, ',')"),
              "10.0.0.0/8/true/lan,1.2.3.4/false/");
    // A rule that would match other than it reads is refused, and the list stays.
    EXPECT_EQ(Eval("local ok, why = c_SetGlobalIPMaskList({{'127.0.0.0/33', true}}) "
                   "return tostring(ok) .. '|' .. why"),
              "false|\"127.0.0.0/33\" is not an address rule: the length after \"/\" is a whole "
              "number from 4 to 32, as in 10.0.0.0/8; the server reads \"/33\" as /32. As written "
              "it would match 127.0.0.0 only.");
    // Still the two rules from before: a refused list replaces nothing, not even in part.
    EXPECT_EQ(Eval("return #c_GetGlobalIPMaskList()"), "2");
    // nil stands for an empty list and clears the rules.
    Eval("c_SetGlobalIPMaskList(nil)");
    EXPECT_EQ(Eval("return #c_GetGlobalIPMaskList()"), "0");

    // Any true Lua value refuses, so 1 is read back as true. The backslash in the second mask
    // becomes a slash, as in the address rules.
    Eval("c_SetGlobalFileMaskList({{'*.exe', 1}, {'dir\\\\*.tmp', false}})");
    EXPECT_EQ(Eval("local out = {} for _, r in ipairs(c_GetGlobalFileMaskList()) do "
                   "out[#out + 1] = r.filename .. '/' .. tostring(r.refuse) end "
                   "return table.concat(out, ',')"),
              "*.exe/true,dir/*.tmp/false");
}

// Making key or certificate files answers false and why, where the reason is known.
TEST_F(ServerRecordFunctionsTest, MakingFilesAnswersWhyNothingWasMade) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the calls below.
    std::ofstream((keys_ / "taken").string()) << "a key";
    struct Row {
        const char* name;
        std::string call;
        std::string answer;
    };
    // The number before the colon is how many values the call returned: 2 when a reason follows
    // the false, 1 when there is none or the file was made. The slash in a/b is refused without a
    // reason. 65 characters is the shortest common name over the limit of 64.
    const Row rows[] = {
        {"key in a missing folder", "c_CreateSSHKey('x', '/nonexistent', '')",
         "2:false|There is no folder /nonexistent on the server."},
        {"key over a file", "c_CreateSSHKey('taken', '" + Keys() + "', '')",
         "2:false|A key file " + Keys("taken") + " exists already; choose another name."},
        {"key named with a slash", "c_CreateSSHKey('a/b', '" + Keys() + "', '')", "1:false"},
        {"certificate with a long common name",
         "c_CreateSSLCertificate('long', '" + Keys() +
             "', 1024, 'DE', '', '', '', '', string.rep('h', 65), '', '')",
         "2:false|The host name (common name) has 65 characters; a certificate takes at most "
         "64."},
        {"key made", "c_CreateSSHKey('made', '" + Keys() + "', '')", "1:true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Eval shows a single result, so the wrapper joins the count, the answer and the reason
        // into one string.
        EXPECT_EQ(Eval("local function answer(...) local made, why = ... "
                       "return select('#', ...) .. ':' .. tostring(made) .. "
                       "(why and ('|' .. why) or '') end return answer(" +
                       row.call + ")"),
                  row.answer);
    }
    // The refusal comes before any file is written.
    EXPECT_FALSE(boost::filesystem::exists(Keys("long.crt")));
}

TEST_F(ServerRecordFunctionsTest, GuardsOfTheRecordFunctions) {
    Eval("c_AddSMTP('a', 'A', 'a@example.com', 0, 'localhost', 25, '', '', 0)");
    EXPECT_EQ(Eval("return c_GatewayInfo('')"), "");
    EXPECT_EQ(Eval("return c_GetGateway('192.0.2.1')"), "nil");
    struct Row {
        const char* name;
        const char* session;
        const char* guarded_count;
    };
    // Refusal shows in the count of returned values: a guarded function returns nothing at all to
    // a lesser administrator, while a full one gets one value, even if that is nil. Comparing the
    // text alone could not tell the two apart.
    const Row rows[] = {
        {"read-only administrator", kRecordReadOnly, "0"},
        {"domain administrator", kRecordDomainAdmin, "0"},
        {"full administrator", kRecordFull, "1"},
    };
    // None of these calls changes a record, so the rows do not depend on each other; the delete
    // names a record that does not exist.
    const char* const guarded[] = {
        "c_GetSMTP('a')",
        "c_GetSSLCertificate('a')",
        "c_GetSSHKey('a')",
        "c_GetGateway('a')",
        "c_DeleteSMTP('no such record')",
        "c_GatewayInfo('a')",
        // A name the function refuses itself, so that the full administrator's answer is one
        // value.
        "c_CreateSSHKey('x/y', '/nonexistent', '')",
        // Connects wherever it is told: nothing listens on port 1.
        "c_TestSMTP('x', 'X', 'x@example.com', 0, '127.0.0.1', 1, '', '', 0)",
    };
    // These answer one value to every kind of administrator, for they show names, rules or a check
    // result and not a stored password.
    const char* const open[] = {"c_GetSMTPList()", "c_GetSSLCertList()", "c_GetSSHKeyList()",
                                "c_GetGlobalIPMaskList()", "c_CheckSSLCertificate('a')"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same state serves all rows; each session replaces the one before it.
        Eval(row.session);
        for (const char* call : guarded) {
            SCOPED_TRACE(call);
            EXPECT_EQ(Eval(std::string("return select('#', ") + call + ")"), row.guarded_count);
        }
        for (const char* call : open) {
            SCOPED_TRACE(call);
            EXPECT_EQ(Eval(std::string("return select('#', ") + call + ")"), "1");
        }
        Eval("c_SetGlobalFileMaskList({{'*.x', true}})");
    }
    // Only the full administrator's list was stored.
    EXPECT_EQ(Eval("return #c_GetGlobalFileMaskList()"), "1");
    Eval(kRecordReadOnly);
    // From a full administrator nil would empty the list, as in ServerWideRules. Here the one mask
    // must survive, so the guard covers clearing too.
    Eval("c_SetGlobalFileMaskList(nil)");
    EXPECT_EQ(Eval("return #c_GetGlobalFileMaskList()"), "1");
}

}  // namespace
