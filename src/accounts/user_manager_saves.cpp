#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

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

bool StatisticsDiffer(const CUser& a, const CUser& b) {
    return a.TotalReceivedBytes != b.TotalReceivedBytes || a.TotalSentBytes != b.TotalSentBytes ||
           a.LoginCount != b.LoginCount || a.FileDownload != b.FileDownload ||
           a.FileUpload != b.FileUpload || a.FailedDownload != b.FailedDownload ||
           a.FailedUpload != b.FailedUpload;
}

// What the server keeps in a user record by itself, carried over from the cached record when the
// rest is read again from the store.
void KeepServerFields(const CUser& cached, CUser& fresh) {
    fresh.CurrentCredit = cached.CurrentCredit;
    fresh.CurrentQuota = cached.CurrentQuota;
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

void KeepServerFields(const CGroup& cached, CGroup& fresh) {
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

}  // namespace

CUserManager::WriteOutcome CUserManager::StoreUserRecord(const CStdStr& user_name,
                                                         const CUser& user, bool counters_only) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An LDAP account written to the store would become a local login of that name.
    if (user.LDAPUser) {
        return WriteOutcome::Stored;
    }
    if (!m_pAccessData) {
        return WriteOutcome::Refused;
    }
    StoreAccess store = Store();
    const bool stored = counters_only ? store->UpdateUser(m_strDomain, user_name, user)
                                      : store->StoreUser(m_strDomain, user_name, user);
    if (stored) {
        return WriteOutcome::Stored;
    }
    if (store->OutcomeUnknown()) {
        return WriteOutcome::Unknown;
    }
    return store->Unreachable() ? WriteOutcome::Unreachable : WriteOutcome::Refused;
}

CUserManager::WriteOutcome CUserManager::WriteUserFirst(const CStdStr& user_name, CUser& cached,
                                                        const CUser& changed, bool counters_only) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const WriteOutcome outcome = StoreUserRecord(user_name, changed, counters_only);
    if (outcome == WriteOutcome::Stored) {
        cached = changed;
        // The write carried the counters as they stand.
        cached.CountersUnstored = false;
        TakeStoredCounters(cached, changed);
    } else if (outcome == WriteOutcome::Unknown) {
        MarkUnsettled(true, user_name);
    }
    return outcome;
}

void CUserManager::NoteCountersWrite(const CStdStr& user_name, bool stored) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    user.StoredCounters.Known = true;
    user.StoredCounters.Quota = written.CurrentQuota;
    user.StoredCounters.UploadVolume = written.CurLimitUploadSize;
    user.StoredCounters.DownloadVolume = written.CurLimitDownloadLimit;
    user.StoredCounters.Credit = written.CurrentCredit;
}

void CUserManager::NoteStoredCounters(const CStdStr& user_name, const CUser& written) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto cached = m_mapUser.find(user_name);
    if (cached != m_mapUser.end()) {
        TakeStoredCounters(*cached->second, written);
    }
}

void CUserManager::HurrySaver() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bSaverHurried || m_bClosing) {
        return;
    }
    // The timer is armed on the strand only; handle_close waits for this run.
    m_bSaverHurried = true;
    boost::asio::post(m_strand, [this] {
        std::lock_guard<std::recursive_mutex> held(m_mutex);
        m_bSaverHurried = false;
        const auto delay = std::min(m_timing.RetryPeriod, m_timing.SavePeriod);
        if (!m_bClosing && m_timerSaveUser.expiry() > std::chrono::steady_clock::now() + delay) {
            ArmSaveTimer(delay);
        }
    });
}

namespace {

// Whether a booking the store has not taken lets a transfer of the direction past one of the
// user's limits once it is lost: a count above the stored one, or credit below it. A loss that
// would leave a count higher (a deletion's quota given back, a period's reset) only tightens.
bool UnstoredCouldPass(const CUser& user, bool upload) {
    const CStoredLimitCounters& stored = user.StoredCounters;
    if (upload) {
        return (user.EnableQuota && (!stored.Known || user.CurrentQuota > stored.Quota)) ||
               (user.EnableUploadLimit &&
                (!stored.Known || user.CurLimitUploadSize > stored.UploadVolume));
    }
    return (user.EnableDownloadLimit &&
            (!stored.Known || user.CurLimitDownloadLimit > stored.DownloadVolume)) ||
           (user.EnableRatio && (!stored.Known || user.CurrentCredit < stored.Credit));
}

}  // namespace

CStdStr CUserManager::TransferHeld(const CStdStr& user_name, bool upload) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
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

std::unique_lock<std::recursive_mutex> CUserManager::TakeStoreOrWait(
    std::unique_lock<std::recursive_mutex>& held) {
    std::unique_lock<std::recursive_mutex> store_lock(m_storeMutex, std::try_to_lock);
    if (!store_lock.owns_lock()) {
        // Another write is in flight: wait for it without m_mutex, which every account
        // operation of the domain needs, a connection thread ending a session among them.
        held.unlock();
        std::lock_guard<std::recursive_mutex> wait(m_storeMutex);
    }
    return store_lock;
}

void CUserManager::SaveChangedUsers() {
    // One user at a time: the copy is made under m_mutex, which is let go once the store's lock
    // is held, so logins and transfers go on while the file is written, and a load of the same
    // user waits for the write instead of reading the record from before it.
    CStdStr after;
    bool first = true;
    while (true) {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        if (!m_pAccessData) {
            return;
        }
        auto next = first ? m_mapUser.begin() : m_mapUser.upper_bound(after);
        while (next != m_mapUser.end() &&
               !(next->second->StatisticsChanged && !next->second->LDAPUser)) {
            ++next;
        }
        if (next == m_mapUser.end()) {
            break;
        }
        std::unique_lock<std::recursive_mutex> store_lock = TakeStoreOrWait(lock);
        if (!store_lock.owns_lock()) {
            continue;
        }
        first = false;
        after = next->first;
        const CUser copy = *next->second;
        // Cleared with the copy made: a change while it is written sets it again.
        next->second->StatisticsChanged = false;
        bool saved = false;
        {
            StoreAccess store(std::move(store_lock), m_pAccessData.get());
            lock.unlock();
            saved = store && store->UpdateUser(m_strDomain, after, copy);
        }
        lock.lock();
        if (saved) {
            NoteStoredCounters(after, copy);
        }
        NoteCountersWrite(after, saved);
    }
    SettleRecords();
}

void CUserManager::FlushCaches(bool last) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool domain_stored = StoreDomainCounters();
    const auto write = [this](const CStdStr& name, CUser& user) {
        const bool stored = StoreUserRecord(name, user, true) == WriteOutcome::Stored;
        if (stored) {
            user.StatisticsChanged = false;
            TakeStoredCounters(user, user);
        }
        NoteCountersWrite(name, stored);
        return stored;
    };
    if (last && m_pAccessData) {
        Store()->RetryNow();
    }
    std::vector<CStdStr> kept;
    for (auto entry = m_mapUser.begin(); entry != m_mapUser.end();) {
        CUser& user = *entry->second;
        if (m_pAccessData && user.StatisticsChanged && !user.LDAPUser &&
            !write(entry->first, user)) {
            kept.push_back(entry->first);
            ++entry;
        } else {
            entry = m_mapUser.erase(entry);
        }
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
            const auto entry = m_mapUser.find(name);
            if (write(name, *entry->second)) {
                m_mapUser.erase(entry);
            } else {
                still.push_back(name);
            }
        }
        kept.swap(still);
    }
    if (!domain_stored) {
        LogDomainCountersKept(last);
    }
    std::set<CStdStr> needed_groups;
    for (const CStdStr& name : kept) {
        const CUser& user = *m_mapUser.at(name);
        needed_groups.insert(user.Group.begin(), user.Group.end());
        const CStdStr unstored = DescribeUnstored(name, user);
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
    for (auto entry = m_mapGroup.begin(); entry != m_mapGroup.end();) {
        const bool stored =
            !m_pAccessData || Store()->UpdateGroup(m_strDomain, entry->first, *entry->second);
        if (!stored && last) {
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR, "The statistics of group " + entry->first +
                                                      " could not be stored before its account "
                                                      "store closed.");
        }
        // The groups of a user kept stay, so that their rules go on applying to it.
        if ((stored || last) && !needed_groups.count(entry->first)) {
            entry = m_mapGroup.erase(entry);
        } else {
            ++entry;
        }
    }
    if (last) {
        m_unsettledUsers.clear();
        m_unsettledGroups.clear();
    }
}

CStdStr CUserManager::DescribeUnstored(const CStdStr& user_name, const CUser& cached) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CUser stored;
    bool read = false;
    if (m_pAccessData) {
        StoreAccess store = Store();
        read = store->LoadUser(m_strDomain, user_name, "", stored, false);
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    (is_user ? m_unsettledUsers : m_unsettledGroups).insert(name);
    HurrySaver();
}

void CUserManager::SettleRecords() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_unsettledUsers.empty() && m_unsettledGroups.empty()) {
            return;
        }
    }
    // Taken before the lock: the session registry is never called under it.
    const std::vector<CAccountSession> sessions = SessionSnapshot();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pAccessData) {
        return;
    }
    for (auto name = m_unsettledUsers.begin(); name != m_unsettledUsers.end();) {
        CUser* cached = GetUserExist(*name);
        if (!cached) {
            // The next load reads the store.
            name = m_unsettledUsers.erase(name);
            continue;
        }
        CUser fresh;
        bool loaded = false;
        bool unreachable = false;
        {
            StoreAccess store = Store();
            loaded = store->LoadUser(m_strDomain, *name, "", fresh, false);
            unreachable = !loaded && store->Unreachable();
        }
        if (unreachable) {
            ++name;
            continue;
        }
        if (loaded) {
            NormalizeUserDirPath(fresh);
            TakeStoredCounters(fresh, fresh);
            KeepServerFields(*cached, fresh);
            MoveGroupSessions(*name, cached->Group, fresh.Group, sessions);
            *cached = fresh;
        } else if (cached->SessionCount == 0) {
            // Deleted after all: the cache forgets it as the store did.
            m_mapUser.erase(*name);
        }
        name = m_unsettledUsers.erase(name);
    }
    for (auto name = m_unsettledGroups.begin(); name != m_unsettledGroups.end();) {
        CGroup* cached = GetGroupExist(*name);
        if (!cached) {
            name = m_unsettledGroups.erase(name);
            continue;
        }
        CGroup fresh;
        bool loaded = false;
        bool unreachable = false;
        {
            StoreAccess store = Store();
            loaded = store->LoadGroup(m_strDomain, *name, fresh);
            unreachable = !loaded && store->Unreachable();
        }
        if (unreachable) {
            ++name;
            continue;
        }
        if (loaded) {
            NormalizeGroupDirPath(fresh);
            KeepServerFields(*cached, fresh);
            *cached = fresh;
        } else {
            m_mapGroup.erase(*name);
        }
        name = m_unsettledGroups.erase(name);
    }
}
