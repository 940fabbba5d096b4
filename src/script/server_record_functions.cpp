/*
 * Gives Lua scripts the functions that list, read, change and test certificates, SSH host keys,
 * relay gateways, mail servers and the server-wide address and file-name rules. A function checks
 * the caller's rights first, then reads its arguments by position and returns how many values it
 * left on the Lua stack; a refused caller gets none. Lists ask for MayUseAdminFunctions, while
 * changes and reads that hand out passwords stop for IsReadonlyAdmin. Changes of the stored
 * records go through save_or_refuse, which tells a failed write from an ordinary refusal. The
 * table at the end binds the functions to their Lua names.
 */
#include "script/server_record_functions.h"

#include <functional>
#include <string>
#include <vector>

#include "config/server_record_lists.h"
#include "core/cert_creator.h"
#include "core/ip_address.h"
#include "core/name_validation.h"
#include "domain/gateway_client.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/lua_rows.h"
#include "script/save_watch.h"

namespace {

// Certificates get ten years.
constexpr int kCertificateYears = 10;

// The file names of the generated files; a name that would leave the directory is refused.
bool plain_file_name(const CStdStr& name) {
    // The two dot names are compared whole, so "..key" passes while "../key" fails on its slash. A
    // NUL byte is refused because a C file call would stop reading the name there and open another
    // file than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == CStdStr::npos &&
           name.find('\0') == CStdStr::npos;
}

// Rows {name, state}; a certificate whose file reads adds subject, not_after (seconds since
// 1970, UTC) and fingerprint.
void push_name_rows(lua_State* state, const std::vector<CSSLGloballist>& rows) {
    // The outer table stays on the stack below each row table, so it is at -2 whenever a finished
    // row is stored. With no rows the script gets an empty table, not nil.
    lua_newtable(state);
    int index = 0;
    for (const CSSLGloballist& row : rows) {
        lua_newtable(state);
        g_LuaSetText(state, "name", row.Name);
        g_LuaSetFlag(state, "state", row.CanUse);
        // Without certificate information the three fields are left out, so a script tells the
        // case by subject being nil.
        if (row.HasCertificateInfo) {
            g_LuaSetText(state, "subject", row.CertificateInfo.Subject);
            // Passed as lua_Number, a double by default, which holds whole seconds exactly up to
            // 2^53; lua_Integer can be narrower on some builds.
            lua_pushnumber(state, static_cast<lua_Number>(row.CertificateInfo.NotAfter));
            lua_setfield(state, -2, "not_after");
            g_LuaSetText(state, "fingerprint", row.CertificateInfo.Fingerprint);
        }
        // Stores the row and pops it. The index is raised first because Lua arrays start at 1.
        lua_rawseti(state, -2, ++index);
    }
}

// Answers whether files were made; false comes with the reason when there is one.
int made_or_why(lua_State* state, bool made, const CStdStr& problem) {
    lua_pushboolean(state, made);
    // A name refused by plain_file_name never reaches the generator, so the problem is empty and
    // the script gets a lone false. The text follows only when the generator filled it in.
    if (made || problem.empty()) {
        return 1;
    }
    g_LuaPushText(state, problem);
    return 2;
}

// Makes a change of the records and answers with its outcome; a change that failed because a
// settings file could not be written answers false and why.
int save_or_refuse(lua_State* state, const char* what, const std::function<bool()>& change) {
    // The watch has to exist before the change runs, since it is asked afterwards whether a write
    // failed.
    const SaveWatch watch;
    const bool done = change();
    // The watch is asked only when the change reports failure. A change refused for another
    // reason, such as an empty name, falls through to a plain false without a text.
    if (!done && watch.failed()) {
        return watch.refuse(state, what);
    }
    lua_pushboolean(state, done);
    return 1;
}

// The rows of a list of certificates or keys, for anyone who may use the administration
// functions.
int list_records(lua_State* state,
                 void (CServerRecordLists::*list)(std::vector<CSSLGloballist>& rows)) {
    // Returning 0 leaves the script without a value, so a refusal differs from an empty list,
    // which is a table.
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    std::vector<CSSLGloballist> rows;
    // The member pointer picks the list, so certificates and keys share this path and the same row
    // type.
    CServerRecordLists lists;
    (lists.*list)(rows);
    push_name_rows(state, rows);
    return 1;
}

// Whether the record named by argument 1 can serve, checked afresh.
int check_record(lua_State* state, bool (CServerRecordLists::*check)(const CStdStr& name)) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    CServerRecordLists lists;
    lua_pushboolean(state, (lists.*check)(g_LuaArgText(state, 1)));
    return 1;
}

// Removes the record named by argument 1 from a list.
int delete_record(lua_State* state, bool (CServerRecordLists::*remove)(const CStdStr&),
                  const char* what) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // The lambda may capture by reference because save_or_refuse runs it before returning and does
    // not keep it.
    return save_or_refuse(state, what, [&] {
        CServerRecordLists lists;
        return (lists.*remove)(g_LuaArgText(state, 1));
    });
}

// --- certificates

int c_CreateSSLCertificate(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    CStdStr problem;
    // The name is checked first and && stops there, so a refused name creates no file. Script
    // arguments 2 to 10 are passed on in order, 3 as a number; the fixed ten years sit between
    // arguments 10 and 11, so the positions shift by one from there on.
    const bool made =
        plain_file_name(name) &&
        g_CreateSslCertificate(
            name, g_LuaArgText(state, 2), static_cast<int>(g_LuaArgInt(state, 3)),
            g_LuaArgText(state, 4), g_LuaArgText(state, 5), g_LuaArgText(state, 6),
            g_LuaArgText(state, 7), g_LuaArgText(state, 8), g_LuaArgText(state, 9),
            g_LuaArgText(state, 10), kCertificateYears, g_LuaArgText(state, 11), &problem);
    return made_or_why(state, made, problem);
}

int c_GetSSLCertList(lua_State* state) {
    return list_records(state, &CServerRecordLists::GetSslOptList);
}

int c_GetSSLCertificate(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSSLCertificate record;
    // An unknown name gives nil and a refused caller gives no value; a script that assigns the
    // result to a variable sees nil in both cases.
    if (!CServerRecordLists().GetSslOpt(g_LuaArgText(state, 1), record)) {
        lua_pushnil(state);
        return 1;
    }
    lua_newtable(state);
    g_LuaSetText(state, "ssl_certpath", record.CertificatePath);
    g_LuaSetText(state, "ssl_keypath", record.KeyPath);
    // The password goes to the script in readable form, which is why this function asks for more
    // rights than the list does.
    g_LuaSetText(state, "ssl_password", record.PassWord);
    return 1;
}

int c_CheckSSLCertificate(lua_State* state) {
    return check_record(state, &CServerRecordLists::CheckSslOpt);
}

int c_AddSSLCertificate(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSSLCertificate record;
    record.Name = g_LuaArgText(state, 1);
    record.CertificatePath = g_LuaArgText(state, 2);
    record.KeyPath = g_LuaArgText(state, 3);
    record.PassWord = g_LuaArgText(state, 4);
    return save_or_refuse(state, "The certificate", [&] {
        // An empty name ends the expression before the list is touched, and the script gets false.
        return !record.Name.empty() && CServerRecordLists().AddUpdateSslOpt(record.Name, record);
    });
}

// The reason files named for a certificate cannot serve, or nil when they can; pages tell a
// refused registration by it.
int c_GetSSLFilesProblem(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // The name stays empty, as only the files are judged and this function stores nothing. The
    // arguments therefore start with the certificate path at 1, where c_AddSSLCertificate has it
    // at 2.
    CSSLCertificate record;
    record.CertificatePath = g_LuaArgText(state, 1);
    record.KeyPath = g_LuaArgText(state, 2);
    record.PassWord = g_LuaArgText(state, 3);
    // The paths are changed in place, so this has to come before the record is handed to
    // SslFilesProblem.
    g_NormalizeDir(record.CertificatePath);
    g_NormalizeDir(record.KeyPath);
    const CStdStr problem = CServerRecordLists().SslFilesProblem(record);
    if (problem.empty()) {
        lua_pushnil(state);
    } else {
        g_LuaPushText(state, problem);
    }
    return 1;
}

int c_DeleteSSLCertificate(lua_State* state) {
    return delete_record(state, &CServerRecordLists::DeleteSslOpt, "The certificate list");
}

// --- SSH host keys

int c_CreateSSHKey(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    CStdStr problem;
    // As with certificates, a refused name stops before the generator is called and is answered by
    // a lone false.
    const bool made = plain_file_name(name) && g_CreateSshKey(name, g_LuaArgText(state, 2),
                                                              g_LuaArgText(state, 3), &problem);
    return made_or_why(state, made, problem);
}

int c_GetSSHKeyList(lua_State* state) {
    return list_records(state, &CServerRecordLists::GetSshOptList);
}

int c_GetSSHKey(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSSHKey record;
    if (!CServerRecordLists().GetSshOpt(g_LuaArgText(state, 1), record)) {
        lua_pushnil(state);
        return 1;
    }
    lua_newtable(state);
    g_LuaSetText(state, "ssh_keypath", record.KeyPath);
    g_LuaSetText(state, "ssh_password", record.PassWord);
    return 1;
}

int c_CheckSSHKey(lua_State* state) {
    return check_record(state, &CServerRecordLists::CheckSshOpt);
}

int c_AddSSHKey(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSSHKey record;
    record.Name = g_LuaArgText(state, 1);
    record.KeyPath = g_LuaArgText(state, 2);
    record.PassWord = g_LuaArgText(state, 3);
    return save_or_refuse(state, "The key", [&] {
        return !record.Name.empty() && CServerRecordLists().AddUpdateSshOpt(record.Name, record);
    });
}

int c_DeleteSSHKey(lua_State* state) {
    return delete_record(state, &CServerRecordLists::DeleteSshOpt, "The key list");
}

// --- relay gateways

int c_GetGatewayList(lua_State* state) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    // The rows carry no password; c_GetGateway hands that out after its stricter check.
    std::vector<CGatewayGloballist> rows;
    CServerRecordLists().GetGatewayList(rows, true);
    lua_newtable(state);
    int index = 0;
    for (const CGatewayGloballist& row : rows) {
        lua_newtable(state);
        g_LuaSetText(state, "gateway_host", row.Host);
        g_LuaSetFlag(state, "gateway_enable", row.Enable);
        g_LuaSetFlag(state, "gateway_running", row.Running);
        g_LuaSetText(state, "gateway_refused_certificate", row.RefusedCertificate);
        lua_rawseti(state, -2, ++index);
    }
    return 1;
}

int c_GetGateway(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CGateway record;
    if (!CServerRecordLists().GetGateway(g_LuaArgText(state, 1), record)) {
        lua_pushnil(state);
        return 1;
    }
    lua_newtable(state);
    g_LuaSetText(state, "gateway_host", record.Host);
    // A gateway's port is kept and handed out as text, unlike smtp_port, which is a number.
    g_LuaSetText(state, "gateway_port", record.Port);
    g_LuaSetText(state, "gateway_password", record.PassWord);
    g_LuaSetText(state, "gateway_description", record.Description);
    g_LuaSetFlag(state, "gateway_enable", record.EnableGateway);
    g_LuaSetFlag(state, "gateway_failover", record.IsFailover);
    g_LuaSetFlag(state, "gateway_singleip", record.ListenOnSingleIP);
    g_LuaSetText(state, "gateway_fingerprint", record.CertFingerprint);
    return 1;
}

// The gateway's certificate fingerprint is argument `index` when given; otherwise the stored
// record's stays.
CStdStr fingerprint_argument(lua_State* state, int index, const CStdStr& host) {
    // Absent or nil means "keep", while an empty string counts as given and replaces the stored
    // value. For example, c_AddGateway called with seven arguments keeps the fingerprint, and with
    // "" as the eighth it stores an empty one. The lookup goes by host, so a host without a record
    // starts with an empty fingerprint.
    if (!lua_isnoneornil(state, index)) {
        return g_LuaArgText(state, index);
    }
    CGateway stored;
    return CServerRecordLists().GetGateway(host, stored) ? stored.CertFingerprint : CStdStr();
}

int c_CheckGateway(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // The test runs on the values passed in, which need not be saved yet; only a fingerprint that
    // was left out comes from the stored record.
    CGateway record;
    record.Host = g_LuaArgText(state, 1);
    record.Port = g_LuaArgText(state, 2);
    record.PassWord = g_LuaArgText(state, 3);
    record.CertFingerprint = fingerprint_argument(state, 4, record.Host);
    lua_pushboolean(state, CServerRecordLists().CheckGatewayCanUse(record));
    return 1;
}

int c_AddGateway(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CGateway record;
    record.Host = g_LuaArgText(state, 1);
    record.Port = g_LuaArgText(state, 2);
    record.PassWord = g_LuaArgText(state, 3);
    record.Description = g_LuaArgText(state, 4);
    record.EnableGateway = g_LuaArgInt(state, 5) != 0;
    record.IsFailover = g_LuaArgInt(state, 6) != 0;
    record.ListenOnSingleIP = g_LuaArgInt(state, 7) != 0;
    // Needs record.Host to be set already, as the stored record is looked up by it. It also has to
    // come before the save: the record is handed over whole, so a fingerprint missing here would
    // be handed over as empty.
    record.CertFingerprint = fingerprint_argument(state, 8, record.Host);
    return save_or_refuse(state, "The gateway", [&] {
        return !record.Host.empty() && CServerRecordLists().AddUpdateGateway(record.Host, record);
    });
}

int c_DeleteGateway(lua_State* state) {
    return delete_record(state, &CServerRecordLists::DeleteGateway, "The gateway list");
}

int c_GatewayInfo(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr host = g_LuaArgText(state, 1);
    CStdStr info;
    CGateway record;
    // The order matters: the record is filled only once the lookup succeeds, and its client is
    // tested before it is used. An empty or unknown host, a disabled gateway and one without a
    // client all give the same empty text, not nil.
    if (!host.empty() && CServerRecordLists().GetGateway(host, record) && record.EnableGateway &&
        record.Client) {
        info = record.Client->GetGatewayInfo();
    }
    g_LuaPushText(state, info);
    return 1;
}

// --- SMTP servers

int c_GetSMTPList(lua_State* state) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    std::vector<CStdStr> names;
    CServerRecordLists().GetSmtpOptList(names);
    CStdStr text;
    for (const CStdStr& name : names) {
        text += name;
        text += "\n";
    }
    // Each name was added with a newline after it, so "a" and "b" make "a\nb\n", which is cut to
    // "a\nb". A script can then split at newlines without getting an empty last name; no servers
    // give an empty text.
    text.TrimRight("\n");
    g_LuaPushText(state, text);
    return 1;
}

int c_GetSMTP(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSMTPServer record;
    if (!CServerRecordLists().GetSmtpOpt(g_LuaArgText(state, 1), record)) {
        lua_pushnil(state);
        return 1;
    }
    lua_newtable(state);
    g_LuaSetText(state, "sender_name", record.SenderName);
    g_LuaSetText(state, "sender_email", record.senderEmail);
    g_LuaSetFlag(state, "need_auth", record.NeedAuthentication);
    g_LuaSetText(state, "smtp_server", record.SMTPServer);
    lua_pushinteger(state, record.SMTPServerPort);
    lua_setfield(state, -2, "smtp_port");
    g_LuaSetText(state, "smtp_username", record.SMTPUserName);
    g_LuaSetText(state, "smtp_password", record.SMTPPassWord);
    g_LuaSetFlag(state, "use_ssl", record.SMTPUserSsl);
    g_LuaSetFlag(state, "allow_self_signed", record.AllowSelfSigned);
    g_LuaSetFlag(state, "allow_plain_auth", record.AllowPlainAuth);
    return 1;
}

// Fills the record from arguments 2..9 (and the two relaxations from 10 and 11 when given).
void read_smtp_arguments(lua_State* state, CSMTPServer& record) {
    // Argument 1, the name, is left to the callers, which set it themselves.
    record.SenderName = g_LuaArgText(state, 2);
    record.senderEmail = g_LuaArgText(state, 3);
    record.NeedAuthentication = g_LuaArgInt(state, 4) != 0;
    record.SMTPServer = g_LuaArgText(state, 5);
    record.SMTPServerPort = static_cast<int32_t>(g_LuaArgInt(state, 6));
    record.SMTPUserName = g_LuaArgText(state, 7);
    record.SMTPPassWord = g_LuaArgText(state, 8);
    record.SMTPUserSsl = g_LuaArgInt(state, 9) != 0;
    // When the argument is missing, the record keeps what it held before the call. A caller that
    // wants other values than those of a new record must therefore set them first, as c_AddSMTP
    // does.
    if (!lua_isnoneornil(state, 10)) {
        record.AllowSelfSigned = g_LuaArgInt(state, 10) != 0;
    }
    if (!lua_isnoneornil(state, 11)) {
        record.AllowPlainAuth = g_LuaArgInt(state, 11) != 0;
    }
}

int c_AddSMTP(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CServerRecordLists lists;
    CSMTPServer record;
    record.Name = g_LuaArgText(state, 1);
    // A page that does not show the relaxations keeps what the record had.
    CSMTPServer stored;
    if (lists.GetSmtpOpt(record.Name, stored)) {
        record.AllowSelfSigned = stored.AllowSelfSigned;
        record.AllowPlainAuth = stored.AllowPlainAuth;
    }
    // Has to follow the copy above, or the stored values would overwrite what the page sent. If
    // plain authentication was stored as allowed, a call with nine arguments keeps it allowed,
    // while 0 as argument 11 turns it off.
    read_smtp_arguments(state, record);
    // An empty name gives no value at all here, whereas c_AddGateway and c_AddSSLCertificate
    // answer false for it.
    if (record.Name.empty()) {
        return 0;
    }
    return save_or_refuse(state, "The mail server",
                          [&] { return lists.AddUpdateSmtpOpt(record.Name, record); });
}

int c_DeleteSMTP(lua_State* state) {
    return delete_record(state, &CServerRecordLists::DeleteSmtpOpt, "The mail server list");
}

// Connects wherever the page says, as the directory-server test does: full rights only.
int c_TestSMTP(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CSMTPServer record;
    record.Name = g_LuaArgText(state, 1);
    // The stored record is not looked up in this function, so without arguments 10 and 11 the test
    // gets the two relaxations as a new CSMTPServer has them.
    read_smtp_arguments(state, record);
    CStdStr reason;
    const bool passed = CServerRecordLists().CheckSmptCanUse(record, &reason);
    lua_pushboolean(state, passed);
    if (passed || reason.empty()) {
        return 1;
    }
    // A second value says why, where the mail client knows it (a login it would not send).
    g_LuaPushText(state, reason);
    return 2;
}

// --- server-wide rules

int c_GetGlobalIPMaskList(lua_State* state) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    std::vector<CBlockedIp> rules;
    CServerRecordLists().GetBlockIpList(rules);
    g_LuaPushAddressRules(state, rules, true);
    return 1;
}

int c_SetGlobalIPMaskList(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const std::vector<CBlockedIp> rules = g_LuaReadAddressRules(state, 1, true);
    // A rule read otherwise than it is written would be stored as protection it is not.
    for (const CBlockedIp& rule : rules) {
        const CStdStr problem = g_AddressRuleProblem(rule.Ip);
        // The first bad rule ends the call before anything is saved. If the second of three rules
        // is bad, the first is not stored either, and the script gets false with the problem of
        // the second; the third is not looked at.
        if (!problem.empty()) {
            lua_pushboolean(state, 0);
            g_LuaPushText(state, problem);
            return 2;
        }
    }
    return save_or_refuse(state, "The rules",
                          [&] { return CServerRecordLists().UpdateBlockIpList(rules); });
}

int c_GetGlobalFileMaskList(lua_State* state) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    std::vector<CFileMask> masks;
    CServerRecordLists().GetFileMaskList(masks);
    g_LuaPushFileMasks(state, masks);
    return 1;
}

int c_SetGlobalFileMaskList(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // The masks are read from argument 1 before the watch starts, so the watched change consists
    // of the update alone.
    const std::vector<CFileMask> masks = g_LuaReadFileMasks(state, 1);
    return save_or_refuse(state, "The rules",
                          [&] { return CServerRecordLists().UpdateFileMaskList(masks); });
}

// Scripts reach a function through its row here, so a new one needs both its body above and a row.
// The functions have internal linkage and cannot be named from another source file.
const LuaFunctionRow kServerRecordRows[] = {
    {"c_CreateSSLCertificate", c_CreateSSLCertificate},
    {"c_GetSSLCertList", c_GetSSLCertList},
    {"c_GetSSLCertificate", c_GetSSLCertificate},
    {"c_CheckSSLCertificate", c_CheckSSLCertificate},
    {"c_AddSSLCertificate", c_AddSSLCertificate},
    {"c_GetSSLFilesProblem", c_GetSSLFilesProblem},
    {"c_DeleteSSLCertificate", c_DeleteSSLCertificate},
    {"c_CreateSSHKey", c_CreateSSHKey},
    {"c_GetSSHKeyList", c_GetSSHKeyList},
    {"c_GetSSHKey", c_GetSSHKey},
    {"c_CheckSSHKey", c_CheckSSHKey},
    {"c_AddSSHKey", c_AddSSHKey},
    {"c_DeleteSSHKey", c_DeleteSSHKey},
    {"c_GetGatewayList", c_GetGatewayList},
    {"c_GetGateway", c_GetGateway},
    {"c_CheckGateway", c_CheckGateway},
    {"c_AddGateway", c_AddGateway},
    {"c_DeleteGateway", c_DeleteGateway},
    {"c_GatewayInfo", c_GatewayInfo},
    {"c_GetSMTPList", c_GetSMTPList},
    {"c_GetSMTP", c_GetSMTP},
    {"c_AddSMTP", c_AddSMTP},
    {"c_DeleteSMTP", c_DeleteSMTP},
    {"c_TestSMTP", c_TestSMTP},
    {"c_GetGlobalIPMaskList", c_GetGlobalIPMaskList},
    {"c_SetGlobalIPMaskList", c_SetGlobalIPMaskList},
    {"c_GetGlobalFileMaskList", c_GetGlobalFileMaskList},
    {"c_SetGlobalFileMaskList", c_SetGlobalFileMaskList},
};

}  // namespace

// Stands outside the unnamed namespace because other source files have to link to it; the table
// itself stays private and lives as long as the program.
LuaFunctionFamily g_ServerRecordFunctions() { return g_LuaFamily(kServerRecordRows); }
