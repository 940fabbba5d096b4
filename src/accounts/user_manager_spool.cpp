/*
 * Keeps the counters of accounts on local disk while the account store does not take them, and
 * stores them once it answers. SpoolBeforeWrite and SpoolAfterWrite go around a store write,
 * MergeKeptBookings joins a kept entry with the account as loaded, and the watch timer probes the
 * store and runs ApplyKeptBookings while it answers. The spool and the cached accounts are shared
 * under m_mutex; the probe runs on a blocking thread, and the timer is armed again from m_strand.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/name_validation.h"
#include "core/xml_file.h"

namespace {

CStdStr ClockText(std::time_t when) {
    std::tm local{};
    char text[32] = {};
    if (!localtime_r(&when, &local) ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return CStdStr("an unknown time");
    }
    return CStdStr(text);
}

}  // namespace

// The quota less its unplaced part, never below 0: 500 with 120 unplaced gives 380, 100 with 120
// gives 0. The spool calls here take counters in this form, so that like is compared with like.
CBookedCounters CUserManager::StoredForm(const CUser& user) {
    CBookedCounters counters = g_BookedCounters(user);
    counters.CurrentQuota = std::max<int64_t>(0, user.CurrentQuota - user.UnplacedQuota);
    return counters;
}

CStdStr CUserManager::SpoolPath() const {
    return g_GetAppPath() + "Data/" + m_strDomain + "/" + CBookingSpool::kName;
}

void CUserManager::OpenSpool() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    m_pSpool = std::make_unique<CBookingSpool>(SpoolPath());
    m_bSpoolFailureLogged = false;
    m_keptAtStop.clear();
    if (!m_pSpool->Load()) {
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                       "The file " + m_pSpool->Path() +
                           " of bookings kept for the account store does not read whole; what "
                           "reads is stored once the store answers, and the file is left as it "
                           "is for you to mend (nothing more is kept in it meanwhile).");
    }
    m_pSpool->SetStoreDescription(m_storeChoice.description);
}

bool CUserManager::SaveSpool() {
    // Some callers already hold this mutex, so it has to allow the same thread to lock it again.
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pSpool) {
        return false;
    }
    // While saves are gathered nothing is written and success is reported; the changes are in
    // memory until a save after the flag is cleared.
    if (m_bSpoolGathered) {
        return true;
    }
    g_ClearXmlSaveError();
    if (m_pSpool->Save()) {
        m_bSpoolFailureLogged = false;
        return true;
    }
    const int error = g_XmlSaveError();
    // One line per run of failures: ten in a row log once, and a save that works arms the message
    // again.
    if (!m_bSpoolFailureLogged) {
        m_bSpoolFailureLogged = true;
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                       "The bookings the account store has not taken could not be kept in " +
                           m_pSpool->Path() + ": " +
                           (m_pSpool->Readable() ? g_SaveErrorText(error)
                                                 : CStdStr("the file does not read whole")) +
                           ".");
    }
    return false;
}

// True means the account now holds merged counters that still have to be stored. The counters
// passed in are taken as what the store holds.
bool CUserManager::MergeKeptBookings(const CStdStr& user_name, CUser& user) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pSpool || user.LDAPUser) {
        return false;
    }
    const CBookingSpool::Entry* entry = m_pSpool->Find(user_name);
    if (!entry) {
        return false;
    }
    const CBookedCounters held = StoredForm(user);
    const std::optional<CBookedCounters> merged = CBookingSpool::Merge(*entry, held);
    if (!merged) {
        // A write of them went through before the spool could say so.
        const std::time_t since = entry->Since;
        // The entry belongs to the spool, so its time is copied before the entry goes.
        m_pSpool->Remove(user_name);
        SaveSpool();
        AddToDomainLog(DOMAIN_LOG_MESSAGE,
                       "The bookings of user " + user_name +
                           " that the account store had not taken (kept on local disk since " +
                           ClockText(since) + ") are in the store already.");
        return false;
    }
    // What the store holds now becomes the base of the entry. Neither change is saved here; a
    // later SaveSpool, such as the one in SpoolBeforeWrite, puts them on disk.
    m_pSpool->Rebase(user_name, held);
    m_pSpool->SetValue(user_name, *merged);
    g_ApplyBookedCounters(*merged, user);
    user.StatisticsChanged = true;
    return true;
}

bool CUserManager::KeepUnstoredBookings() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pSpool || !m_pAccessData) {
        return true;
    }
    bool any = false;
    for (const auto& [name, user] : m_mapUser) {
        if (user->LDAPUser) {
            continue;
        }
        const CBookedCounters value = StoredForm(*user);
        if (m_pSpool->SetValue(name, value)) {
            any = true;
            continue;
        }
        // Settled needs the store's value to be certain: with 380 stored and 380 here, an
        // unsettled write of 400 may still have reached the store, so the account is kept.
        const bool settled = user->StoredBookingsKnown && user->UnsettledBookings.empty() &&
                             value == user->StoredBookings;
        if (!user->StatisticsChanged || settled) {
            continue;
        }
        // The bases are the values the store may be holding: the last known one and those of
        // writes whose outcome is unknown.
        std::vector<CBookedCounters> bases;
        if (user->StoredBookingsKnown) {
            bases.push_back(user->StoredBookings);
        }
        bases.insert(bases.end(), user->UnsettledBookings.begin(), user->UnsettledBookings.end());
        m_pSpool->Keep(name, value, std::move(bases), Now());
        // SpoolAfterWrite logs nothing when an account on this list is stored.
        m_keptAtStop.insert(name);
        any = true;
    }
    if (!any || SaveSpool()) {
        return true;
    }
    // A full disk: the room the store keeps aside for the last writes goes to this one first.
    {
        StoreAccess store = Store();
        if (store) {
            store->ReleaseReserve();
        }
    }
    return SaveSpool();
}

// The spool takes the new value before the store does, so that after a break between the two a
// merge can tell that the write went through. False means the spool could not be saved; an account
// without an entry costs no disk write.
bool CUserManager::SpoolBeforeWrite(const CStdStr& user_name, const CUser& written) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pSpool || written.LDAPUser || !m_pSpool->SetValue(user_name, StoredForm(written))) {
        return true;
    }
    return SaveSpool();
}

void CUserManager::SpoolAfterWrite(const CStdStr& user_name, const CUser& written,
                                   WriteOutcome outcome) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CBookedCounters counters = StoredForm(written);
    if (outcome == WriteOutcome::Unknown) {
        // Remembered on the account as well, because KeepUnstoredBookings builds the bases of a
        // new entry from this list.
        if (CUser* cached = GetUserExist(user_name)) {
            cached->UnsettledBookings.push_back(counters);
        }
        if (m_pSpool) {
            m_pSpool->AddBase(user_name, counters);
        }
        return;
    }
    if (outcome != WriteOutcome::Stored || !m_pSpool || !m_pSpool->Find(user_name)) {
        return;
    }
    const std::time_t since = m_pSpool->Find(user_name)->Since;
    m_pSpool->Remove(user_name);
    if (!SaveSpool()) {
        // The file still names the user with what was just stored; later writes keep it
        // current until it can go.
        m_pSpool->Keep(user_name, counters, {counters}, since);
        // Value and base are equal, so nothing is outstanding in the entry, and it keeps its first
        // time.
        return;
    }
    if (m_keptAtStop.erase(user_name) != 0) {
        return;
    }
    AddToDomainLog(DOMAIN_LOG_MESSAGE,
                   "The bookings of user " + user_name +
                       " that the account store had not taken (kept on local disk since " +
                       ClockText(since) + ") are stored now.");
}

// The lock is taken anew for each account so that others get their turn during a long list; the
// spool and the entry are therefore checked again each time.
void CUserManager::ApplyKeptBookings() {
    std::vector<CStdStr> names;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (!m_pSpool || m_pSpool->Empty() || !m_pAccessData || m_bSpoolGathered) {
            return;
        }
        names = m_pSpool->Names();
    }
    for (const CStdStr& name : names) {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (!m_pSpool || !m_pSpool->Find(name)) {
            continue;
        }
        const bool was_cached = GetUserExist(name) != nullptr;
        CUser* user = GetUser(name, "");
        if (!user) {
            if (!m_pSpool->Find(name)) {
                continue;
            }
            // An outage must not pass for a deleted account, or its bookings would be dropped.
            if (m_bStoreUnreachable) {
                // Kept until the store answers.
                break;
            }
            AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                           "User " + name +
                               " is no longer in the account store: the bookings kept for it "
                               "on local disk since " +
                               ClockText(m_pSpool->Find(name)->Since) + " are dropped.");
            m_pSpool->Remove(name);
            SaveSpool();
            continue;
        }
        WriteChangedCounters(name, true);
        user = GetUserExist(name);
        // An account loaded just for this leaves the cache again, unless a session, unsaved
        // counters, a pin or a mark still needs it.
        if (!was_cached && user && user->SessionCount == 0 && !user->StatisticsChanged &&
            !Pinned(name) && !MarkedByOther(true, name)) {
            m_mapUser.erase(name);
        }
    }
}

// The lanes are asked outside the lock, so a slow answer does not hold up the accounts; the shared
// pointer keeps them alive meanwhile. 0 also stands for no store.
std::time_t CUserManager::StoreUnreachableSince() {
    std::shared_ptr<CStoreLanes> lanes;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        lanes = m_pAccessData;
    }
    return lanes ? lanes->UnreachableSince() : 0;
}

// Filled in when an outage ends, so during one it still tells of the outage before.
CUserManager::StoreOutageSpan CUserManager::LastStoreOutage() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    return m_lastOutage;
}

// Counts one wait, which handle_store_watch takes off even when the timer is cancelled, since the
// handler then runs with an error.
void CUserManager::ArmStoreWatchTimer() {
    ++m_nStoreWatchWaits;
    m_timerStoreWatch.expires_after(m_timing.StoreWatchPeriod);
    m_timerStoreWatch.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_store_watch(error); }));
}

void CUserManager::handle_store_watch(const boost::system::error_code& error) {
    --m_nStoreWatchWaits;
    if (error || m_bClosing) {
        return;
    }
    std::shared_ptr<CStoreLanes> lanes;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        lanes = m_pAccessData;
    }
    if (!lanes || !lanes->CanBeUnreachable()) {
        // Files on the installation's own disk: nothing to watch, and nothing kept for them
        // that a start did not store.
        ArmStoreWatchTimer();
        return;
    }
    // The question waits for the back end: it goes to the blocking threads, and the next one is
    // asked once it is answered. Counted as a wait, so that closing waits for it.
    ++m_nStoreWatchWaits;
    auto back = std::make_shared<bool>(false);
    g_RunBlockingThen(
        m_strand,
        [this, back] {
            // An exception stops here, so that the next step still runs and arms the timer.
            try {
                ProbeStore();
                const std::time_t since = StoreUnreachableSince();
                *back = NoteStoreState(since);
                // Tried at each probe that finds the store answering, not just the first after an
                // outage, so bookings whose write failed get another turn.
                if (since == 0) {
                    ApplyKeptBookings();
                }
            } catch (const std::exception&) {
            }
        },
        [this, back] {
            // Taken off before the test for closing, or closing would wait for a count that never
            // falls.
            --m_nStoreWatchWaits;
            if (m_bClosing) {
                return;
            }
            if (*back) {
                // Counters the store refused meanwhile are written now, not at the next retry.
                ArmSaveTimer(std::chrono::milliseconds(0));
            }
            ArmStoreWatchTimer();
        },
        m_strDomain);
}

// True just at the change from down to up: for 0, 100, 100, 0, 0 the results are false, false,
// false, true, false, with one log line at each change.
bool CUserManager::NoteStoreState(std::time_t down_since) {
    bool back = false;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        const long long period =
            std::chrono::duration_cast<std::chrono::seconds>(m_timing.StoreWatchPeriod).count();
        if (down_since != 0 && m_watchedOutageSince == 0) {
            m_watchedOutageSince = down_since;
            CStdStr line;
            line.Format(
                "The account store (%s) does not answer since %s: logins are refused until it "
                "does, and it is tried again every %lld seconds.",
                m_storeChoice.description.c_str(), ClockText(down_since).c_str(), period);
            AddToDomainLog(DOMAIN_LOG_OTHER_ERROR, line);
        } else if (down_since == 0 && m_watchedOutageSince != 0) {
            m_lastOutage.Began = m_watchedOutageSince;
            // The time the return was noticed, which can be later than the return itself.
            m_lastOutage.Ended = Now();
            m_watchedOutageSince = 0;
            AddToDomainLog(DOMAIN_LOG_MESSAGE,
                           "The account store (" + m_storeChoice.description +
                               ") answers again since " + ClockText(m_lastOutage.Ended) +
                               ", after an outage since " + ClockText(m_lastOutage.Began) +
                               ": logins work again.");
            back = true;
        }
    }
    return back;
}
