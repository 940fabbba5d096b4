/*
 * Turns modification times into the texts used by listings and applies the rules for dot names,
 * file masks and the domain log. A ListingClock carries the present time and the time options, so
 * a listing asks for them once; ListingTime combines it with a stat result, and the Append methods
 * and FileFullDateStandard print what it yields. The methods that take a path make their own clock
 * and stat for a single answer. A null status is not an error anywhere here: it stands for the
 * present time.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

namespace {

// Indexed by tm_mon, which counts from 0, so March is entry 2.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool LocalNow(struct tm& out) {
    const std::time_t now = std::time(nullptr);
    return ::localtime_r(&now, &out) != nullptr;
}

// Follows links. Callers turn a false result into a null status, so info is not read after a
// failed call.
bool StatOrNull(const CStdStr& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

}  // namespace

// A caller that passes false for utc_allowed gets local time whatever the option says.
CUserFileManager::ListingClock CUserFileManager::MakeListingClock(bool utc_allowed) {
    ListingClock clock;
    LocalNow(clock.now);
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    // Remembered because ListingTime gives the present time, not the file's, when the domain has
    // no options.
    clock.options = options.valid();
    // The validity test must come first, as it guards the call through options.
    clock.utc =
        clock.options && utc_allowed && options->GetOptionVal(DomainOption::LIST_TIME_GMT) == 1;
    return clock;
}

bool CUserFileManager::ListingTime(const struct stat* status, const ListingClock& clock,
                                   struct tm& out) {
    // A missing status, a time before 1970 and missing options all fall back to the local present.
    if (!status || status->st_mtime < 0 || !clock.options) {
        return LocalNow(out);
    }
    const std::time_t modified = status->st_mtime;
    // Both conversions return null when the year does not fit struct tm, which callers see as
    // false.
    return (clock.utc ? ::gmtime_r(&modified, &out) : ::localtime_r(&modified, &out)) != nullptr;
}

// On false nothing has been appended to out.
bool CUserFileManager::AppendFileDate(const struct stat* status, const ListingClock& clock,
                                      CStdStr& out) {
    struct tm when {};
    // The month is checked because it indexes kMonths below.
    if (!ListingTime(status, clock, when) || when.tm_mon < 0 || when.tm_mon > 11) {
        return false;
    }
    char date[64];
    int length = 0;
    // Both layouts are 14 characters wide, so names stay aligned: " Mar 05 14:30 " for this year
    // and " Mar 05  2019 " for another, with a second blank before the year.
    if (when.tm_year == clock.now.tm_year) {
        length = std::snprintf(date, sizeof date, " %s %02d %02d:%02d ", kMonths[when.tm_mon],
                               when.tm_mday, when.tm_hour, when.tm_min);
    } else {
        length = std::snprintf(date, sizeof date, " %s %02d  %04d ", kMonths[when.tm_mon],
                               when.tm_mday, when.tm_year + 1900);
    }
    // snprintf returns the length it wanted, or a negative number on failure; the clamp turns
    // these into at most 63 characters or none.
    out.append(date, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof date) - 1)));
    return true;
}

CStdStr CUserFileManager::FileDate(const struct stat* status, const ListingClock& clock) {
    CStdStr date;
    AppendFileDate(status, clock, date);
    return date;
}

// Appends a fact such as "modify=20190305143000;" with its closing semicolon, or leaves out
// untouched and returns false. tm_year counts from 1900 and tm_mon from 0, hence the two
// corrections.
bool CUserFileManager::AppendFileFullDate(const struct stat* status, const ListingClock& clock,
                                          CStdStr& out) {
    struct tm when {};
    if (!ListingTime(status, clock, when)) {
        return false;
    }
    char date[64];
    const int length =
        std::snprintf(date, sizeof date, "modify=%04d%02d%02d%02d%02d%02d;", when.tm_year + 1900,
                      when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    out.append(date, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof date) - 1)));
    return true;
}

CStdStr CUserFileManager::FileFullDate(const struct stat* status, const ListingClock& clock) {
    CStdStr date;
    AppendFileFullDate(status, clock, date);
    return date;
}

// Gives an empty string when the time cannot be converted.
CStdStr CUserFileManager::FileFullDateStandard(const struct stat* status,
                                               const ListingClock& clock) {
    struct tm when {};
    if (!ListingTime(status, clock, when)) {
        return CStdStr();
    }
    CStdStr date;
    date.Format("%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                when.tm_hour, when.tm_min, when.tm_sec);
    return date;
}

// A path that cannot be read by stat yields the present time instead of an empty text.
CStdStr CUserFileManager::GetFileDate(const CStdStr& path) {
    struct stat info {};
    return FileDate(StatOrNull(path, info) ? &info : nullptr, MakeListingClock(true));
}

CStdStr CUserFileManager::GetFileFullDate(const CStdStr& path) {
    struct stat info {};
    return FileFullDate(StatOrNull(path, info) ? &info : nullptr, MakeListingClock(true));
}

CStdStr CUserFileManager::GetFileFullDateStandard(const CStdStr& path) {
    struct stat info {};
    // Passing false keeps this layout in local time even when the domain lists in UTC.
    return FileFullDateStandard(StatOrNull(path, info) ? &info : nullptr, MakeListingClock(false));
}

// Only the last component counts: "/a/.git/" is trimmed to "/a/.git" and its name ".git" is
// hidden, while "/.a/b" is not. The root trims to an empty name and is not hidden.
bool CUserFileManager::IsHiddenFile(const CStdStr& path) {
    CStdStr trimmed = path;
    trimmed.TrimRight('/');
    const int slash = trimmed.ReverseFind('/');
    const CStdStr name = slash < 0 ? trimmed : trimmed.Mid(slash + 1, trimmed.GetLength());
    return !name.empty() && name[0] == '.';
}

bool CUserFileManager::WithholdsEntry(const CStdStr& user, const CStdStr& current,
                                      const CStdStr& path) {
    // Tested first, so ordinary names cost neither an account copy nor a path mapping.
    if (!IsHiddenFile(path)) {
        return false;
    }
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        // An account that cannot be copied has its dot entries withheld.
        return true;
    }
    if (ShowsHiddenEntries(account.User, account.Groups)) {
        return false;
    }
    // The listing that would leave the entry out is that of the folder holding it.
    CStdStr trimmed = path;
    trimmed.TrimRight('/');
    const int slash = trimmed.ReverseFind('/');
    CDirectory folder;
    // "/a/.git" asks about "/a/"; a bare ".git" asks with an empty path, relative to current.
    if (ConvertPathToLocal(current, slash < 0 ? CStdStr() : trimmed.Left(slash + 1), user,
                           folder) != OK_RETURN) {
        return false;
    }
    return !folder.Directory_List;
}

bool CUserFileManager::CheckuserFileMask(const CStdStr& user, const CStdStr& file_name) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    // Without a user manager for the domain no mask applies and the name passes.
    if (!users.valid()) {
        return true;
    }
    return users->CheckFileMask(user, file_name);
}

void CUserFileManager::AddToDomainLog(const CStdStr& message, int category) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    // A message for a domain without a log is dropped silently.
    if (log.valid()) {
        log->AddLog(category, message);
    }
}
