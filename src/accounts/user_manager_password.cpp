/*
 * Changes passwords and carries smaller reads and edits of accounts and groups. ChangeUserPass
 * checks the request with the record marked, puts the new digest into a copy of the account and
 * reports success only if the store took that copy; SetUserAccountEnable likewise works on a
 * marked record and a copy. MoveGroupSessions brings the session counters of groups in step with a
 * changed membership, and UpdateUserGroupList calls it with a session list it fetches itself.
 */
#include <algorithm>
#include <iterator>
#include <vector>

#include "accounts/account_file_blocks.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/md5_sum.h"
#include "core/name_validation.h"
#include "core/sha256.h"

namespace {

// Ties a domain option to the pattern it demands and the result given when the pattern is missed.
// ChangeUserPass sizes its array and loops from the table, so a further rule needs only a further
// row.
struct CharacterRule {
    int Option;
    const char* Expression;
    int Result;
};

// Tested in this order; the first that the new password misses decides.
const CharacterRule kCharacterRules[] = {
    {DomainOption::Password_Have_Numerals, "(.*([0-9])+.*)", CHANGE_PASS_NEED_DIGIT},
    {DomainOption::Password_Have_Lowercase, "(.*([a-z])+.*)", CHANGE_PASS_NEED_LOWERCASE},
    {DomainOption::Password_Have_Uppercase, "(.*([A-Z])+.*)", CHANGE_PASS_NEED_UPPERCASE},
    {DomainOption::Password_Have_Nonalphanumeric, "(.*[^a-zA-Z0-9]+.*)", CHANGE_PASS_NEED_OTHER},
};

}  // namespace

// The order of the checks decides which result a caller sees: a wrong old password is reported
// before a change that is not allowed, and that before a password that is too short. A given
// login_address is stored in the same write as the password.
int CUserManager::ChangeUserPass(const CStdStr& user_name, const CStdStr& old_password,
                                 const CStdStr& new_password,
                                 const std::optional<CStdStr>& login_address) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // Marked until the store answered: the write goes without the lock, and a login of any user
    // meanwhile reads the cache or its own record.
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        AddToDomainLog(DOMAIN_LOG_SECURITY,
                       g_AccountMessage("The password of user %s was not changed: ", user_name) +
                           "the account store cannot be reached.");
        return CHANGE_PASS_STORE_UNREACHABLE;
    }
    // Fetched only after the mark is held, since waiting for the mark can let the cache change.
    // While the mark stands, CheckUser in another thread does not erase this record.
    CUser* user = GetUserExist(user_name);
    if (!user || IsExpired(*user, user_name)) {
        return CHANGE_PASS_UNAVAILABLE;
    }
    if (!PasswordMatches(user->Password, old_password)) {
        return CHANGE_PASS_WRONG_OLD;
    }
    int minimum_length = 0;
    bool sha256 = true;
    // Entry by entry parallel to kCharacterRules. The values are copied out so that the options
    // handle is released before the patterns are tried and the store is called.
    bool required[std::size(kCharacterRules)] = {};
    {
        OptionsPtr options = Options();
        // Without options the rules are unknown, so the change is refused instead of going on with
        // a minimum length of 0 and no character rules.
        if (!options.valid()) {
            return CHANGE_PASS_UNAVAILABLE;
        }
        minimum_length = options->GetOptionVal(DomainOption::Min_Password_Length);
        sha256 = options->GetOptionVal(DomainOption::EnableSHA256) == 1;
        for (size_t index = 0; index < std::size(kCharacterRules); ++index) {
            required[index] = options->GetOptionVal(kCharacterRules[index].Option) != 0;
        }
    }
    if (!user->CanChangePassword || user->LDAPUser) {
        return CHANGE_PASS_NOT_ALLOWED;
    }
    // The account's own length replaces the domain's even when it is lower: with 8 for the domain
    // and 6 for the account, 6 applies. A value of 0 leaves the domain's in force.
    if (user->PasswordLength >= 1) {
        minimum_length = user->PasswordLength;
    }
    // The cast keeps the comparison signed; otherwise a negative minimum would turn into a huge
    // number and refuse every password.
    if (static_cast<int64_t>(new_password.size()) < minimum_length) {
        return CHANGE_PASS_TOO_SHORT;
    }
    for (size_t index = 0; index < std::size(kCharacterRules); ++index) {
        // With digits and uppercase letters both required, "abc" is answered with
        // CHANGE_PASS_NEED_DIGIT and "abc1" with CHANGE_PASS_NEED_UPPERCASE.
        if (required[index] && !g_CheckRegex(new_password, kCharacterRules[index].Expression)) {
            return kCharacterRules[index].Result;
        }
    }
    // The change is made on a copy, so this method does not itself put the new password into the
    // cached record ahead of the store's answer.
    CUser changed = *user;
    // PasswordMatches recognises either digest by its length, so switching the option leaves
    // passwords stored earlier usable.
    changed.Password = sha256 ? CStdStr(make_sha256(new_password)) : MD5Sum(new_password).GetHash();
    if (login_address) {
        changed.LastLoginIp = *login_address;
    }
    // Answered as changed only once stored: a password held in the cache alone would give way
    // to the old one at the next start.
    const WriteOutcome outcome = WriteUserFirst(user_name, *user, changed);
    if (outcome == WriteOutcome::Stored) {
        return CHANGE_PASS_OK;
    }
    // An unknown outcome gets its own wording and result, because the new password may already be
    // in force and the user may have to try both.
    const char* why = outcome == WriteOutcome::Unreachable ? "the account store cannot be reached"
                      : outcome == WriteOutcome::Unknown
                          ? "the account store stopped answering, so it may have been stored"
                          : "the account store could not be written";
    AddToDomainLog(
        DOMAIN_LOG_SECURITY,
        g_AccountMessage("The password of user %s was not changed: ", user_name) + why + ".");
    switch (outcome) {
        case WriteOutcome::Unreachable:
            return CHANGE_PASS_STORE_UNREACHABLE;
        case WriteOutcome::Unknown:
            return CHANGE_PASS_OUTCOME_UNKNOWN;
        default:
            return CHANGE_PASS_NOT_STORED;
    }
}

// Reads the flag alone. ChangeUserPass also refuses LDAP and expired accounts, so true here does
// not promise that a change will succeed.
bool CUserManager::CanChangePass(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    return user && user->CanChangePassword;
}

// The user's own right is enough; without it, one group that grants the right suffices. A missing
// right on the user does not override a group.
bool CUserManager::CheckCanSendMessage(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    if (!user) {
        return false;
    }
    if (user->CanSendMessageToServer) {
        return true;
    }
    // These are pointers to group records, so they are used only while the lock is held.
    const std::vector<CGroup*> groups = CachedGroups(*user);
    return std::any_of(groups.begin(), groups.end(),
                       [](const CGroup* group) { return group->Send_Message; });
}

// False can mean a busy record, an unknown user or a failed store step; the result does not tell
// them apart.
bool CUserManager::SetUserAccountEnable(const CStdStr& user_name, bool enable) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        NoteRecordBusy();
        return false;
    }
    const CUser* user = GetUserExist(user_name);
    if (!user) {
        return false;
    }
    CUser updated = *user;
    updated.EnableAccount = enable;
    AccountChange change;
    // The unchanged record is passed next to the updated copy, so the step has both the old and
    // the new state.
    return StoreUserStep(change, user_name, updated, *user, true);
}

void CUserManager::UpdateUserGroupList(const CStdStr& user_name, std::vector<CStdStr> old_groups,
                                       std::vector<CStdStr> new_groups) {
    // Sorted first, so that the same groups in another order do not count as a change.
    std::sort(old_groups.begin(), old_groups.end());
    std::sort(new_groups.begin(), new_groups.end());
    if (old_groups == new_groups) {
        return;
    }
    // The snapshot is taken before this method locks m_mutex, so collecting the sessions does not
    // add to the time the lock is held here.
    const std::vector<CAccountSession> sessions = SessionSnapshot();
    std::lock_guard<CAccountMutex> lock(m_mutex);
    MoveGroupSessions(user_name, std::move(old_groups), std::move(new_groups), sessions);
}

// Moves the counts of the user's sessions from the groups left to the groups joined. With {a, b}
// before and {b, c} after, c gains and a loses, while b stays untouched; two sessions from one
// address add 2 to c's total and 2 to its count for that address.
void CUserManager::MoveGroupSessions(const CStdStr& user_name, std::vector<CStdStr> old_groups,
                                     std::vector<CStdStr> new_groups,
                                     const std::vector<CAccountSession>& sessions) {
    // Sorted here as well, because set_difference needs sorted input and this method can be called
    // without UpdateUserGroupList.
    std::sort(old_groups.begin(), old_groups.end());
    std::sort(new_groups.begin(), new_groups.end());
    if (old_groups == new_groups) {
        return;
    }
    std::vector<CStdStr> added;
    std::vector<CStdStr> removed;
    std::set_difference(new_groups.begin(), new_groups.end(), old_groups.begin(), old_groups.end(),
                        std::back_inserter(added));
    std::set_difference(old_groups.begin(), old_groups.end(), new_groups.begin(), new_groups.end(),
                        std::back_inserter(removed));

    std::lock_guard<CAccountMutex> lock(m_mutex);
    for (const CAccountSession& session : sessions) {
        if (session.User != user_name) {
            continue;
        }
        for (const CStdStr& name : added) {
            if (CGroup* group = GetGroup(name)) {
                ++group->SessionCount;
                ++group->SessionsPerIp[session.IP];
            }
        }
        for (const CStdStr& name : removed) {
            CGroup* group = GetGroup(name);
            if (!group) {
                continue;
            }
            // Held at 0, so a session that was never counted for this group cannot push the total
            // below zero.
            group->SessionCount = std::max(0, group->SessionCount - 1);
            const auto count = group->SessionsPerIp.find(session.IP);
            // An address whose last session goes is removed, so that the map does not fill up with
            // zero counts.
            if (count != group->SessionsPerIp.end() && --count->second < 1) {
                group->SessionsPerIp.erase(count);
            }
        }
    }
}

// Rewrites the paths inside the object passed in and stores nothing; the lock matters when that
// object is a cached record.
void CUserManager::NormalizeUserDirPath(CUser& user) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    for (CDirectory& folder : user.Folder) {
        g_NormalizeDir(folder.Path);
    }
}

void CUserManager::NormalizeGroupDirPath(CGroup& group) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    for (CDirectory& folder : group.Folder) {
        g_NormalizeDir(folder.Path);
    }
}

// For an unknown user public_key_auth and method are left as they were, so the caller must set
// them beforehand. An empty path alone does not show that the user is missing, as an account may
// have none.
CStdStr CUserManager::GetSSHPublicKeyPath(const CStdStr& user_name, bool& public_key_auth,
                                          int& method) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUser(user_name, "");
    if (!user) {
        return CStdStr();
    }
    public_key_auth = user->EnableSSHPublicKeyAuth;
    method = user->SSHAuthMethod;
    return user->SSHPublicKeyPath;
}
