/*
 * Books uploads against an account's quota and works out which limits and file masks apply to it.
 * The quota methods change the cached CUser under m_mutex and set StatisticsChanged, which is what
 * makes SaveChangedUsers write the record later. Timeouts and session limits share one lookup that
 * goes from user to groups to domain. File masks are gathered in that same order, with the
 * server's masks last, and the first match decides.
 */
#include <algorithm>
#include <limits>
#include <vector>

#include "accounts/user_manager.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"

namespace {

// "*" any run and "?" one character; the other characters that mean something in an
// expression are taken literally, except "\" and "|", which keep their meaning.
CStdStr MaskToExpression(const CStdStr& mask) {
    // The order matters: "." has to be escaped before "*" and "?" bring in dots of their own.
    // "*.tx?" becomes ".*\.tx.".
    static const char* const kReplacements[][2] = {
        {".", "\\."}, {"*", ".*"},  {"?", "."},   {"+", "\\+"}, {"$", "\\$"}, {"^", "\\^"},
        {"[", "\\["}, {"]", "\\]"}, {"(", "\\("}, {")", "\\)"}, {"{", "\\{"}, {"}", "\\}"},
    };
    CStdStr expression = mask;
    for (const auto& replacement : kReplacements) {
        expression.Replace(replacement[0], replacement[1]);
    }
    expression.MakeLower();
    return expression;
}

}  // namespace

// Tests and books under one lock, so two uploads cannot both claim the same room. Reaching the
// maximum counts as full: with 900 of 1000 used, 99 bytes pass and 100 are refused. With apply
// false nothing is booked.
bool CUserManager::CheckAddUserQuota(const CStdStr& user_name, int64_t bytes, bool apply) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableQuota) {
        return true;
    }
    int64_t total = 0;
    // A sum past the 64-bit range cannot fit either. A refusal books nothing: filling the
    // quota here would lock the account out of uploads that do fit.
    if (__builtin_add_overflow(user->CurrentQuota, bytes, &total) || total >= user->MaxQuota) {
        return false;
    }
    if (apply) {
        user->CurrentQuota = total;
        user->StatisticsChanged = true;
    }
    return true;
}

// Unlike CheckAddUserQuota, this books the bytes even when they go past the maximum, and the
// result tells whether room is left: 900 plus 200 of 1000 is kept as 1100 and returns false. Zero
// or negative bytes just ask.
bool CUserManager::ChargeUserQuota(const CStdStr& user_name, int64_t bytes) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableQuota) {
        return true;
    }
    if (bytes > 0) {
        // On overflow the builtin has already stored the wrapped sum, so the largest value
        // replaces it and the quota stays full.
        if (__builtin_add_overflow(user->CurrentQuota, bytes, &user->CurrentQuota)) {
            user->CurrentQuota = std::numeric_limits<int64_t>::max();
        }
        user->StatisticsChanged = true;
    }
    return user->CurrentQuota < user->MaxQuota;
}

void CUserManager::DecUserQuota(const CStdStr& user_name, int64_t bytes) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableQuota) {
        return;
    }
    // Giving back more than is booked stops at 0, so 50 less 80 leaves 0 and no negative count
    // that would grant extra room.
    user->CurrentQuota = user->CurrentQuota >= bytes ? user->CurrentQuota - bytes : 0;
    user->StatisticsChanged = true;
}

// Positive bytes add to the held amount and negative bytes release it; a release goes through even
// if the quota has been switched off since. StoreUserRecord subtracts the held amount from what it
// writes: 500 used with 200 held is stored as 300.
void CUserManager::HoldUnplacedQuota(const CStdStr& user_name, int64_t bytes) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    // Without a quota nothing was booked to hold.
    if (!user || bytes == 0 || (bytes > 0 && !user->EnableQuota)) {
        return;
    }
    user->UnplacedQuota = std::max<int64_t>(0, user->UnplacedQuota + bytes);
    // What is stored changes with it.
    user->StatisticsChanged = true;
}

// On false both outputs are left untouched, so the caller has to check the result before reading
// them.
bool CUserManager::GetUserQuota(const CStdStr& user_name, int64_t& current, int64_t& maximum) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableQuota) {
        return false;
    }
    current = user->CurrentQuota;
    maximum = user->MaxQuota;
    return true;
}

// Zero or less means not set at each level. With 0 for the user, 0 and 15 in the groups and 30 for
// the domain the result is 15; the first group with a value wins, not the strictest. An unknown
// user gets 0 without falling back to the domain.
int CUserManager::FirstPositiveSetting(const CStdStr& user_name, int CUser::*user_value,
                                       int CGroup::*group_value, int domain_option) {
    int domain_value = 0;
    {
        OptionsPtr options = Options();
        if (options.valid()) {
            domain_value = options->GetOptionVal(domain_option);
        }
    }
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    if (!user) {
        return 0;
    }
    if (user->*user_value > 0) {
        return user->*user_value;
    }
    for (const CGroup* group : CachedGroups(*user)) {
        if (group->*group_value > 0) {
            return group->*group_value;
        }
    }
    return domain_value > 0 ? domain_value : 0;
}

int CUserManager::GetConnectTimeOut(const CStdStr& user_name) {
    return FirstPositiveSetting(user_name, &CUser::SessionNoCommandTimeOut,
                                &CGroup::Connection_Timeout, DomainOption::Command_Timeout_Min);
}

int CUserManager::GetSessionLimit(const CStdStr& user_name) {
    return FirstPositiveSetting(user_name, &CUser::MaxConnection, &CGroup::Max_Session_For_User,
                                DomainOption::Max_Number_Sessions_Per_User_Account);
}

int CUserManager::GetTransferTimeOut(const CStdStr& user_name) {
    return FirstPositiveSetting(user_name, &CUser::SessionNoTransferTimeOut,
                                &CGroup::NoDataTransfer_Timeout,
                                DomainOption::Transfer_Timeout_Minutes);
}

// Returns true when the file is to be refused. Both the name and the masks are lowercased, so case
// does not count.
bool CUserManager::CheckFileMask(const CStdStr& user_name, const CStdStr& file_name) {
    CStdStr name = file_name;
    name.MakeLower();
    std::lock_guard<CAccountMutex> lock(m_mutex);

    std::vector<CFileMask> masks;
    // Without a user record the domain and server masks still apply.
    if (const CUser* user = GetUserExist(user_name)) {
        masks = user->File_Mask;
        for (const CGroup* group : CachedGroups(*user)) {
            masks.insert(masks.end(), group->File_Mask.begin(), group->File_Mask.end());
        }
    }
    {
        OptionsPtr options = Options();
        if (options.valid()) {
            std::vector<CFileMask> domain_masks;
            options->GetFileMaskList(domain_masks);
            masks.insert(masks.end(), domain_masks.begin(), domain_masks.end());
        }
    }
    if (CGlobalOptionManager::exists()) {
        // The callback returns the list by value, so the matching below works on a copy.
        const std::vector<CFileMask> server_masks = CGlobalOptionManager::instance()->WithRecords(
            [](const CGlobalRecords& records) { return records.FileMasks; });
        masks.insert(masks.end(), server_masks.begin(), server_masks.end());
    }

    bool allow_masks = false;
    for (const CFileMask& mask : masks) {
        if (!mask.Refuse) {
            allow_masks = true;
        }
        if (g_CheckRegex(name, MaskToExpression(mask.Mask))) {
            return mask.Refuse;
        }
    }
    // Reached when no mask matched. Once one mask allows something, whatever is not listed is
    // refused: with "*.txt" allowed, "a.exe" gives true. With refusing masks alone, or none, the
    // file passes.
    return allow_masks;
}
