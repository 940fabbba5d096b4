/*
 * Decides whether a login is accepted and notes it on the account afterwards. CheckUser settles
 * which record to use, tests it step by step, and hands names without a local account to
 * CheckLdapLogin, which rebuilds the cached account once the directory server has accepted.
 * Methods that hold m_mutex call others that lock it again, so the mutex must allow nested locking
 * by one thread. UpdateUserLogin changes the record in memory, while UpdateUserLoginIP and
 * ResetUserLoginTime mark the record and write a changed copy to the store.
 */
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "accounts/account_file_blocks.h"
#include "accounts/auth_openldap.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/digest_equals.h"
#include "core/md5_sum.h"
#include "core/name_validation.h"
#include "core/sha256.h"

namespace {

// The length of a stored password tells its form: 32 characters are an MD5 digest, 34 are a
// two-character salt followed by such a digest.
constexpr size_t kMd5DigestLength = 32;
constexpr size_t kSaltedMd5Length = 34;
constexpr size_t kSaltLength = 2;

// The size test comes first so that both indexes stay inside the text. For "08:30:00" and position
// 3 the result is 3 * 10 + 0 = 30. On failure value keeps what it held.
bool ParseTwoDigits(const CStdStr& text, size_t position, int& value) {
    if (text.size() < position + 2 || !std::isdigit(static_cast<unsigned char>(text[position])) ||
        !std::isdigit(static_cast<unsigned char>(text[position + 1]))) {
        return false;
    }
    value = (text[position] - '0') * 10 + (text[position + 1] - '0');
    return true;
}

// Reads at fixed offsets, so "08:30:15" gives (8, 30, 15) and "8:30:15" fails. After a false
// result clock may be partly filled and must not be used.
bool ParseClock(const CStdStr& text, std::tuple<int, int, int>& clock) {
    return ParseTwoDigits(text, 0, std::get<0>(clock)) &&
           ParseTwoDigits(text, 3, std::get<1>(clock)) &&
           ParseTwoDigits(text, 6, std::get<2>(clock));
}

// The month indexes the table, so it must already be known to lie in 1 to 12. February has 29 days
// in 2024 and 2000, but 28 in 1900, which divides by 100 and not by 400.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Year, month, day and an optional hour, minute and second, each a decimal field between "-",
// ":" or blanks ("2027-1-5 8:00"), or the same run of digits written without separators
// ("20270105080000"). Parts left out last to the end of the part that is given.
bool ParseExpiry(const CStdStr& text, std::array<int, 6>& fields) {
    std::vector<std::string> parts;
    std::string current;
    for (const char c : text) {
        if (c == '-' || c == ':' || c == ' ') {
            // Empty runs are dropped, so several separators in a row count as one.
            if (!current.empty()) {
                parts.push_back(current);
                current.clear();
            }
        } else if (std::isdigit(static_cast<unsigned char>(c)) && current.size() < 14) {
            // Fourteen digits are the longest unseparated form, 4 + 5 * 2. A fifteenth digit in
            // one run falls through to the refusal below.
            current += c;
        } else {
            return false;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    if (parts.size() == 1) {
        static const size_t kWidths[] = {4, 2, 2, 2, 2, 2};
        const std::string digits = parts.front();
        // Eight digits are a bare date and fourteen reach down to the seconds. The length must be
        // even because the fields after the year are two digits wide.
        if (digits.size() < 8 || digits.size() > 14 || digits.size() % 2 != 0) {
            return false;
        }
        parts.clear();
        size_t position = 0;
        for (const size_t width : kWidths) {
            // Stops when the digits run out, so "202701050800" gives five parts and leaves the
            // second to its default.
            if (position < digits.size()) {
                parts.push_back(digits.substr(position, width));
                position += width;
            }
        }
    }
    // A date needs at least three parts. The upper limit also keeps the loop below inside the six
    // fields.
    if (parts.size() < 3 || parts.size() > 6) {
        return false;
    }
    // The defaults are the last moment of the day: "2027-1-5" ends at 23:59:59 and "2027-1-5 8" at
    // 08:59:59.
    fields = {0, 0, 0, 23, 59, 59};
    for (size_t i = 0; i < parts.size(); ++i) {
        // With four digits at most, and no empty part, std::stoi can neither overflow nor throw.
        if (parts[i].size() > 4) {
            return false;
        }
        fields[i] = std::stoi(parts[i]);
    }
    const auto [year, month, day, hour, minute, second] = fields;
    // The month range has to be tested before DaysInMonth is called, and the short-circuit ensures
    // it. Only digits were accepted, so hour, minute and second cannot be negative.
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) &&
           hour <= 23 && minute <= 59 && second <= 59;
}

// std::tm counts years from 1900 and months from 0, so tm_year 127 with tm_mon 0 prints as
// 2027-01.
CStdStr LocalTimeText(const std::tm& local) {
    CStdStr text;
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

// Uses the same parser as IsExpired, so a text accepted here is not reported as unreadable at
// login. An empty or blank text gives false here, although IsExpired takes it to mean no end.
bool CUserManager::ExpiryReadable(const CStdStr& text) {
    std::array<int, 6> fields{};
    return ParseExpiry(text, fields);
}

bool CUserManager::PasswordMatches(const CStdStr& stored, const CStdStr& password) {
    if (stored.size() == kMd5DigestLength) {
        return g_DigestEquals(MD5Sum(password).GetHash(), stored);
    }
    if (stored.size() == kSaltedMd5Length) {
        // The salt goes in front of the password before hashing and keeps its case, since it is
        // part of the hashed text. Only the digest behind it is lowercased for the comparison.
        const CStdStr salt = stored.Left(kSaltLength);
        CStdStr digest = stored.Mid(kSaltLength);
        digest.MakeLower();
        return g_DigestEquals(MD5Sum(salt + password).GetHash(), digest);
    }
    // Any length other than the two above is compared as a SHA-256 digest.
    return g_DigestEquals(make_sha256(password), stored);
}

// An end counts only while EnableExpire is set. An empty text or a single blank means that the
// account has none.
bool CUserManager::IsExpired(const CUser& user_record, const CStdStr& user_name) {
    if (!user_record.EnableExpire || user_record.ExpireTime.empty() ||
        user_record.ExpireTime == " ") {
        return false;
    }
    std::array<int, 6> expiry{};
    if (!ParseExpiry(user_record.ExpireTime, expiry)) {
        // An account whose end cannot be read is closed rather than left open for ever.
        AddToDomainLog(DOMAIN_LOG_SECURITY,
                       g_AccountMessage("User %s has an unreadable expiry time; it counts as "
                                        "expired.",
                                        user_name));
        return true;
    }
    const std::tm local = LocalNow();
    const std::array<int, 6> now{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour,        local.tm_min,     local.tm_sec};
    // Arrays compare field by field from the year down, so both must keep the same field order. An
    // end of 2027-01-05 23:59:59 still admits that second; at 2027-01-06 00:00:00 the day decides,
    // 5 < 6, and the account is expired.
    return expiry < now;
}

// For an LDAP account, existing is enough: the enabled flag and the expiry are tested for local
// accounts alone.
bool CUserManager::IsAccountUsable(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser user;
    if (!GetUserCopy(user_name, user, false)) {
        return false;
    }
    return user.LDAPUser || (user.EnableAccount && !IsExpired(user, user_name));
}

// The first test that fails decides the result, so the order of the checks is part of what callers
// see. An unusable name, an LDAP refusal and a wrong password all give ERROR_PASS.
int CUserManager::CheckUser(const CStdStr& user_name, const CStdStr& password,
                            const CStdStr& /*address*/, int protocol, bool check_password) {
    if (!AccountNameUsable(user_name)) {
        return ERROR_PASS;
    }
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // A login without live sessions reads the stored record afresh, unless the cached one holds
    // what the store has not taken yet: counters not written, or a write whose store has not
    // answered, or a transfer that books to it pins it. The login then goes on with the cached
    // record and its write is left to the saver, so that no login waits for a write.
    const auto cached = m_mapUser.find(user_name);
    if (cached != m_mapUser.end() && cached->second->SessionCount == 0) {
        const CUser& old = *cached->second;
        // Changed counters hold the record back only if there is a store to take them and the
        // account is a local one.
        const bool unsaved = old.StatisticsChanged && !old.LDAPUser && m_pAccessData;
        // A record marked by another thread must stay, because that thread keeps a pointer to it
        // while its write runs without the lock. After the erase, old refers to nothing.
        if (!unsaved && !Pinned(user_name) && !MarkedByOther(true, user_name)) {
            m_mapUser.erase(cached);
        }
    }

    CUser* user = GetUser(user_name, "");
    // Without the store's answer the name may belong to a local account: LDAP is not asked.
    if (!user && m_bStoreUnreachable) {
        return ERROR_STORE_UNREACHABLE;
    }
    // An LDAP account found in the cache goes this way too, so its password is not compared with
    // the stored one.
    if (!user || user->LDAPUser) {
        return CheckLdapLogin(user_name, password, protocol);
    }
    // ProtocolType is a bit mask: a value of 5 admits protocols 1 and 4 and refuses 2.
    if ((user->ProtocolType & protocol) == 0) {
        return ERROR_PROTOCOL_FORBIDDEN;
    }
    if (!user->EnableAccount) {
        return ERROR_ACCOUNT_DISABLED_TULF;
    }
    if (IsExpired(*user, user_name)) {
        return ERROR_USER_EXPIRED;
    }
    if (!CheckAccessTime(user_name)) {
        return ERROR_ACCESS_TIME;
    }
    // Reached by local accounts only. Either condition accepts the login without comparing
    // passwords, but not before the checks above have passed.
    if (!user->EnablePassword || !check_password) {
        return OK_CHECK_CONNECTION;
    }
    return PasswordMatches(user->Password, password) ? OK_CHECK_CONNECTION : ERROR_PASS;
}

// Takes no lock of its own although it changes m_mapUser, so the caller must hold m_mutex, as
// CheckUser does.
int CUserManager::CheckLdapLogin(const CStdStr& user_name, const CStdStr& password, int protocol) {
    LdapSettings settings;
    if (!ReadLdapSettings(settings) || !settings.Enabled) {
        return ERROR_PASS;
    }
    // A function set in m_ldap takes the place of the built-in query and gets the same arguments.
    const bool accepted = m_ldap.CheckAccount
                              ? m_ldap.CheckAccount(m_strDomain, user_name, password)
                              : g_CheckLDAPAccount(m_strDomain, user_name, password);
    if (!accepted) {
        return ERROR_PASS;
    }
    if (settings.OwnDir) {
        CStdStr directory_name = user_name;
        // Lowercasing affects the directory name alone; the account is still looked up under
        // user_name as given.
        if (settings.DirLowercase) {
            directory_name.MakeLower();
        }
        CreateLdapOwnDirectory(settings.Directory + "/" + directory_name);
    }

    // The account is built afresh from the current options; the live sessions it already
    // has stay counted.
    std::unique_ptr<CUser> previous;
    const auto cached = m_mapUser.find(user_name);
    if (cached != m_mapUser.end()) {
        // The record is moved out before its entry is erased, which keeps its session counts
        // alive. With the entry gone, GetUserCopy cannot simply find the old account.
        previous = std::move(cached->second);
        m_mapUser.erase(cached);
    }
    CUser copy;
    const bool made = GetUserCopy(user_name, copy, false);
    if (previous) {
        const auto rebuilt = m_mapUser.find(user_name);
        if (rebuilt != m_mapUser.end()) {
            CUser& fresh = *rebuilt->second;
            // Only the session counts and the transfer lists are carried over; everything else
            // comes from the fresh build.
            fresh.SessionCount = previous->SessionCount;
            fresh.SessionsPerIp.swap(previous->SessionsPerIp);
            fresh.UploadTransfers.swap(previous->UploadTransfers);
            fresh.DownloadTransfers.swap(previous->DownloadTransfers);
        } else {
            // Its live sessions still count against this record.
            m_mapUser.emplace(user_name, std::move(previous));
        }
    }
    // Without an account there are no rights or limits to hold the session to.
    if (!made) {
        AddToDomainLog(DOMAIN_LOG_SECURITY,
                       g_AccountMessage("LDAP login of %s refused: its account could not be "
                                        "built.",
                                        user_name));
        return ERROR_PASS;
    }
    // Tested on the rebuilt account, so a changed protocol right applies to this very login.
    if ((copy.ProtocolType & protocol) == 0) {
        return ERROR_PROTOCOL_FORBIDDEN;
    }
    return OK_CHECK_CONNECTION;
}

void CUserManager::CreateLdapOwnDirectory(const CStdStr& path) {
    namespace fs = boost::filesystem;
    try {
        boost::system::error_code error;
        // Only the last path component is created, so the parent must exist. A directory that is
        // already there keeps its mode.
        if (fs::is_directory(path.c_str(), error) || !fs::create_directory(path.c_str(), error)) {
            return;
        }
        CStdStr permission = m_Global_Options[GlobalOption::DefaultFolderPerm].Default;
        if (CGlobalOptionManager::exists()) {
            permission =
                CGlobalOptionManager::instance()->GetOptionStr(GlobalOption::DefaultFolderPerm);
        }
        char* end = nullptr;
        const long mode = std::strtol(permission.c_str(), &end, 8);
        // The text is read as octal and must be used up entirely: "755" becomes 0755, while "75x"
        // is ignored. The empty test matters because strtol would turn an empty text into mode 0.
        if (!permission.empty() && end && *end == '\0' && mode >= 0 && mode <= 07777) {
            ::chmod(path.c_str(), static_cast<mode_t>(mode));
        }
    } catch (const std::exception&) {
        // The login goes on without its own directory.
    }
}

// No account, no active schedule or no entry for today all mean allowed. Where today has several
// windows, one that matches is enough: with 08:00 to 12:00 and 14:00 to 18:00, 15:00 passes on the
// second.
bool CUserManager::CheckAccessTime(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableSchedule || user->Access_Schedule.empty()) {
        return true;
    }
    const std::tm local = LocalNow();
    const std::tuple<int, int, int> now{local.tm_hour, local.tm_min, local.tm_sec};
    bool allowed = true;
    for (const CSchedule& entry : user->Access_Schedule) {
        if (entry.Weekday != local.tm_wday) {
            continue;
        }
        allowed = true;
        std::tuple<int, int, int> from;
        std::tuple<int, int, int> to;
        if (!ParseClock(entry.TimeFrom, from) || !ParseClock(entry.TimeTo, to)) {
            continue;
        }
        // Both ends belong to the window: one ending at 17:30:00 admits that second and refuses
        // 17:30:01. A window cannot cross midnight, since no time lies after 22:00 and before
        // 06:00 of the same day; that takes an entry on each weekday.
        allowed = !(now < from || now > to);
        if (allowed) {
            return true;
        }
    }
    return allowed;
}

// An empty address leaves LastLoginIp alone, but the login time is set all the same.
void CUserManager::UpdateUserLogin(const CStdStr& user_name, const CStdStr& address) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    if (!address.empty()) {
        // While the first change is due, logins leave LastLoginIp empty so that the mark survives
        // them. ChangeUserPass ends this state when it stores the login address it was given.
        bool first_logon_change = false;
        {
            OptionsPtr options = Options();
            first_logon_change =
                options.valid() &&
                options->GetOptionVal(DomainOption::Change_Password_Firstlogon) == 1 &&
                user->CanChangePassword;
        }
        // An empty LastLoginIp marks an account whose first password change is still due.
        if (!first_logon_change || !user->LastLoginIp.empty()) {
            user->LastLoginIp = address;
        }
    }
    user->LastLoginTime = LocalTimeText(LocalNow());
}

// False does not prove that nothing was stored: an unknown outcome is reported the same way as a
// refusal.
bool CUserManager::UpdateUserLoginIP(const CStdStr& user_name, const CStdStr& address) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    // The mark comes before GetUser, because waiting for it can let other threads change the cache
    // and a pointer fetched earlier could be stale.
    if (!marks.User(user_name)) {
        NoteRecordBusy();
        return false;
    }
    CUser* user = GetUser(user_name, "");
    if (!user) {
        return false;
    }
    CUser changed = *user;
    changed.LastLoginIp = address;
    return WriteUserFirst(user_name, *user, changed, true) == WriteOutcome::Stored;
}

// Sets the login time to the present moment rather than clearing it, with the same mark, copy and
// write as UpdateUserLoginIP.
bool CUserManager::ResetUserLoginTime(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        NoteRecordBusy();
        return false;
    }
    CUser* user = GetUser(user_name, "");
    if (!user) {
        return false;
    }
    CUser changed = *user;
    changed.LastLoginTime = LocalTimeText(LocalNow());
    return WriteUserFirst(user_name, *user, changed, true) == WriteOutcome::Stored;
}
