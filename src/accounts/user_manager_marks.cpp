/*
 * Keeps threads from changing the same account record while a store call runs without the account
 * lock. A thread marks a user or group name through RecordMarks, whose destructor gives the marks
 * back, and a name whose call is still unanswered is pinned until the answer arrives. WriterTurn
 * admits one thread at a time to longer work. All waiting is done on m_mutex, so code that frees a
 * mark, a pin or the turn must call Notify.
 */
#include <utility>

#include "accounts/user_manager.h"

// The mutex goes to m_released before the body takes a lane. Without lanes no lease exists, and
// LeftRunning gives null.
CUserManager::StoreAccess::StoreAccess(CAccountMutex& mutex,
                                       const std::shared_ptr<CStoreLanes>& lanes)
    : m_released(mutex) {
    if (lanes) {
        m_lease.emplace(CStoreLanes::Take(lanes));
    }
}

std::shared_ptr<CStoreLanes::Pending> CUserManager::StoreAccess::LeftRunning() const {
    return m_lease ? m_lease->LeftRunning() : nullptr;
}

CUserManager::StoreAccess CUserManager::Store() {
    // The shared pointer is copied under the lock, so the lanes outlive a replacement of
    // m_pAccessData. The block ends that lock before StoreAccess gets the mutex.
    std::shared_ptr<CStoreLanes> lanes;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        lanes = m_pAccessData;
    }
    return StoreAccess(m_mutex, lanes);
}

CUserManager::WriteOutcome CUserManager::OutcomeOf(bool stored, const StoreAccess& store) {
    if (stored) {
        return WriteOutcome::Stored;
    }
    // Asked before Unreachable, so that a write which may have landed is not reported as one that
    // did not.
    if (store->OutcomeUnknown()) {
        return WriteOutcome::Unknown;
    }
    return store->Unreachable() ? WriteOutcome::Unreachable : WriteOutcome::Refused;
}

// A thread that holds marks may not wait for more: two threads, each wanting the other's record,
// would block each other. The owner of the turn is exempt, as there is only one.
bool CUserManager::MayWaitForMarks() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const std::thread::id me = std::this_thread::get_id();
    const auto held = m_marksHeld.find(me);
    return held == m_marksHeld.end() || held->second == 0 ||
           (m_nTurnDepth > 0 && m_turnOwner == me);
}

// A thread's own mark does not count, but a pin stops every thread, including the one whose call
// caused it.
bool CUserManager::MarkedByOther(bool is_user, const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto& marks = is_user ? m_userMarks : m_groupMarks;
    const auto& pinned = is_user ? m_pinnedUsers : m_pinnedGroups;
    const auto mark = marks.find(name);
    return (mark != marks.end() && mark->second.Owner != std::this_thread::get_id()) ||
           pinned.count(name) != 0;
}

bool CUserManager::WaitForMarks(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    return m_mutex.WaitChange(deadline);
}

bool CUserManager::MarkRecord(bool is_user, const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // One deadline covers the whole loop, so repeated wake-ups do not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.StoreCallBound;
    while (MarkedByOther(is_user, name)) {
        if (!MayWaitForMarks() || !WaitForMarks(deadline)) {
            // A last look, so that a name freed just as the wait ended is still taken.
            if (MarkedByOther(is_user, name)) {
                return false;
            }
        }
    }
    Mark& mark = (is_user ? m_userMarks : m_groupMarks)[name];
    mark.Owner = std::this_thread::get_id();
    // Marks nest: a name marked twice by its thread must be unmarked twice. m_marksHeld counts
    // across all names.
    ++mark.Count;
    ++m_marksHeld[mark.Owner];
    return true;
}

void CUserManager::UnmarkRecord(bool is_user, const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    auto& marks = is_user ? m_userMarks : m_groupMarks;
    const auto mark = marks.find(name);
    if (mark == marks.end() || mark->second.Owner != std::this_thread::get_id()) {
        return;
    }
    const auto held = m_marksHeld.find(mark->second.Owner);
    if (held != m_marksHeld.end() && --held->second <= 0) {
        m_marksHeld.erase(held);
    }
    if (--mark->second.Count <= 0) {
        marks.erase(mark);
        m_mutex.Notify();
    }
}

void CUserManager::PinUntilAnswered(const std::shared_ptr<CStoreLanes::Pending>& call, bool is_user,
                                    const CStdStr& name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    ++(is_user ? m_pinnedUsers : m_pinnedGroups)[name];
    // The callback uses this manager, which must therefore outlive the call.
    ++m_nUnansweredCalls;
    call->Then([this, is_user, name] {
        std::lock_guard<CAccountMutex> held(m_mutex);
        auto& pinned = is_user ? m_pinnedUsers : m_pinnedGroups;
        const auto entry = pinned.find(name);
        if (entry != pinned.end() && --entry->second <= 0) {
            pinned.erase(entry);
        }
        --m_nUnansweredCalls;
        m_mutex.Notify();
        // The saver writes what the record holds now, or reads back what the call stored.
        HurrySaver();
    });
}

void CUserManager::NoteRecordBusy() { g_NoteStoreRefusal("the account store cannot be reached"); }

// Gives back whatever was marked, on early returns too.
CUserManager::RecordMarks::~RecordMarks() {
    std::lock_guard<CAccountMutex> lock(m_manager.m_mutex);
    for (auto entry = m_marked.rbegin(); entry != m_marked.rend(); ++entry) {
        m_manager.UnmarkRecord(entry->first, entry->second);
    }
}

bool CUserManager::RecordMarks::Take(bool is_user, const CStdStr& name) {
    if (!m_manager.MarkRecord(is_user, name)) {
        return false;
    }
    // Noted only after success, so the destructor never returns a mark that was not obtained.
    m_marked.emplace_back(is_user, name);
    return true;
}

CUserManager::WriterTurn::WriterTurn(CUserManager& manager) : m_manager(manager) {
    std::lock_guard<CAccountMutex> lock(m_manager.m_mutex);
    const std::thread::id me = std::this_thread::get_id();
    // Waits without a deadline, and looks again after each wake-up because marks and pins notify
    // the same mutex. Turns nest for their owner.
    while (m_manager.m_nTurnDepth > 0 && m_manager.m_turnOwner != me) {
        m_manager.m_mutex.WaitChange();
    }
    m_manager.m_turnOwner = me;
    ++m_manager.m_nTurnDepth;
}

CUserManager::WriterTurn::~WriterTurn() {
    std::lock_guard<CAccountMutex> lock(m_manager.m_mutex);
    if (--m_manager.m_nTurnDepth == 0) {
        m_manager.m_turnOwner = std::thread::id();
        m_manager.m_mutex.Notify();
    }
}
