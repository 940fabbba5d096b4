/*
 * Counts transferred bytes against two kinds of volume limit, the account's own and the domain's
 * periods, and refuses transfers once a limit is reached. The Check, Charge and Return methods end
 * in two shared workers, which change the cached account and the domain's option record under
 * m_mutex. Passed periods start again both in a check and from an hourly timer that re-arms
 * itself. StoreDomainCounters writes the domain's counts to the option file; while that fails,
 * DomainTransferHeld gives the text for refusing new transfers.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <vector>

#include <boost/asio/bind_executor.hpp>

#include "accounts/limit_period.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/transfer_limit.h"

namespace {

// The fields of one period of the domain's volume-limit record.
struct DomainLimitPeriod {
    int Period;
    const char* Unit;
    // Pointers to members, so one loop serves all periods and both directions; a caller picks the
    // upload or the download column with its own flag.
    bool CTransferLimit::*UploadEnabled;
    int64_t CTransferLimit::*UploadCurrent;
    int64_t CTransferLimit::*UploadMax;
    bool CTransferLimit::*DownloadEnabled;
    int64_t CTransferLimit::*DownloadCurrent;
    int64_t CTransferLimit::*DownloadMax;
};

// In the order the checks go through them.
const DomainLimitPeriod kDomainPeriods[] = {
    {LIMIT_RESET_NEVER, "MB", &CTransferLimit::Enable_Upload_Limit_Never,
     &CTransferLimit::Current_Upload_Size_Never, &CTransferLimit::Max_Upload_Size_Never,
     &CTransferLimit::Enable_Download_Limit_Never, &CTransferLimit::Current_Download_Size_Never,
     &CTransferLimit::Max_Download_Size_Never},
    {LIMIT_RESET_HOURLY, "MB per hour", &CTransferLimit::Enable_Upload_Limit_Hourly,
     &CTransferLimit::Current_Upload_Size_Hourly, &CTransferLimit::Max_Upload_Size_Hourly,
     &CTransferLimit::Enable_Download_Limit_Hourly, &CTransferLimit::Current_Download_Size_Hourly,
     &CTransferLimit::Max_Download_Size_Hourly},
    {LIMIT_RESET_DAILY, "MB per day", &CTransferLimit::Enable_Upload_Limit_Daily,
     &CTransferLimit::Current_Upload_Size_Daily, &CTransferLimit::Max_Upload_Size_Daily,
     &CTransferLimit::Enable_Download_Limit_Daily, &CTransferLimit::Current_Download_Size_Daily,
     &CTransferLimit::Max_Download_Size_Daily},
    {LIMIT_RESET_WEEKLY, "MB per week", &CTransferLimit::Enable_Upload_Limit_Weekly,
     &CTransferLimit::Current_Upload_Size_Weekly, &CTransferLimit::Max_Upload_Size_Weekly,
     &CTransferLimit::Enable_Download_Limit_Weekly, &CTransferLimit::Current_Download_Size_Weekly,
     &CTransferLimit::Max_Download_Size_Weekly},
    {LIMIT_RESET_MONTHLY, "MB per month", &CTransferLimit::Enable_Upload_Limit_Monthly,
     &CTransferLimit::Current_Upload_Size_Monthly, &CTransferLimit::Max_Upload_Size_Monthly,
     &CTransferLimit::Enable_Download_Limit_Monthly, &CTransferLimit::Current_Download_Size_Monthly,
     &CTransferLimit::Max_Download_Size_Monthly},
};

// Gives the unit text for an account's limit, worded as in kDomainPeriods. A type without a
// period, known or not, gets the plain unit, in line with ResetPassedUserPeriod, which does not
// reset such counters.
const char* UserLimitUnit(int period) {
    switch (period) {
        case LIMIT_RESET_HOURLY:
            return "MB per hour";
        case LIMIT_RESET_DAILY:
            return "MB per day";
        case LIMIT_RESET_WEEKLY:
            return "MB per week";
        case LIMIT_RESET_MONTHLY:
            return "MB per month";
        default:
            return "MB";
    }
}

// Counters stop at the largest value instead of wrapping.
int64_t AddBytes(int64_t counter, int64_t bytes) {
    if (bytes <= 0) {
        return counter;
    }
    int64_t sum = 0;
    // The builtin reports the overflow instead of wrapping: a counter 10 below the largest value
    // plus 100 gives the largest value, which still reads as full against any limit.
    return __builtin_add_overflow(counter, bytes, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// Used for the texts only; limits and counters are in bytes. The division drops the rest, so a
// limit of 1572864 bytes is shown as 1MB.
constexpr int64_t kBytesPerMegabyte = 1048576;

// Starts the account's counters again when the period they count has passed since their last
// reset.
void ResetPassedUserPeriod(CUser& user, int64_t now) {
    if (!user.EnableUploadLimit && !user.EnableDownloadLimit) {
        return;
    }
    const int period = user.LimitResetType;
    // Limits without one of the four periods are never started again here. Keys are compared by
    // order and not just for difference, so a clock set back does not clear the counters.
    if (period < LIMIT_RESET_HOURLY || period > LIMIT_RESET_MONTHLY ||
        g_LimitPeriodKey(period, user.LimitResetTime) >= g_LimitPeriodKey(period, now)) {
        return;
    }
    user.CurLimitUploadSize = 0;
    user.CurLimitDownloadLimit = 0;
    user.LimitResetTime = now;
    // Written with the next save like any other count.
    user.StatisticsChanged = true;
}

// Starts the domain record's counters of the periods that have passed since its last reset
// again; the total (Never) is never reset. True when any period passed.
bool ResetPassedDomainPeriods(CTransferLimit& limit, int64_t now) {
    if (!limit.Transfer_Limit_Enable || !limit.Transfer_Limit_Reset) {
        return false;
    }
    // One reset time serves all periods, so each is compared with the value read here and the time
    // is moved only after the loop. Otherwise a passed hour would hide that the day had passed as
    // well.
    const int64_t last = limit.Transfer_Limit_Reset_Time;
    bool passed_any = false;
    for (const DomainLimitPeriod& period : kDomainPeriods) {
        if (period.Period == LIMIT_RESET_NEVER ||
            g_LimitPeriodKey(period.Period, last) >= g_LimitPeriodKey(period.Period, now)) {
            continue;
        }
        passed_any = true;
        if (limit.*period.UploadEnabled) {
            limit.*period.UploadCurrent = 0;
        }
        if (limit.*period.DownloadEnabled) {
            limit.*period.DownloadCurrent = 0;
        }
    }
    if (passed_any) {
        limit.Transfer_Limit_Reset_Time = now;
    }
    return passed_any;
}

// Lets change alter the domain's volume record and writes the record back when change says it
// did.
template <typename Change>
void ChangeDomainRecord(CMultiBase<COptionManager>::PTR options, Change change) {
    if (!options.valid()) {
        return;
    }
    // The record is read, changed and written back as a whole, so callers hold m_mutex around it;
    // otherwise two changes could start from the same copy and one would be lost.
    CTransferLimit limit;
    options->GetTransferLimit(limit, false);
    if (change(limit)) {
        options->UpdateTransferCounters(limit);
    }
}

}  // namespace

// Asks whether a transfer may go on, and with apply also counts its bytes. The test comes before
// the count: with 90 of 100 used, a check of 20 passes and leaves 110, and the next one is
// refused.
bool CUserManager::CheckUploadLimit(const CStdStr& user_name, int64_t bytes, bool apply) {
    return CheckTransferLimit(true, user_name, bytes, apply);
}

bool CUserManager::CheckDownloadLimit(const CStdStr& user_name, int64_t bytes, bool apply) {
    return CheckTransferLimit(false, user_name, bytes, apply);
}

// Counts bytes that have already moved, so they are added even when the limit is reached. With 90
// of 100 used, charging 20 gives 110 and false, which tells the caller to stop.
bool CUserManager::ChargeUploadVolume(const CStdStr& user_name, int64_t bytes) {
    return CheckTransferLimit(true, user_name, bytes, true, true);
}

bool CUserManager::ChargeDownloadVolume(const CStdStr& user_name, int64_t bytes) {
    return CheckTransferLimit(false, user_name, bytes, true, true);
}

// Resets passed periods, tests and counts the domain's periods, then counts for the account. The
// account's counter is raised last, so a refusal by the domain leaves it as it was. An account
// that is not in the cache is held to the domain's limit alone, and a maximum of 0 on an enabled
// account limit refuses even the first check.
bool CUserManager::CheckTransferLimit(bool upload, const CStdStr& user_name, int64_t bytes,
                                      bool apply, bool charge) {
    bool CUser::*enabled = upload ? &CUser::EnableUploadLimit : &CUser::EnableDownloadLimit;
    int64_t CUser::*current = upload ? &CUser::CurLimitUploadSize : &CUser::CurLimitDownloadLimit;
    int64_t CUser::*maximum = upload ? &CUser::MaxLimitUploadSize : &CUser::MaxLimitDownloadLimit;
    const bool count = (apply || charge) && bytes > 0;

    const int64_t now = Now();
    // The account and the domain record change together under the lock, so concurrent checks
    // never lose an addition, and a refused check counts its bytes nowhere.
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    // A period that ended while the account was away, or before the hourly reset came round,
    // no longer counts: the check itself starts the new one.
    if (user) {
        ResetPassedUserPeriod(*user, now);
    }
    const bool user_limited = user && user->*enabled;
    // A counter keeps what moved past its maximum: it is what the user was served.
    bool user_full = false;
    if (user_limited) {
        user->StatisticsChanged = true;
        user_full = user->*current >= user->*maximum;
        if (user_full && !charge) {
            m_bDomainLimitRefused = false;
            return false;
        }
    }

    bool domain_full = false;
    try {
        OptionsPtr options = Options();
        if (options.valid()) {
            CTransferLimit limit;
            options->GetTransferLimit(limit, false);
            // Written at once, because a refusal below returns without reaching the later write
            // and the reset would be lost.
            if (ResetPassedDomainPeriods(limit, now)) {
                options->UpdateTransferCounters(limit);
            }
            bool counted = false;
            if (limit.Transfer_Limit_Enable) {
                for (const DomainLimitPeriod& period : kDomainPeriods) {
                    if (!(limit.*(upload ? period.UploadEnabled : period.DownloadEnabled))) {
                        continue;
                    }
                    int64_t& used = limit.*(upload ? period.UploadCurrent : period.DownloadCurrent);
                    const int64_t most = limit.*(upload ? period.UploadMax : period.DownloadMax);
                    // Returning here drops the local record and with it what earlier periods have
                    // just been given. If the hourly count has taken 20 bytes and the daily one is
                    // full, neither change is written.
                    if (used >= most && !charge) {
                        m_bDomainLimitRefused = true;
                        m_strLimitUnit = period.Unit;
                        m_llLimitMax = most;
                        return false;
                    }
                    // A check of no bytes (before a transfer's first, between its stretches)
                    // counts nothing, and leaves the record unchanged and unwritten.
                    if (count) {
                        used = AddBytes(used, bytes);
                        counted = true;
                    }
                    if (charge && used >= most && !domain_full) {
                        domain_full = true;
                        m_strLimitUnit = period.Unit;
                        m_llLimitMax = most;
                    }
                }
            }
            if (counted) {
                options->UpdateTransferCounters(limit);
            }
        }
    } catch (const std::exception&) {
        // The domain record could not be read: only the account's limit applies.
    }

    if (user_limited && count) {
        user->*current = AddBytes(user->*current, bytes);
        user_full = user->*current >= user->*maximum;
    }
    if (!charge) {
        return true;
    }
    // Which limit the refusal of the next stretch names.
    if (user_full) {
        m_bDomainLimitRefused = false;
    } else if (domain_full) {
        m_bDomainLimitRefused = true;
    }
    return !user_full && !domain_full;
}

void CUserManager::ReturnUploadVolume(const CStdStr& user_name, int64_t bytes) {
    ReturnTransferVolume(true, user_name, bytes);
}

void CUserManager::ReturnDownloadVolume(const CStdStr& user_name, int64_t bytes) {
    ReturnTransferVolume(false, user_name, bytes);
}

// Takes bytes off the direction's enabled counters, the account's and the domain periods' alike,
// since a count adds them to all of these too. Amounts of zero or less are ignored, so a negative
// one cannot raise a counter.
void CUserManager::ReturnTransferVolume(bool upload, const CStdStr& user_name, int64_t bytes) {
    if (bytes <= 0) {
        return;
    }
    bool CUser::*enabled = upload ? &CUser::EnableUploadLimit : &CUser::EnableDownloadLimit;
    int64_t CUser::*current = upload ? &CUser::CurLimitUploadSize : &CUser::CurLimitDownloadLimit;
    // A count stops at 0: giving back 500 from 300 leaves 0, as can happen when a period was reset
    // between the count and the return.
    const auto less = [bytes](int64_t count) { return count > bytes ? count - bytes : 0; };
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (CUser* user = GetUserExist(user_name); user && user->*enabled) {
        user->*current = less(user->*current);
        user->StatisticsChanged = true;
    }
    try {
        ChangeDomainRecord(Options(), [&](CTransferLimit& limit) {
            bool returned = false;
            for (const DomainLimitPeriod& period : kDomainPeriods) {
                if (limit.Transfer_Limit_Enable &&
                    limit.*(upload ? period.UploadEnabled : period.DownloadEnabled)) {
                    int64_t& used = limit.*(upload ? period.UploadCurrent : period.DownloadCurrent);
                    used = less(used);
                    returned = true;
                }
            }
            return returned;
        });
    } catch (const std::exception&) {
        // The domain record could not be read: only the account's count is given back.
    }
}

// Tells whether a download limit is switched on, not whether it is used up.
bool CUserManager::DownloadVolumeLimited(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    if (user && user->EnableDownloadLimit) {
        return true;
    }
    try {
        OptionsPtr options = Options();
        if (!options.valid()) {
            return false;
        }
        CTransferLimit limit;
        options->GetTransferLimit(limit, false);
        return limit.Transfer_Limit_Enable &&
               std::any_of(std::begin(kDomainPeriods), std::end(kDomainPeriods),
                           [&limit](const DomainLimitPeriod& period) {
                               return limit.*period.DownloadEnabled;
                           });
    } catch (const std::exception&) {
        return false;
    }
}

// Builds the text for the latest refusal, so it has to be called after a check or charge that
// returned false. Direction 0 is upload and other values are download. A daily upload limit of
// 104857600 bytes reads "maximum 100MB per day for upload". The text stays empty when the
// account's limit is to be named but the account is not cached.
void CUserManager::GetLimitErrInfo(const CStdStr& user_name, int direction, CStdStr& text) {
    const char* what = direction == 0 ? " for upload" : " for download";
    std::lock_guard<CAccountMutex> lock(m_mutex);
    text.clear();
    if (m_bDomainLimitRefused) {
        text.Format("426-Sorry, The server limit domain maximum %lld%s%s",
                    static_cast<long long>(m_llLimitMax / kBytesPerMegabyte), m_strLimitUnit, what);
        return;
    }
    if (const CUser* user = GetUserExist(user_name)) {
        const int64_t maximum =
            direction == 0 ? user->MaxLimitUploadSize : user->MaxLimitDownloadLimit;
        text.Format("426-Sorry, The server limit user maximum %lld%s%s",
                    static_cast<long long>(maximum / kBytesPerMegabyte),
                    UserLimitUnit(user->LimitResetType), what);
    }
}

// Starts passed periods again for the cached accounts and the domain. Accounts outside the cache
// need nothing here, as CheckTransferLimit does the same for an account when it is next used.
void CUserManager::ResetTransferLimit() {
    const int64_t now = Now();
    // Under the lock the checks take, so a check's addition is never lost to a reset's copy.
    std::lock_guard<CAccountMutex> lock(m_mutex);
    for (auto& [name, user] : m_mapUser) {
        ResetPassedUserPeriod(*user, now);
    }
    try {
        ChangeDomainRecord(Options(), [now](CTransferLimit& limit) {
            return ResetPassedDomainPeriods(limit, now);
        });
    } catch (const std::exception&) {
        // The next reset tries again.
    }
}

// Writes the domain's counts to the option file. True also when there is nothing to write; on
// false the counts stay in memory.
bool CUserManager::StoreDomainCounters() {
    bool stored = true;
    bool newly_held = false;
    {
        // The write goes through the store, whose reserve lends it room on a full disk, with the
        // account lock let go; the option manager is taken after that and let go before the lock
        // is taken again.
        std::shared_ptr<CStoreLanes> lanes;
        {
            std::lock_guard<CAccountMutex> lock(m_mutex);
            lanes = m_pAccessData;
        }
        CAccountMutex::Released released(m_mutex);
        OptionsPtr options = Options();
        // Nothing to write costs no look at the disk: every session's end asks.
        if (!options.valid() || !options->TransferCountersUnsaved()) {
            return true;
        }
        // Read before the write, so that only the first failure of a run is logged, though
        // HurrySaver is called after each one.
        const bool held = options->TransferCountersUnstored();
        const auto write = [&options] { return options->StoreTransferCounters(); };
        stored = lanes ? CStoreLanes::WriteWithReserve(lanes, options->GetSettingsPath(), write)
                       : write();
        newly_held = !stored && !held;
    }
    if (newly_held) {
        CStdStr line;
        line.Format(
            "The option file of domain %s did not take the transfer volume counted against the "
            "domain's volume limit; it is kept in memory and written again every %lld seconds, "
            "and until then the domain's transfers that a count not stored could take past that "
            "limit are refused.",
            m_strDomain.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(m_timing.RetryPeriod).count()));
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR, line);
    }
    if (!stored) {
        HurrySaver();
    }
    return stored;
}

// Logs the counts the option file lacks, compared with its stored copy. With last set the text
// says they are lost, otherwise that they stay in memory.
void CUserManager::LogDomainCountersKept(bool last) {
    CTransferLimit held;
    CTransferLimit stored;
    {
        OptionsPtr options = Options();
        if (!options.valid()) {
            return;
        }
        options->GetTransferLimit(held, false);
        options->GetStoredTransferLimit(stored);
    }
    const CStdStr volume = " volume of domain " + m_strDomain;
    const CStdStr of = volume + ": ";
    std::vector<CStdStr> parts;
    for (const bool upload : {true, false}) {
        int64_t most = 0;
        bool differs = false;
        for (const DomainLimitPeriod& period : kDomainPeriods) {
            int64_t CTransferLimit::*current =
                upload ? period.UploadCurrent : period.DownloadCurrent;
            differs = differs || held.*current != stored.*current;
            // The same bytes are counted in several periods, so the largest gap is the volume not
            // stored and not the sum: 5000 missing from both day and week is 5000. A period reset
            // since the last write can give a negative gap, which does not lower the result.
            most = std::max(most, held.*current - stored.*current);
        }
        const CStdStr direction = upload ? "upload" : "download";
        if (most > 0) {
            parts.push_back(direction + of + GroupedDigits(most) + " bytes not stored");
        } else if (differs) {
            parts.push_back("the reset of the " + direction + volume + " not stored");
        }
    }
    CStdStr unstored;
    for (const CStdStr& part : parts) {
        unstored += (unstored.empty() ? "" : "; ") + part;
    }
    if (unstored.empty()) {
        unstored = "no volume counter of domain " + m_strDomain + " differs from the stored file";
    }
    const CStdStr what = "The transfer volume of domain " + m_strDomain;
    AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                   last
                       ? what +
                             " could not be stored before the domain stopped, and what it "
                             "held is lost: " +
                             unstored + "."
                       : what + " could not be stored as the domain's sessions ended (" + unstored +
                             "); it stays in memory and is written once the option file "
                             "takes it.");
}

// Returns the reason to refuse a new transfer while the file lacks the domain's counts, or an
// empty text when it may start.
CStdStr CUserManager::DomainTransferHeld(bool upload) {
    OptionsPtr options = Options();
    if (!options.valid() || !options->TransferCountersUnstored()) {
        return CStdStr();
    }
    CTransferLimit limit;
    CTransferLimit stored;
    options->GetTransferLimit(limit, false);
    options->GetStoredTransferLimit(stored);
    // Only a count above the stored one lets transfers past the limit once it is lost, and only
    // once what is not stored reaches the room the limit leaves.
    bool could_pass = false;
    for (const DomainLimitPeriod& period : kDomainPeriods) {
        const int64_t used = limit.*(upload ? period.UploadCurrent : period.DownloadCurrent);
        const int64_t written = stored.*(upload ? period.UploadCurrent : period.DownloadCurrent);
        could_pass =
            could_pass ||
            (limit.*(upload ? period.UploadEnabled : period.DownloadEnabled) && used > written &&
             g_UnstoredReachesLimit(used - written, used,
                                    limit.*(upload ? period.UploadMax : period.DownloadMax)));
    }
    // The limit may be switched off as a whole while single periods are still marked enabled, so
    // the main switch is tested too.
    if (!limit.Transfer_Limit_Enable || !could_pass) {
        return CStdStr();
    }
    return upload ? "the server could not record the domain's earlier uploads against its volume "
                    "limit, so no upload starts until it does; try again later"
                  : "the server could not record the domain's earlier downloads against its "
                    "volume limit, so no download starts until it does; try again later";
}

// The reset runs at once, so periods that ended while the server was down do not wait for the next
// full hour.
void CUserManager::StartLimitResetTimer() {
    ResetTransferLimit();
    const int delay = g_SecondsToNextLocalHour(Now());
    std::lock_guard<CAccountMutex> lock(m_mutex);
    ArmLimitResetTimer(delay);
}

// Starts or restarts the hourly wait. The caller holds m_mutex, which guards m_bClosing, the
// counter and the timer; once closing is set, no new wait is started.
void CUserManager::ArmLimitResetTimer(int seconds) {
    if (m_bClosing) {
        return;
    }
    // Re-arming cancels the pending wait, whose handler still runs and is counted.
    ++m_nLimitTimerWaits;
    m_timerLimitReset.expires_after(std::chrono::seconds(seconds));
    // The handler uses this object, so the object must outlive all waits counted in
    // m_nLimitTimerWaits. The strand keeps the handler from running beside other handlers bound to
    // it.
    m_timerLimitReset.async_wait(boost::asio::bind_executor(
        m_strand,
        [this](const boost::system::error_code& error) { handle_reset_limit_timeout(error); }));
}

void CUserManager::handle_reset_limit_timeout(const boost::system::error_code& error) {
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        // Counted down before anything else, so cancelled waits are taken off too.
        --m_nLimitTimerWaits;
        if (error || m_bClosing) {
            return;
        }
    }
    // A failed reset must not end the chain, so an exception is dropped here and the timer is
    // armed all the same.
    try {
        ResetTransferLimit();
    } catch (const std::exception&) {
    }
    // Aligned to the full local hour again, so a slow or early wake-up does not drift.
    const int delay = g_SecondsToNextLocalHour(Now());
    std::lock_guard<CAccountMutex> lock(m_mutex);
    ArmLimitResetTimer(delay);
}
