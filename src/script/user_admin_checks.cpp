/*
 * Carries the steps that script calls on accounts have in common, from reading an argument to
 * wording the answer. The checks share one convention: an empty text means no objection, and any
 * other text is the sentence to show, which refuse hands to the script after a false. Access goes
 * through reader or writer, and a change the store turned down is explained by store_refusal.
 */
#include "script/user_admin_checks.h"

#include <sstream>
#include <string>

#include "accounts/access_data_interface.h"
#include "config/admin_log.h"
#include "core/global_function.h"
#include "core/name_validation.h"
#include "core/utf8_text.h"
#include "script/admin_folder_rules.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace user_admin {

// The closing quote after the action is added here, so the action has to open it: " deleted user
// 'm1" gives "administrator 'x' deleted user 'm1'. [domain] ".
void account_log(lua_State* state, const CStdStr& action, const CStdStr& domain) {
    CSingletonBase<CAdminLog>::instance()->AddLog(1, "administrator '" + GetAdminName(state) + "'" +
                                                         action + "'. [" + g_UrlDecode(domain) +
                                                         "] ");
}

CStdStr trimmed_arg(lua_State* state, int index) {
    CStdStr text = g_LuaArgText(state, index);
    text.Trim();
    return text;
}

int refuse(lua_State* state, const CStdStr& message) {
    lua_pushboolean(state, 0);
    g_LuaPushText(state, message);
    return 2;
}

CStdStr account_name_refusal(const CStdStr& name, const char* kind) {
    const CStdStr what = kind;
    if (name.empty()) {
        return "Please enter a " + what + " name.";
    }
    // size() counts bytes, not characters, so a letter that takes two bytes in UTF-8 uses up two
    // of the limit.
    if (name.size() > CUserManager::kAccountNameMaxBytes) {
        CStdStr text;
        text.Format("A %s name may be at most %d bytes long.", kind,
                    static_cast<int>(CUserManager::kAccountNameMaxBytes));
        return text;
    }
    // Dots are not among the characters refused below, so these two names, which mean folders in a
    // path, need a test of their own.
    if (name == "." || name == "..") {
        return "'" + name + "' cannot be a " + what + " name.";
    }
    if (g_HasControlBytes(name)) {
        return "A " + what + " name may not hold line breaks, tabs or other control characters.";
    }
    if (!isStrictUTF8(name.data(), name.size())) {
        return "A " + what + " name must be UTF-8 text.";
    }
    if (!g_UserNameValid(name)) {
        return "A " + what + " name may not hold any of these characters: \\ / : * ? \" < > |";
    }
    return CStdStr();
}

CStdStr folders_refusal(lua_State* state, const std::vector<CDirectory>& folders) {
    for (const CDirectory& folder : folders) {
        const CStdStr refusal = g_AdminPathRefusal(state, folder.Path);
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return CStdStr();
}

bool user_exists(CUserManager& users, const CStdStr& name) {
    CUser user;
    return users.GetUserCopy(name, user, true);
}

bool group_exists(CUserManager& users, const CStdStr& name) {
    CGroup group;
    return users.GetGroupCopy(name, group);
}

CStdStr group_capitals_refusal(CUserManager& users, const CStdStr& name) {
    CStdStr list;
    users.GetGroupList(list);
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        // The name ends at the first '|'; a line without one is taken whole, since find then
        // returns npos.
        const CStdStr other = line.substr(0, line.find('|'));
        // With "staff" in the list, "Staff" is refused, but "staff" itself passes: an exact match
        // is for group_exists to report.
        if (other != name && other.CompareNoCase(name.c_str()) == 0) {
            return "A group " + other +
                   " exists already; a name that differs only in capitals is easily taken for "
                   "it. Choose another name.";
        }
    }
    return CStdStr();
}

bool reader(lua_State* state, const CStdStr& domain) { return MayReadDomain(state, domain); }

// Without the right to change the domain the result is a null pointer, so callers must test it
// before use.
AccountManagers::PTR writer(lua_State* state, const CStdStr& domain) {
    if (!IsGrantedAdmin(state, domain)) {
        return AccountManagers::PTR(nullptr);
    }
    return AccountManagers::PTR(AccountManagers::getinstance(domain));
}

// With name_kept false the sentence leaves out the records that keep the change.
CStdStr store_refusal(const CStdStr& what, bool name_kept) {
    const CStdStr kept = name_kept ? kept_changes() : CStdStr();
    // "Was not saved" would be as untrue as "saved" when the answer was lost on its way back.
    if (g_StoreOutcomeUnknown()) {
        return "The account store stopped answering; reopen the page to see whether the change "
               "was stored." +
               kept;
    }
    // The text in what must come without a final period: "Not saved" becomes "Not saved: disk
    // full." with a reason, and "Not saved; the domain log says why." without.
    const CStdStr reason = g_StoreRefusal();
    return (reason.empty() ? what + "; the domain log says why." : what + ": " + reason + ".") +
           kept;
}

// The text starts with a space because it is appended to a finished sentence.
CStdStr kept_changes() {
    const CStdStr kept = g_StoreKeptChanges();
    return kept.empty()
               ? CStdStr()
               : " It could not be taken back in full; these keep the change: " + kept + ".";
}

}  // namespace user_admin
