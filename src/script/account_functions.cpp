#include "script/account_functions.h"

#include <cmath>
#include <exception>

#include "accounts/user_manager.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/variable_manager.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "script/lua_args.h"
#include "script/script_mailer.h"
#include "script/session_user.h"
#include "vfs/user_file_manager.h"

namespace {

// Reasons of a refused download pre-check.
enum DownloadRefusal : int {
    DOWNLOAD_LIMIT_REACHED = 0,
    DOWNLOAD_NO_CREDIT = 1,
    DOWNLOAD_MASKED = 2,
    DOWNLOAD_NO_READ = 3,
};

constexpr size_t kMaxSubject = 200;
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kSystemLogMail = 5;

using Users = CMultiBase<CUserManager>::PTR;
using Files = CMultiBase<CUserFileManager>::PTR;
using Options = CMultiBase<COptionManager>::PTR;
using Sessions = CMultiBase<CConnectionManager>::PTR;

CStdStr domain_of(lua_State* state) { return g_LuaGlobalText(state, "domain"); }

// The user a page names, only when it is the user of the page's own web session.
bool own_user(lua_State* state, const CStdStr& user) {
    return g_IsSessionUser(state, domain_of(state), user);
}

CStdStr html_text(const CStdStr& text) {
    CStdStr out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\n':
                out += "<br>\n";
                break;
            case '\r':
                break;
            default:
                out += c;
        }
    }
    return out;
}

CStdStr lower(CStdStr text) {
    text.MakeLower();
    return text;
}

// c_ChangeUserPass(user, old, new, address): the ChangePassResult; a change also records the
// address as the last login address, which ends a pending first-logon change, in the same write.
int c_ChangeUserPass(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    Users users(CMultiBase<CUserManager>::getinstance(domain_of(state)));
    if (!users.valid()) {
        return 0;
    }
    if (!own_user(state, user)) {
        lua_pushinteger(state, CHANGE_PASS_NOT_ALLOWED);
        return 1;
    }
    const int result = users->ChangeUserPass(user, g_LuaArgText(state, 2), g_LuaArgText(state, 3),
                                             g_LuaArgText(state, 4));
    lua_pushinteger(state, result);
    return 1;
}

// c_CanChangePass(user): may change; must change now (first logon).
int c_CanChangePass(lua_State* state) {
    const CStdStr domain = domain_of(state);
    const CStdStr user = g_LuaArgText(state, 1);
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    if (!users.valid()) {
        return 0;
    }
    bool may = false;
    bool must = false;
    if (own_user(state, user)) {
        may = users->CanChangePass(user);
        Options options(CMultiBase<COptionManager>::getinstance(domain));
        CUser record;
        must = options.valid() &&
               options->GetOptionVal(DomainOption::Change_Password_Firstlogon) == 1 &&
               users->GetUserCopy(user, record, false) && record.LastLoginIp.empty();
    }
    lua_pushboolean(state, may);
    lua_pushboolean(state, must);
    return 2;
}

// Answers only for the user of the page's own web session; false for anyone else.
int c_ShowHiddenFile(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    Users users(CMultiBase<CUserManager>::getinstance(domain_of(state)));
    CUser record;
    lua_pushboolean(state, users.valid() && own_user(state, user) &&
                               users->GetUserCopy(user, record, false) && record.ShowHiddenFile);
    return 1;
}

// c_CheckDownloadFile(user, name, size, folder): allowed, reason. Nothing is reserved.
int c_CheckDownloadFile(lua_State* state) {
    const CStdStr domain = domain_of(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    const double number = lua_isnumber(state, 3) ? lua_tonumber(state, 3) : 0;
    const int64_t size =
        std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<int64_t>(number) : 0;
    const CStdStr folder = g_LuaArgText(state, 4);
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    Files files(CMultiBase<CUserFileManager>::getinstance(domain));
    if (!users.valid() || !files.valid() || !own_user(state, user)) {
        return 0;
    }
    CDirectory dir;
    if (files->ConvertPathToLocal(folder, "", user, dir) != 1) {
        return 0;
    }
    int reason = DOWNLOAD_LIMIT_REACHED;
    bool allowed = false;
    if (!dir.File_Read) {
        reason = DOWNLOAD_NO_READ;
    } else if (files->CheckuserFileMask(user, name)) {
        reason = DOWNLOAD_MASKED;
    } else if (!users->HasSufficientCredit(user, size)) {
        reason = DOWNLOAD_NO_CREDIT;
    } else {
        allowed = users->CheckDownloadLimit(user, size, false);
    }
    lua_pushboolean(state, allowed);
    lua_pushinteger(state, reason);
    return 2;
}

// Pushes whether the folder (argument 2) maps for the user (argument 1) with the given right.
int push_folder_right(lua_State* state, bool CDirectory::*right) {
    const CStdStr user = g_LuaArgText(state, 1);
    Files files(CMultiBase<CUserFileManager>::getinstance(domain_of(state)));
    if (!files.valid()) {
        return 0;
    }
    CDirectory dir;
    lua_pushboolean(state,
                    own_user(state, user) &&
                        files->ConvertPathToLocal(g_LuaArgText(state, 2), "", user, dir) == 1 &&
                        dir.*right);
    return 1;
}

// c_CheckUploadFile(user, folder): the folder maps for the user and may be written.
int c_CheckUploadFile(lua_State* state) {
    Users users(CMultiBase<CUserManager>::getinstance(domain_of(state)));
    if (!users.valid()) {
        return 0;
    }
    return push_folder_right(state, &CDirectory::File_Write);
}

// c_CheckMakeFolder(user, folder): the folder maps for the user and folders may be made in it,
// so that an upload of a whole folder can be stored there.
int c_CheckMakeFolder(lua_State* state) {
    return push_folder_right(state, &CDirectory::Directory_Make);
}

// c_CheckListFolder(user, folder): the folder maps for the user and may be listed; an account
// whose home may not be listed (a drop box) sees nothing it could share.
int c_CheckListFolder(lua_State* state) {
    return push_folder_right(state, &CDirectory::Directory_List);
}

// c_WritesSomewhere(user): some folder of the account may be written.
int c_WritesSomewhere(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    Files files(CMultiBase<CUserFileManager>::getinstance(domain_of(state)));
    if (!files.valid()) {
        return 0;
    }
    lua_pushboolean(state, own_user(state, user) && files->WritesSomewhere(user));
    return 1;
}

// c_GetUserQuota(user): current and maximum bytes; 0 and 0 when quota is off.
int c_GetUserQuota(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    Users users(CMultiBase<CUserManager>::getinstance(domain_of(state)));
    if (!users.valid()) {
        return 0;
    }
    int64_t current = 0;
    int64_t maximum = 0;
    if (!own_user(state, user) || !users->GetUserQuota(user, current, maximum)) {
        current = 0;
        maximum = 0;
    }
    lua_pushnumber(state, static_cast<lua_Number>(current));
    lua_pushnumber(state, static_cast<lua_Number>(maximum));
    return 2;
}

// c_SetClientVersion(web session id, text). An empty id names no web session.
int c_SetClientVersion(lua_State* state) {
    const CStdStr id = g_LuaArgText(state, 1);
    Sessions sessions(CMultiBase<CConnectionManager>::getinstance(domain_of(state)));
    if (sessions.valid() && g_IsValidWebSessionId(id)) {
        const long session = sessions->GetSessionID(id);
        if (session > 0) {
            sessions->SetClientVersion(session, g_LuaArgText(state, 2));
        }
    }
    return 0;
}

int c_HttpKeepAlive(lua_State* state) {
    Options options(CMultiBase<COptionManager>::getinstance(domain_of(state)));
    lua_pushboolean(state,
                    options.valid() && options->GetOptionVal(DomainOption::HTTP_KeepAlive) != 0);
    return 1;
}

int c_CanSendMessage(lua_State* state) {
    Options options(CMultiBase<COptionManager>::getinstance(domain_of(state)));
    lua_pushboolean(state,
                    options.valid() && !options->GetOptionStr(DomainOption::SMTP_Name).empty());
    return 1;
}

// Whether the domain lets users make web links and upload links: two booleans.
int c_CanShareLinks(lua_State* state) {
    Options options(CMultiBase<COptionManager>::getinstance(domain_of(state)));
    lua_pushboolean(state,
                    options.valid() && options->GetOptionVal(DomainOption::Enable_WebLink) != 0);
    lua_pushboolean(state,
                    options.valid() && options->GetOptionVal(DomainOption::Enable_UploadLink) != 0);
    return 2;
}

// The domain's rules for a new password, so the page can state them before a change is refused:
// the least length and whether a digit, a lower-case letter, an upper-case letter and another
// character are required. No values when the domain's options are missing.
int c_GetPasswordRules(lua_State* state) {
    Options options(CMultiBase<COptionManager>::getinstance(domain_of(state)));
    if (!options.valid()) {
        return 0;
    }
    lua_pushinteger(state, options->GetOptionVal(DomainOption::Min_Password_Length));
    for (const int rule :
         {DomainOption::Password_Have_Numerals, DomainOption::Password_Have_Lowercase,
          DomainOption::Password_Have_Uppercase, DomainOption::Password_Have_Nonalphanumeric}) {
        lua_pushboolean(state, options->GetOptionVal(rule) != 0);
    }
    return 5;
}

// c_SendMessage(receivers, subject, body, html, reply-to): a message of the page's logged-in
// user to the domain's administrator, whose address is the sender address of the domain's SMTP
// record. A page cannot send elsewhere: other receivers refuse the whole message. The body is
// sent as text. True when the mail job was started.
int c_SendMessage(lua_State* state) {
    const CStdStr domain = domain_of(state);
    const CStdStr receivers = g_LuaArgText(state, 1);
    const CStdStr subject = g_LuaArgText(state, 2);
    const CStdStr body = g_LuaArgText(state, 3);
    const CStdStr reply_to = g_LuaArgText(state, 5);
    bool started = false;
    try {
        CStdStr user;
        {
            Sessions sessions(CMultiBase<CConnectionManager>::getinstance(domain));
            CConnection connection;
            const CStdStr id = g_LuaGlobalText(state, "_SESSION_ID");
            if (sessions.valid() && g_IsValidWebSessionId(id) &&
                sessions->GetConnectionInfoById(id, connection)) {
                user = connection.m_strUser;
            }
        }
        CStdStr smtp_name;
        {
            Options options(CMultiBase<COptionManager>::getinstance(domain));
            if (options.valid()) {
                smtp_name = options->GetOptionStr(DomainOption::SMTP_Name);
            }
        }
        bool may_send = false;
        {
            Users users(CMultiBase<CUserManager>::getinstance(domain));
            may_send = users.valid() && !user.empty() && own_user(state, user) &&
                       users->CheckCanSendMessage(user);
        }
        CSMTPServer record;
        const bool has_record = !smtp_name.empty() &&
                                CServerRecordLists().GetSmtpOpt(smtp_name, record) &&
                                !record.senderEmail.empty();
        if (may_send && !has_record) {
            CSingletonBase<CGlobalOptionManager>::instance()->AddToSysLog(
                "Lua Scripts send mail error,Please make sure SMTP config is correct.",
                kSystemLogMail);
        }
        bool receivers_allowed = true;
        size_t start = 0;
        while (has_record && start <= receivers.size()) {
            size_t comma = receivers.find(',', start);
            if (comma == std::string::npos) {
                comma = receivers.size();
            }
            CStdStr piece(receivers.substr(start, comma - start));
            piece.Trim();
            if (!piece.empty() && lower(piece) != lower(record.senderEmail)) {
                receivers_allowed = false;
            }
            start = comma + 1;
        }
        const ScriptMessageMailer mailer = g_GetScriptMessageMailer();
        if (may_send && has_record && receivers_allowed && mailer &&
            subject.size() <= kMaxSubject && body.size() <= kMaxMessage) {
            CStdStr text = "<p>Message from the web client user <b>" + html_text(user) + "</b>";
            if (!reply_to.empty()) {
                text += " (reply to " + html_text(reply_to) + ")";
            }
            text += ":</p>\n<p>" + html_text(body) + "</p>\n";
            mailer(domain, record.senderEmail, subject.empty() ? CStdStr("(no subject)") : subject,
                   text);
            started = true;
        }
    } catch (const std::exception&) {
        started = false;
    }
    lua_pushboolean(state, started);
    return 1;
}

// c_GetWelcomeMessage(): the domain's welcome message, variables expanded for the page's web
// session (the server-wide ones only without one); "" when it is off.
int c_GetWelcomeMessage(lua_State* state) {
    const CStdStr domain = domain_of(state);
    CStdStr message;
    try {
        Options options(CMultiBase<COptionManager>::getinstance(domain));
        CMultiBase<CVariableManager>::PTR variables(
            CMultiBase<CVariableManager>::getinstance(domain));
        if (options.valid() && variables.valid() &&
            options->GetOptionVal(DomainOption::Enable_Welcome_Message) == 1) {
            long session = 0;
            const CStdStr id = g_LuaGlobalText(state, "_SESSION_ID");
            Sessions sessions(CMultiBase<CConnectionManager>::getinstance(domain));
            if (sessions.valid() && g_IsValidWebSessionId(id)) {
                session = std::max(0L, sessions->GetSessionID(id));
            }
            message =
                variables->ReplaceVariable(options->GetOptionStr(DomainOption::Welcome_Message),
                                           static_cast<int32_t>(session), false);
        }
    } catch (const std::exception&) {
        message.clear();
    }
    g_LuaPushText(state, message);
    return 1;
}

const LuaFunctionRow kAccountRows[] = {
    {"c_ChangeUserPass", c_ChangeUserPass},   {"c_CanChangePass", c_CanChangePass},
    {"c_ShowHiddenFile", c_ShowHiddenFile},   {"c_CheckDownloadFile", c_CheckDownloadFile},
    {"c_CheckUploadFile", c_CheckUploadFile}, {"c_CheckMakeFolder", c_CheckMakeFolder},
    {"c_CheckListFolder", c_CheckListFolder}, {"c_WritesSomewhere", c_WritesSomewhere},
    {"c_GetUserQuota", c_GetUserQuota},       {"c_SetClientVersion", c_SetClientVersion},
    {"c_HttpKeepAlive", c_HttpKeepAlive},     {"c_CanSendMessage", c_CanSendMessage},
    {"c_SendMessage", c_SendMessage},         {"c_GetWelcomeMessage", c_GetWelcomeMessage},
    {"c_CanShareLinks", c_CanShareLinks},     {"c_GetPasswordRules", c_GetPasswordRules},
};

}  // namespace

LuaFunctionFamily g_AccountFunctions() { return g_LuaFamily(kAccountRows); }
