#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "accounts/limit_period.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"

CStdStr CUserManager::GroupedDigits(int64_t value) {
    const bool negative = value < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    const std::string digits = std::to_string(magnitude);
    std::string text;
    for (size_t at = 0; at < digits.size(); ++at) {
        if (at != 0 && (digits.size() - at) % 3 == 0) {
            text += ',';
        }
        text += digits[at];
    }
    return CStdStr(negative ? "-" + text : text);
}

namespace {

// How often a flush writes a user that changed while it was being written.
constexpr int kFlushWriteRounds = 3;

bool StatisticsDiffer(const CUser& a, const CUser& b) {
    return a.TotalReceivedBytes != b.TotalReceivedBytes || a.TotalSentBytes != b.TotalSentBytes ||
           a.LoginCount != b.LoginCount || a.FileDownload != b.FileDownload ||
           a.FileUpload != b.FileUpload || a.FailedDownload != b.FailedDownload ||
           a.FailedUpload != b.FailedUpload;
}

}  // namespace

void CUserManager::KeepServerFields(const CUser& cached, CUser& fresh) {
    fresh.CurrentCredit = cached.CurrentCredit;
    fresh.CurrentQuota = cached.CurrentQuota;
    fresh.UnplacedQuota = cached.UnplacedQuota;
    fresh.CurLimitUploadSize = cached.CurLimitUploadSize;
    fresh.CurLimitDownloadLimit = cached.CurLimitDownloadLimit;
    fresh.LimitResetTime = cached.LimitResetTime;
    fresh.TotalReceivedBytes = cached.TotalReceivedBytes;
    fresh.TotalSentBytes = cached.TotalSentBytes;
    fresh.LoginCount = cached.LoginCount;
    fresh.FileDownload = cached.FileDownload;
    fresh.FileUpload = cached.FileUpload;
    fresh.FailedDownload = cached.FailedDownload;
    fresh.FailedUpload = cached.FailedUpload;
    fresh.LastLoginIp = cached.LastLoginIp;
    fresh.LastLoginTime = cached.LastLoginTime;
    fresh.PendingDownloadFiles = cached.PendingDownloadFiles;
    fresh.UncreditedUploadFiles = cached.UncreditedUploadFiles;
    fresh.SessionCount = cached.SessionCount;
    fresh.StatisticsChanged = cached.StatisticsChanged;
    fresh.CountersUnstored = cached.CountersUnstored;
    fresh.UploadTransfers = cached.UploadTransfers;
    fresh.DownloadTransfers = cached.DownloadTransfers;
    fresh.LDAPUser = cached.LDAPUser;
}

void CUserManager::KeepServerFields(const CGroup& cached, CGroup& fresh) {
    fresh.Total_Receive_Bytes = cached.Total_Receive_Bytes;
    fresh.Total_Send_Bytes = cached.Total_Send_Bytes;
    fresh.Login_Count = cached.Login_Count;
    fresh.File_Download = cached.File_Download;
    fresh.File_Upload = cached.File_Upload;
    fresh.Failed_Download = cached.Failed_Download;
    fresh.Failed_Upload = cached.Failed_Upload;
    fresh.SessionCount = cached.SessionCount;
    fresh.SessionsPerIp = cached.SessionsPerIp;
    fresh.UploadTransfers = cached.UploadTransfers;
    fresh.DownloadTransfers = cached.DownloadTransfers;
}

CUserManager::WriteOutcome CUserManager::StoreUserRecord(const CStdStr& user_name,
                                                         const CUser& user, bool counters_only) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // An LDAP account written to the store would become a local login of that name.
    if (user.LDAPUser) {
        return WriteOutcome::Stored;
    }
    if (!m_pAccessData) {
        return WriteOutcome::Refused;
    }
    // The cached record goes on changing while the call waits without the lock.
    CUser copy = user;
    copy.CurrentQuota = std::max<int64_t>(0, copy.CurrentQuota - copy.UnplacedQuota);
    if (!SpoolBeforeWrite(user_name, copy)) {
        return WriteOutcome::Refused;
    }
    WriteOutcome outcome = WriteOutcome::Refused;
    std::shared_ptr<CStoreLanes::Pending> left;
    {
        StoreAccess store = Store();
        const bool stored = counters_only ? store->UpdateUser(m_strDomain, user_name, copy)
                                          : store->StoreUser(m_strDomain, user_name, copy);
        outcome = OutcomeOf(stored, store);
        left = store.LeftRunning();
    }
    if (left) {
        PinUntilAnswered(left, true, user_name);
    }
    SpoolAfterWrite(user_name, copy, outcome);
    return outcome;
}

CUserManager::WriteOutcome CUserManager::StoreGroupRecord(const CStdStr& group_name,
                                                          const CGroup& group, int operation,
                                                          const CStdStr& member,
                                                          bool statistics_only) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return WriteOutcome::Refused;
    }
    const CGroup copy = group;
    WriteOutcome outcome = WriteOutcome::Refused;
    std::shared_ptr<CStoreLanes::Pending> left;
    {
        StoreAccess store = Store();
        const bool stored =
            statistics_only ? store->UpdateGroup(m_strDomain, group_name, copy)
                            : store->StoreGroup(m_strDomain, group_name, copy, operation, member);
        outcome = OutcomeOf(stored, store);
        left = store.LeftRunning();
    }
    if (left) {
        PinUntilAnswered(left, false, group_name);
    }
    return outcome;
}

CUserManager::WriteOutcome CUserManager::DeleteRecord(bool is_user, const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return WriteOutcome::Refused;
    }
    WriteOutcome outcome = WriteOutcome::Refused;
    std::shared_ptr<CStoreLanes::Pending> left;
    {
        StoreAccess store = Store();
        const bool deleted =
            is_user ? store->DeleteUser(m_strDomain, name) : store->DeleteGroup(m_strDomain, name);
        outcome = OutcomeOf(deleted, store);
        left = store.LeftRunning();
    }
    if (left) {
        PinUntilAnswered(left, is_user, name);
    }
    if (is_user && outcome == WriteOutcome::Stored && m_pSpool && m_pSpool->Find(name)) {
        // What a gone user booked goes with it.
        m_pSpool->Remove(name);
        SaveSpool();
    }
    return outcome;
}

void CUserManager::ApplyWritten(CUser& cached, const CUser& base, const CUser& written) {
    CUser result = written;
    const auto counted = [&](auto CUser::*field) {
        result.*field = written.*field + (cached.*field - base.*field);
    };
    counted(&CUser::CurrentCredit);
    counted(&CUser::CurrentQuota);
    counted(&CUser::CurLimitUploadSize);
    counted(&CUser::CurLimitDownloadLimit);
    counted(&CUser::TotalReceivedBytes);
    counted(&CUser::TotalSentBytes);
    counted(&CUser::LoginCount);
    counted(&CUser::FileDownload);
    counted(&CUser::FileUpload);
    counted(&CUser::FailedDownload);
    counted(&CUser::FailedUpload);
    if (cached.LimitResetTime != base.LimitResetTime) {
        result.LimitResetTime = cached.LimitResetTime;
    }
    if (cached.LastLoginIp != base.LastLoginIp || cached.LastLoginTime != base.LastLoginTime) {
        result.LastLoginIp = cached.LastLoginIp;
        result.LastLoginTime = cached.LastLoginTime;
    }
    result.UnplacedQuota = cached.UnplacedQuota;
    result.PendingDownloadFiles = cached.PendingDownloadFiles;
    result.UncreditedUploadFiles = cached.UncreditedUploadFiles;
    result.SessionCount = cached.SessionCount;
    result.StatisticsChanged = cached.StatisticsChanged;
    result.CountersUnstored = cached.CountersUnstored;
    result.UploadTransfers = cached.UploadTransfers;
    result.DownloadTransfers = cached.DownloadTransfers;
    result.LDAPUser = cached.LDAPUser;
    // The live sessions per address stay with the cached record: assigning keeps them.
    cached = result;
}

void CUserManager::ApplyWritten(CGroup& cached, const CGroup& base, const CGroup& written) {
    CGroup result = written;
    const auto counted = [&](auto CGroup::*field) {
        result.*field = written.*field + (cached.*field - base.*field);
    };
    counted(&CGroup::Total_Receive_Bytes);
    counted(&CGroup::Total_Send_Bytes);
    counted(&CGroup::Login_Count);
    counted(&CGroup::File_Download);
    counted(&CGroup::File_Upload);
    counted(&CGroup::Failed_Download);
    counted(&CGroup::Failed_Upload);
    result.SessionCount = cached.SessionCount;
    result.SessionsPerIp = cached.SessionsPerIp;
    result.UploadTransfers = cached.UploadTransfers;
    result.DownloadTransfers = cached.DownloadTransfers;
    cached = result;
}

CUserManager::WriteOutcome CUserManager::WriteUserFirst(const CStdStr& user_name, CUser& cached,
                                                        const CUser& changed, bool counters_only) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser base = cached;
    // The write carries the counters as they stand; a change counted meanwhile sets it again.
    cached.StatisticsChanged = false;
    const WriteOutcome outcome = StoreUserRecord(user_name, changed, counters_only);
    if (outcome == WriteOutcome::Stored) {
        ApplyWritten(cached, base, changed);
        cached.CountersUnstored = false;
        TakeStoredCounters(cached, changed);
    } else {
        cached.StatisticsChanged = cached.StatisticsChanged || base.StatisticsChanged;
        if (outcome == WriteOutcome::Unknown) {
            MarkUnsettled(true, user_name);
        }
    }
    return outcome;
}

bool CUserManager::WriteCounters(const CStdStr& user_name, CUser& cached) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser copy = cached;
    // Cleared with the copy made: a change while it is written sets it again.
    cached.StatisticsChanged = false;
    bool stored = false;
    try {
        stored = StoreUserRecord(user_name, copy, true) == WriteOutcome::Stored;
    } catch (const std::exception&) {
        stored = false;
    }
    if (stored) {
        NoteStoredCounters(user_name, copy);
    }
    NoteCountersWrite(user_name, stored);
    return stored;
}

void CUserManager::NoteCountersWrite(const CStdStr& user_name, bool stored) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto cached = m_mapUser.find(user_name);
    if (cached == m_mapUser.end()) {
        return;
    }
    CUser& user = *cached->second;
    if (stored) {
        user.CountersUnstored = false;
        return;
    }
    user.StatisticsChanged = true;
    if (!user.CountersUnstored) {
        user.CountersUnstored = true;
        CStdStr line;
        line.Format(
            "The account store did not take the counters of user %s; they are kept in memory and "
            "written again every %lld seconds, and until then the user's transfers that a "
            "booking not stored could take past a quota, a volume limit or a credit are refused.",
            user_name.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(m_timing.RetryPeriod).count()));
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR, line);
    }
    HurrySaver();
}

void CUserManager::TakeStoredCounters(CUser& user, const CUser& written) {
    user.StoredBookingsKnown = true;
    user.StoredBookings = StoredForm(written);
    user.UnsettledBookings.clear();
    user.StoredCounters.Known = true;
    user.StoredCounters.Quota = written.CurrentQuota;
    user.StoredCounters.UploadVolume = written.CurLimitUploadSize;
    user.StoredCounters.DownloadVolume = written.CurLimitDownloadLimit;
    user.StoredCounters.Credit = written.CurrentCredit;
}

void CUserManager::NoteStoredCounters(const CStdStr& user_name, const CUser& written) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto cached = m_mapUser.find(user_name);
    if (cached != m_mapUser.end()) {
        TakeStoredCounters(*cached->second, written);
    }
}

void CUserManager::HurrySaver() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (m_bSaverHurried || m_bClosing) {
        return;
    }
    // The timer is armed on the strand only; handle_close waits for this run.
    m_bSaverHurried = true;
    boost::asio::post(m_strand, [this] {
        std::lock_guard<CAccountMutex> held(m_mutex);
        m_bSaverHurried = false;
        const auto delay = std::min(m_timing.RetryPeriod, m_timing.SavePeriod);
        if (!m_bClosing && m_timerSaveUser.expiry() > std::chrono::steady_clock::now() + delay) {
            ArmSaveTimer(delay);
        }
    });
}

namespace {

// Whether a booking the store has not taken lets a transfer of the direction past one of the
// user's limits once it is lost: a lost booking can be used again, so it matters only once it
// reaches the room the limit leaves. A count above the stored one, or credit below it, is such a
// booking; a loss that would leave a count higher (a deletion's quota given back, a period's
// reset) only tightens.
bool UnstoredCouldPass(const CUser& user, bool upload) {
    const CStoredLimitCounters& stored = user.StoredCounters;
    // Counts that a limit refuses once they reach `most`.
    const auto count_could_pass = [&](bool enabled, int64_t current, int64_t written,
                                      int64_t most) {
        if (!enabled) {
            return false;
        }
        if (!stored.Known) {
            return true;
        }
        return current > written && g_UnstoredReachesLimit(current - written, current, most);
    };
    if (upload) {
        return count_could_pass(user.EnableQuota, user.CurrentQuota, stored.Quota, user.MaxQuota) ||
               count_could_pass(user.EnableUploadLimit, user.CurLimitUploadSize,
                                stored.UploadVolume, user.MaxLimitUploadSize);
    }
    if (count_could_pass(user.EnableDownloadLimit, user.CurLimitDownloadLimit,
                         stored.DownloadVolume, user.MaxLimitDownloadLimit)) {
        return true;
    }
    // Credit is spent down to nothing.
    return user.EnableRatio &&
           (!stored.Known ||
            (user.CurrentCredit < stored.Credit &&
             g_UnstoredReachesLimit(stored.Credit - user.CurrentCredit, 0, user.CurrentCredit)));
}

}  // namespace

CStdStr CUserManager::TransferHeld(const CStdStr& user_name, bool upload) {
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        const CUser* user = GetUserExist(user_name);
        if (user && user->CountersUnstored && UnstoredCouldPass(*user, upload)) {
            return upload ? "the account store could not record this account's earlier uploads, "
                            "so no upload starts until it does; try again later"
                          : "the account store could not record this account's earlier "
                            "transfers, so no download starts until it does; try again later";
        }
    }
    return DomainTransferHeld(upload);
}

bool CUserManager::SaveChangedUsers() {
    // One user at a time, each marked while it is written: logins and transfers go on meanwhile,
    // and nothing reads, drops or writes the user before the store answered.
    std::vector<CStdStr> changed;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (!m_pAccessData) {
            return false;
        }
        for (const auto& [name, user] : m_mapUser) {
            if (user->StatisticsChanged && !user->LDAPUser) {
                changed.push_back(name);
            }
        }
    }
    bool all_stored = true;
    for (const CStdStr& name : changed) {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        // Another thread's write takes the counters along, or sets the flag again for the
        // next run.
        RecordMarks marks(*this);
        if (MarkedByOther(true, name) || !marks.User(name)) {
            all_stored = false;
            continue;
        }
        CUser* user = GetUserExist(name);
        if (user && user->StatisticsChanged && !user->LDAPUser) {
            all_stored = WriteCounters(name, *user) && all_stored;
        }
    }
    SettleRecords();
    return all_stored;
}

void CUserManager::FlushCaches(bool last) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // The last flush keeps on local disk first what the store has not taken, so that neither a
    // store that hangs nor a kill during the writes below loses it; each write the store takes
    // drops its user from the spool, saved once at the end.
    bool spool_kept = false;
    if (last) {
        spool_kept = KeepUnstoredBookings();
        m_bSpoolGathered = true;
    }
    bool domain_stored = StoreDomainCounters();
    if (last && m_pAccessData) {
        Store()->RetryNow();
    }
    if (!last) {
        // Every session has been kicked: the records that stay count none, as records read again
        // would, and a kicked session that ends later takes nothing more off them.
        for (auto& [name, user] : m_mapUser) {
            user->SessionCount = 0;
            user->SessionsPerIp.clear();
        }
        for (auto& [name, group] : m_mapGroup) {
            group->SessionCount = 0;
            group->SessionsPerIp.clear();
        }
    }
    std::vector<CStdStr> names;
    for (const auto& entry : m_mapUser) {
        names.push_back(entry.first);
    }
    // Users the store refused, and users another thread is writing, whose store has not
    // answered yet.
    std::vector<CStdStr> kept;
    std::vector<CStdStr> in_flight;
    // Users that transfers the kick cut still book to; written, they stay until those transfers
    // let them go (see UnpinUser).
    std::vector<CStdStr> pinned;
    for (const CStdStr& name : names) {
        if (!GetUserExist(name)) {
            continue;
        }
        RecordMarks marks(*this);
        // The last flush waits for that write; any other leaves the record to it.
        if ((!last && MarkedByOther(true, name)) || !marks.User(name)) {
            in_flight.push_back(name);
            continue;
        }
        CUser* user = GetUserExist(name);
        if (!user) {
            continue;
        }
        // A transfer the kick cut may book, and let the user go, while the write waits for the
        // store without the lock: the record is written again until it holds still.
        bool refused = false;
        for (int round = 0; !refused && round < kFlushWriteRounds && m_pAccessData &&
                            user->StatisticsChanged && !user->LDAPUser;
             ++round) {
            refused = !WriteCounters(name, *user);
        }
        if (refused) {
            kept.push_back(name);
            continue;
        }
        if (!last && Pinned(name)) {
            m_heldDepartures.insert(name);
            pinned.push_back(name);
            continue;
        }
        if (m_pAccessData && user->StatisticsChanged && !user->LDAPUser) {
            // Still booking: it stays, for the saver brought forward or the last flush's retry.
            if (last) {
                kept.push_back(name);
            } else {
                HurrySaver();
            }
            continue;
        }
        m_mapUser.erase(name);
    }
    // The last flush tries once more: a database that came back between two writes takes the
    // rest, and a full disk gets the room kept aside for this, which the option file beside the
    // user files shares.
    if (last && (!kept.empty() || !domain_stored) && m_pAccessData) {
        StoreAccess store = Store();
        if (store->ReleaseReserve()) {
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                           "The account store's disk is full: the room kept aside for the last "
                           "writes is given back to store what is not written yet.");
        }
        store->RetryNow();
    }
    if (last && !domain_stored) {
        domain_stored = StoreDomainCounters();
    }
    if (last && !kept.empty() && m_pAccessData) {
        std::vector<CStdStr> still;
        for (const CStdStr& name : kept) {
            RecordMarks marks(*this);
            CUser* user = marks.User(name) ? GetUserExist(name) : nullptr;
            if (!user) {
                continue;
            }
            if (WriteCounters(name, *user)) {
                m_mapUser.erase(name);
            } else {
                still.push_back(name);
            }
        }
        kept.swap(still);
    }
    if (!domain_stored) {
        LogDomainCountersKept(last);
    }
    if (last) {
        m_bSpoolGathered = false;
        spool_kept = SaveSpool() && spool_kept;
    }
    const auto kept_on_disk = [&](const CStdStr& name) {
        return spool_kept && m_pSpool && m_pSpool->Find(name);
    };
    std::set<CStdStr> needed_groups;
    for (const CStdStr& name : pinned) {
        if (const CUser* user = GetUserExist(name)) {
            needed_groups.insert(user->Group.begin(), user->Group.end());
        }
    }
    for (const CStdStr& name : kept) {
        const CUser* user = GetUserExist(name);
        if (!user) {
            continue;
        }
        needed_groups.insert(user->Group.begin(), user->Group.end());
        // A copy: the comparison reads the store without the lock.
        const CStdStr unstored = DescribeUnstored(name, CUser(*user));
        if (last && kept_on_disk(name)) {
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                           "User " + name +
                               " could not be stored before its account store closed: what it "
                               "booked is kept in " +
                               m_pSpool->Path() +
                               " and stored once the store answers, at the next start or "
                               "sooner (" +
                               unstored + ").");
            continue;
        }
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                       last ? "User " + name +
                                  " could not be stored before its account store "
                                  "closed, and what it held is lost: " +
                                  unstored + "."
                            : "User " + name +
                                  " could not be stored as the domain's sessions "
                                  "ended (" +
                                  unstored +
                                  "); it stays in memory and is written once the account store "
                                  "takes it.");
    }
    for (const CStdStr& name : in_flight) {
        const CUser* user = GetUserExist(name);
        if (!user) {
            continue;
        }
        needed_groups.insert(user->Group.begin(), user->Group.end());
        if (!last) {
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                           "User " + name +
                               " was being written to the account store as the domain's "
                               "sessions ended; it stays in memory until the store answers, and "
                               "is written again if the store did not take it.");
            continue;
        }
        const CStdStr unstored = DescribeUnstored(name, CUser(*user));
        AddToDomainLog(
            DOMAIN_LOG_FILE_ERROR,
            "User " + name +
                " was still being written when its account store closed, and "
                "whether the store took it is not known" +
                (kept_on_disk(name) ? ": what it booked is kept in " + m_pSpool->Path() +
                                          " and stored once the store answers, once whatever "
                                          "that write did ("
                                    : CStdStr(": ")) +
                unstored + (kept_on_disk(name) ? ")." : "."));
    }
    std::vector<CStdStr> groups;
    for (const auto& entry : m_mapGroup) {
        groups.push_back(entry.first);
    }
    for (const CStdStr& name : groups) {
        RecordMarks marks(*this);
        const bool marked = (last || !MarkedByOther(false, name)) && marks.Group(name);
        CGroup* group = GetGroupExist(name);
        if (!group) {
            continue;
        }
        const bool stored =
            marked && (!m_pAccessData || StoreGroupRecord(name, *group, STORE_GROUP_WHOLE, "",
                                                          true) == WriteOutcome::Stored);
        if (!stored && last) {
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR, "The statistics of group " + name +
                                                      " could not be stored before its account "
                                                      "store closed.");
        }
        // The groups of a user kept stay, so that their rules go on applying to it.
        if (marked && (stored || last) && !needed_groups.count(name)) {
            m_mapGroup.erase(name);
        }
    }
    if (last) {
        m_unsettledUsers.clear();
        m_unsettledGroups.clear();
    }
}

CStdStr CUserManager::DescribeUnstored(const CStdStr& user_name, const CUser& cached) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // Compared with what the store last took or gave, not read again: a store that did not take
    // the counters would not answer a read either, or only after its time-outs.
    CUser stored;
    const bool read = cached.StoredBookingsKnown;
    if (read) {
        g_ApplyBookedCounters(cached.StoredBookings, stored);
    }
    const CStdStr of = " of " + user_name + ": ";
    if (!read) {
        // Without the stored record only what the counters hold can be named.
        return "its counters could not be compared with the stored record (quota used" + of +
               GroupedDigits(cached.CurrentQuota) + " bytes, upload volume" + of +
               GroupedDigits(cached.CurLimitUploadSize) + " bytes, download volume" + of +
               GroupedDigits(cached.CurLimitDownloadLimit) + " bytes, credit" + of +
               GroupedDigits(cached.CurrentCredit) + ")";
    }
    std::vector<CStdStr> parts;
    const auto bytes = [&](const char* what, int64_t now, int64_t before) {
        if (now > before) {
            parts.push_back(what + of + GroupedDigits(now - before) + " bytes not stored");
        } else if (now < before) {
            parts.push_back(what + of + GroupedDigits(before - now) +
                            " bytes given back not stored");
        }
    };
    bytes("upload counter", cached.CurrentQuota, stored.CurrentQuota);
    bytes("upload volume", cached.CurLimitUploadSize, stored.CurLimitUploadSize);
    bytes("download volume", cached.CurLimitDownloadLimit, stored.CurLimitDownloadLimit);
    if (cached.CurrentCredit != stored.CurrentCredit) {
        parts.push_back("credit" + of + GroupedDigits(cached.CurrentCredit) +
                        " not stored (stored " + GroupedDigits(stored.CurrentCredit) + ")");
    }
    if (StatisticsDiffer(cached, stored)) {
        parts.push_back("transfer statistics of " + user_name + " not stored");
    }
    if (cached.LastLoginIp != stored.LastLoginIp || cached.LastLoginTime != stored.LastLoginTime) {
        parts.push_back("last login of " + user_name + " not stored");
    }
    if (parts.empty()) {
        return "no counter of " + user_name + " differs from the stored record";
    }
    CStdStr text;
    for (const CStdStr& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

void CUserManager::MarkUnsettled(bool is_user, const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    (is_user ? m_unsettledUsers : m_unsettledGroups).insert(name);
    HurrySaver();
}

void CUserManager::SettleRecords() {
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (m_unsettledUsers.empty() && m_unsettledGroups.empty()) {
            return;
        }
    }
    // Taken before the lock: the session registry is never called under it.
    const std::vector<CAccountSession> sessions = SessionSnapshot();
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return;
    }
    const std::vector<std::string> users(m_unsettledUsers.begin(), m_unsettledUsers.end());
    for (const std::string& name : users) {
        if (!GetUserExist(name)) {
            // The next load reads the store.
            m_unsettledUsers.erase(name);
            continue;
        }
        // A write of it under way settles it, or leaves it for the next run.
        RecordMarks marks(*this);
        if (MarkedByOther(true, name) || !marks.User(name)) {
            continue;
        }
        CUser fresh;
        bool loaded = false;
        bool unreachable = false;
        {
            StoreAccess store = Store();
            loaded = store->LoadUser(m_strDomain, name, "", fresh, false);
            unreachable = !loaded && store->Unreachable();
        }
        CUser* cached = GetUserExist(name);
        if (unreachable || !cached) {
            continue;
        }
        if (loaded) {
            NormalizeUserDirPath(fresh);
            TakeStoredCounters(fresh, fresh);
            if (m_pSpool && m_pSpool->Find(name)) {
                // The store holds what was just read: the kept bookings go on top of that.
                m_pSpool->Rebase(name, fresh.StoredBookings);
            }
            MoveGroupSessions(name, cached->Group, fresh.Group, sessions);
            cached = GetUserExist(name);
            KeepServerFields(*cached, fresh);
            *cached = fresh;
        } else if (cached->SessionCount == 0) {
            // Deleted after all: the cache forgets it as the store did.
            m_mapUser.erase(name);
        }
        m_unsettledUsers.erase(name);
    }
    const std::vector<std::string> groups(m_unsettledGroups.begin(), m_unsettledGroups.end());
    for (const std::string& name : groups) {
        if (!GetGroupExist(name)) {
            m_unsettledGroups.erase(name);
            continue;
        }
        RecordMarks marks(*this);
        if (MarkedByOther(false, name) || !marks.Group(name)) {
            continue;
        }
        CGroup fresh;
        bool loaded = false;
        bool unreachable = false;
        {
            StoreAccess store = Store();
            loaded = store->LoadGroup(m_strDomain, name, fresh);
            unreachable = !loaded && store->Unreachable();
        }
        CGroup* cached = GetGroupExist(name);
        if (unreachable || !cached) {
            continue;
        }
        if (loaded) {
            NormalizeGroupDirPath(fresh);
            KeepServerFields(*cached, fresh);
            *cached = fresh;
        } else {
            m_mapGroup.erase(name);
        }
        m_unsettledGroups.erase(name);
    }
}
