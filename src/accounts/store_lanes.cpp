/*
 * Hands out store connections to one caller at a time and, for stores that can open more, runs
 * each call on a separate thread so the caller can stop waiting. Take marks a lane busy and
 * returns a lease; calls through it reach Run and Post, which pass them to ServeLane through a
 * shared LaneCore and wait there. If the wait runs out, the lane drops its core, is dead from then
 * on, and Give takes it out of the pool. The pool's m_mutex guards the list of lanes; each core's
 * own mutex guards the call under way.
 */
#include "accounts/store_lanes.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

struct CStoreLanes::Lane {
    std::unique_ptr<CAccess_Data_Interface> store;
    // Points at the object in store when that is a BoundedLane, and is null when calls run on the
    // caller's thread. Not owned.
    BoundedLane* bounded = nullptr;
    bool busy = false;
    // Set by Give. A lane opened by Take starts busy, so Give has stamped it before CloseIdleLanes
    // can act on it.
    std::chrono::steady_clock::time_point idle_since;
};

// One call handed to a lane's thread, with what the store said about it.
struct CStoreLanes::LaneCall : CStoreLanes::Pending {
    std::function<void(CAccess_Data_Interface&)> work;
    // Keeps the mutex alive for Then after the lane has let its core go. The core points back at
    // the call until ServeLane resets that pointer, which breaks the cycle.
    std::shared_ptr<LaneCore> core;
    bool done = false;
    // Set by Post when its wait runs out; it tells ServeLane to run the continuations and end its
    // thread.
    bool left = false;
    bool unreachable = false;
    bool outcome_unknown = false;
    // The reason the store noted for a page, on the lane's thread.
    CStdStr refusal;
    bool refusal_unknown = false;
    std::vector<std::function<void()>> then;

    void Then(std::function<void()> next) override;
};

// Shared by the lane, its thread and its calls. The mutex guards call, stop and the fields of the
// call; the store is used by the lane's thread without it.
struct CStoreLanes::LaneCore {
    std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<CAccess_Data_Interface> store;
    std::shared_ptr<LaneCall> call;
    bool stop = false;
};

void CStoreLanes::LaneCall::Then(std::function<void()> next) {
    // ServeLane sets done and takes the list under this same mutex, so for a call left running a
    // continuation is either queued in time or run here, not lost and not run twice.
    std::unique_lock<std::mutex> lock(core->mutex);
    if (!done) {
        then.push_back(std::move(next));
        return;
    }
    // Let go first, as next may call Then again and the mutex is not recursive.
    lock.unlock();
    next();
}

void CStoreLanes::ServeLane(std::shared_ptr<LaneCore> core) {
    std::unique_lock<std::mutex> lock(core->mutex);
    while (true) {
        core->wake.wait(lock, [&] { return core->call || core->stop; });
        if (!core->call) {
            return;
        }
        // An own hold, since core->call is reset below and the caller may drop its hold meanwhile.
        const std::shared_ptr<LaneCall> call = core->call;
        // Post needs the mutex back to return from its timed wait, so holding it during the work
        // would defeat the bound.
        lock.unlock();
        // A reason noted by an earlier call on this thread would otherwise be taken for this
        // one's.
        g_ClearStoreRefusal();
        try {
            // When this throws, the result keeps the failure value that Run put in it, and the
            // call still counts as answered.
            call->work(*core->store);
        } catch (const std::exception&) {
            // Stores answer with results; the call counts as refused.
        }
        // Read here, on the thread that uses the store, and copied into the call, so that the
        // caller learns them without touching the store.
        const bool unreachable = core->store->Unreachable();
        const bool outcome_unknown = core->store->OutcomeUnknown();
        const CStdStr refusal = g_StoreRefusal();
        const bool refusal_unknown = g_StoreOutcomeUnknown();
        lock.lock();
        call->unreachable = unreachable;
        call->outcome_unknown = outcome_unknown;
        call->refusal = refusal;
        call->refusal_unknown = refusal_unknown;
        call->done = true;
        // Frees the arguments held by the closure now; the call itself may live on as a Pending.
        call->work = nullptr;
        core->call.reset();
        if (call->left) {
            std::vector<std::function<void()>> then = std::move(call->then);
            // The continuations run unlocked, so they may call Then or take locks of their own.
            // The list was moved out first, and later ones see done and run at once.
            lock.unlock();
            for (const auto& next : then) {
                next();
            }
            return;
        }
        // The caller waits on the same condition variable as this thread; each has its own
        // condition to tell the wakes apart.
        core->wake.notify_all();
    }
}

// A store whose calls run on a thread of its own, each answered within the bound.
class CStoreLanes::BoundedLane : public CAccess_Data_Interface {
public:
    BoundedLane(std::unique_ptr<CAccess_Data_Interface> store, std::chrono::milliseconds bound,
                Note note)
        : m_core(std::make_shared<LaneCore>()), m_bound(bound), m_note(std::move(note)) {
        m_core->store = std::move(store);
        m_thread = std::thread(ServeLane, m_core);
    }

    ~BoundedLane() override {
        // A dead lane has already detached its thread, so there is nothing to stop or join.
        if (!m_core) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            m_core->stop = true;
        }
        m_core->wake.notify_all();
        m_thread.join();
    }

    // Its connection was left to a call that ran past the bound.
    bool Dead() const { return !m_core; }
    std::shared_ptr<LaneCall> LeftRunning() const { return m_left; }

    void Open() override {
        // Run needs a result type, so calls that return nothing give back a true that is not used.
        Run(false, false, [](CAccess_Data_Interface& store) {
            store.Open();
            return true;
        });
    }
    void Close() override {
        Run(false, false, [](CAccess_Data_Interface& store) {
            store.Close();
            return true;
        });
    }
    bool InitDatabase() override {
        // Counted as a write: when it runs past the bound, its outcome is reported as unknown.
        return Run(true, false, [](CAccess_Data_Interface& store) { return store.InitDatabase(); });
    }
    // Answers from what the last Post recorded, so asking neither waits nor reaches the store.
    bool Unreachable() const override { return m_bUnreachable; }
    bool OutcomeUnknown() const override { return m_bOutcomeUnknown; }
    bool ReleaseReserve() override {
        return Run(false, false,
                   [](CAccess_Data_Interface& store) { return store.ReleaseReserve(); });
    }
    // WriteWithReserve keeps the default, run on the caller's thread: a database keeps no
    // reserve, and a write of the server's own files is never left running on a lane.
    void RetryNow() override {
        Run(false, false, [](CAccess_Data_Interface& store) {
            store.RetryNow();
            return true;
        });
    }

    int GetUserList(const CStdStr& domain, CStdStr& list) override {
        // The store fills this shared copy, not the caller's string, which may be gone by the time
        // a late call writes. It starts with the caller's text, so the store sees what it would
        // have been given directly.
        auto out = std::make_shared<CStdStr>(list);
        const int count = Run(false, 0, [=](CAccess_Data_Interface& store) {
            return store.GetUserList(domain, *out);
        });
        CopyBack(*out, list);
        return count;
    }
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int page, const CStdStr& sort_field,
                        const CStdStr& sort_order) override {
        auto out = std::make_shared<CStdStr>(list);
        const int count = Run(false, 0, [=](CAccess_Data_Interface& store) {
            return store.GetUserListPage(domain, *out, page, sort_field, sort_order);
        });
        CopyBack(*out, list);
        return count;
    }
    void GetPageCount(int& count, int& pages, const CStdStr& domain) override {
        auto out = std::make_shared<std::pair<int, int>>(0, 0);
        Run(false, false, [=](CAccess_Data_Interface& store) {
            store.GetPageCount(out->first, out->second, domain);
            return true;
        });
        // There is no return value to show a failure, so an unanswered call sets both numbers to 0
        // and does not leave the caller's old ones.
        count = m_bAnswered ? out->first : 0;
        pages = m_bAnswered ? out->second : 0;
    }
    bool LoadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password,
                  CUser& user, bool check_password) override {
        auto out = std::make_shared<CUser>(user);
        const bool loaded = Run(false, false, [=](CAccess_Data_Interface& store) {
            return store.LoadUser(domain, user_name, password, *out, check_password);
        });
        // Copied whenever the store answered, also when it returned false, so user then holds
        // whatever the store left in it.
        CopyBack(*out, user);
        return loaded;
    }
    bool StoreUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.StoreUser(domain, user_name, user);
        });
    }
    bool DeleteUser(const CStdStr& domain, const CStdStr& user_name) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.DeleteUser(domain, user_name);
        });
    }
    bool UpdateUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.UpdateUser(domain, user_name, user);
        });
    }
    int GetGroupList(const CStdStr& domain, CStdStr& list) override {
        auto out = std::make_shared<CStdStr>(list);
        const int count = Run(false, 0, [=](CAccess_Data_Interface& store) {
            return store.GetGroupList(domain, *out);
        });
        CopyBack(*out, list);
        return count;
    }
    int GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) override {
        auto out = std::make_shared<CStdStr>(list);
        const int count = Run(false, 0, [=](CAccess_Data_Interface& store) {
            return store.GetGroupListPage(domain, *out, page);
        });
        CopyBack(*out, list);
        return count;
    }
    void GetGroupPageCount(int& count, int& pages, const CStdStr& domain) override {
        auto out = std::make_shared<std::pair<int, int>>(0, 0);
        Run(false, false, [=](CAccess_Data_Interface& store) {
            store.GetGroupPageCount(out->first, out->second, domain);
            return true;
        });
        count = m_bAnswered ? out->first : 0;
        pages = m_bAnswered ? out->second : 0;
    }
    bool LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) override {
        auto out = std::make_shared<CGroup>(group);
        const bool loaded = Run(false, false, [=](CAccess_Data_Interface& store) {
            return store.LoadGroup(domain, group_name, *out);
        });
        CopyBack(*out, group);
        return loaded;
    }
    bool StoreGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                    int operation, const CStdStr& member) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.StoreGroup(domain, group_name, group, operation, member);
        });
    }
    bool DeleteGroup(const CStdStr& domain, const CStdStr& group_name) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.DeleteGroup(domain, group_name);
        });
    }
    bool UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                     const CGroup& group) override {
        return Run(true, false, [=](CAccess_Data_Interface& store) {
            return store.UpdateGroup(domain, group_name, group);
        });
    }
    std::vector<CStdStr> UsersNamingGroup(const CStdStr& domain,
                                          const CStdStr& group_name) override {
        // An unanswered call gives an empty list, the same as a group nobody names; Unreachable
        // tells the two apart.
        return Run(false, std::vector<CStdStr>(), [=](CAccess_Data_Interface& store) {
            return store.UsersNamingGroup(domain, group_name);
        });
    }

private:
    // The call's result, or failure when it did not answer within the bound. Every argument is
    // held by the call itself, so a call left running reads nothing of its caller's.
    template <typename Result, typename Work>
    Result Run(bool write, Result failure, Work work) {
        auto result = std::make_shared<Result>(failure);
        Post(write, [result, work = std::move(work)](CAccess_Data_Interface& store) mutable {
            *result = work(store);
        });
        // After a timeout the lane's thread may still be writing *result, so it is read only when
        // the call answered.
        return m_bAnswered ? *result : failure;
    }

    template <typename Value>
    void CopyBack(const Value& out, Value& target) const {
        if (m_bAnswered) {
            target = out;
        }
    }

    void Post(bool write, std::function<void(CAccess_Data_Interface&)> work) {
        m_left.reset();
        m_bAnswered = false;
        // Once a call was left running, later calls through the same lease fail here at once.
        // Nothing was sent, so the outcome is known even for a write.
        if (!m_core) {
            m_bUnreachable = true;
            m_bOutcomeUnknown = false;
            g_NoteStoreRefusal("the account store cannot be reached");
            return;
        }
        auto call = std::make_shared<LaneCall>();
        call->work = std::move(work);
        call->core = m_core;
        std::unique_lock<std::mutex> lock(m_core->mutex);
        m_core->call = call;
        m_core->wake.notify_all();
        // The condition is checked once more at the deadline, under the mutex, so a call that ends
        // just then counts as answered. Otherwise left is set before the thread can look at it.
        if (!m_core->wake.wait_for(lock, m_bound, [&] { return call->done; })) {
            call->left = true;
            lock.unlock();
            // The thread keeps the connection until the driver gives the call back.
            m_thread.detach();
            // Makes the lane dead. The thread has its own hold on the core, so the store stays
            // until the late call is over.
            m_core.reset();
            m_left = call;
            m_bUnreachable = true;
            m_bOutcomeUnknown = write;
            if (write) {
                g_NoteStoreOutcomeUnknown();
            } else {
                g_NoteStoreRefusal("the account store cannot be reached");
            }
            if (m_note) {
                CStdStr line;
                // Rounds up to whole seconds: 2500 ms gives 3499 / 1000 = 3, and 500 ms gives 1,
                // not 0.
                line.Format(
                    "The account store did not answer within %lld seconds; the call is left to "
                    "finish on its own connection, and the next call opens another.",
                    static_cast<long long>((m_bound.count() + 999) / 1000));
                m_note(line);
            }
            return;
        }
        lock.unlock();
        m_bAnswered = true;
        m_bUnreachable = call->unreachable;
        m_bOutcomeUnknown = call->outcome_unknown;
        // Repeats on the caller's thread what the store noted on the lane's thread. An unknown
        // outcome wins over a reason; with neither, nothing is noted.
        if (call->refusal_unknown) {
            g_NoteStoreOutcomeUnknown();
        } else if (!call->refusal.empty()) {
            g_NoteStoreRefusal(call->refusal);
        }
    }

    // Null once a call was left running; Dead and Post go by this.
    std::shared_ptr<LaneCore> m_core;
    std::thread m_thread;
    std::chrono::milliseconds m_bound;
    Note m_note;
    // This and the flags below describe the last call. They are set on the caller's thread and
    // need no lock, since a lane serves one lease at a time.
    bool m_bAnswered = false;
    bool m_bUnreachable = false;
    bool m_bOutcomeUnknown = false;
    std::shared_ptr<LaneCall> m_left;
};

// The opener and the outage clock are fetched before first is moved into its lane. A most of 0 is
// raised to 1.
CStoreLanes::CStoreLanes(std::unique_ptr<CAccess_Data_Interface> first, size_t most,
                         std::chrono::milliseconds bound, Note note,
                         std::chrono::milliseconds idle_life)
    : m_open(first->MoreConnections()),
      m_outage(first->OutageSince()),
      m_nMost(std::max<size_t>(most, 1)),
      m_bound(bound),
      m_note(std::move(note)),
      m_idleLife(idle_life) {
    auto lane = std::make_unique<Lane>();
    if (m_open) {
        auto bounded = std::make_unique<BoundedLane>(std::move(first), m_bound, m_note);
        lane->bounded = bounded.get();
        lane->store = std::move(bounded);
    } else {
        lane->store = std::move(first);
    }
    m_lanes.push_back(std::move(lane));
}

CStoreLanes::~CStoreLanes() {
    {
        // Set under the lock so that the closing thread cannot check the flag, miss the change and
        // then sleep through the notice.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
    }
    m_idleChanged.notify_all();
    if (m_closer.joinable()) {
        m_closer.join();
    }
}

// Each pass moves out the lanes that are due, or else sleeps until the earliest due time. With a
// life of 60 s and lanes idle since 0 s and 20 s, the pass at 60 s closes one, and the next sleeps
// until 80 s.
void CStoreLanes::CloseIdleLanes() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bClosing) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Lane>> idle;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto lane = m_lanes.begin(); lane != m_lanes.end();) {
            const auto due = (*lane)->idle_since + m_idleLife;
            // Whichever lane stands first is kept, so when the first one dies and is erased, the
            // next takes over its place.
            if (lane == m_lanes.begin() || (*lane)->busy) {
                ++lane;
            } else if (due <= now) {
                idle.push_back(std::move(*lane));
                // Taken off the list while the lock is held, so Take cannot lease a lane that is
                // about to close.
                lane = m_lanes.erase(lane);
            } else {
                next = next ? std::min(*next, due) : due;
                ++lane;
            }
        }
        if (!idle.empty()) {
            // Closed once the pool's lock is let go: a connection may take a moment to say
            // goodbye.
            lock.unlock();
            idle.clear();
            lock.lock();
            // The list may have changed while the lock was open, which makes next stale, so
            // everything is looked at again.
            continue;
        }
        if (next) {
            m_idleChanged.wait_until(lock, *next);
        } else {
            m_idleChanged.wait(lock);
        }
    }
}

CStoreLanes::Lease CStoreLanes::Take(const std::shared_ptr<CStoreLanes>& lanes) {
    std::unique_lock<std::mutex> lock(lanes->m_mutex);
    while (true) {
        // Searched from the front, so light use stays on the early lanes and the later ones grow
        // idle and can close.
        for (const auto& lane : lanes->m_lanes) {
            if (!lane->busy) {
                lane->busy = true;
                return Lease(lanes, lane.get());
            }
        }
        // The count is checked and the new lane added under one hold of the lock, so callers
        // arriving together cannot go past m_nMost.
        if (lanes->m_open && lanes->m_lanes.size() < lanes->m_nMost) {
            if (std::unique_ptr<CAccess_Data_Interface> store = lanes->m_open()) {
                auto lane = std::make_unique<Lane>();
                auto bounded =
                    std::make_unique<BoundedLane>(std::move(store), lanes->m_bound, lanes->m_note);
                lane->bounded = bounded.get();
                lane->store = std::move(bounded);
                lane->busy = true;
                lanes->m_lanes.push_back(std::move(lane));
                if (!lanes->m_closer.joinable()) {
                    // The pool outlives the thread: its destructor ends and joins it.
                    lanes->m_closer = std::thread([pool = lanes.get()] { pool->CloseIdleLanes(); });
                }
                return Lease(lanes, lanes->m_lanes.back().get());
            }
        }
        lanes->m_free.wait(lock);
    }
}

bool CStoreLanes::WriteWithReserve(const std::shared_ptr<CStoreLanes>& lanes, const CStdStr& path,
                                   const std::function<bool()>& write) {
    if (lanes->m_open) {
        return write();
    }
    // The lease is a temporary that lives to the end of the statement, so the lane stays taken
    // while write runs.
    return Take(lanes)->WriteWithReserve(path, write);
}

void CStoreLanes::Give(Lane* lane) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lane->busy = false;
        lane->idle_since = std::chrono::steady_clock::now();
        if (lane->bounded && lane->bounded->Dead()) {
            // Removed before anyone can lease it, which also makes room for Take to open another.
            // Destroying a dead lane joins no thread, so this does not hold up the pool. The
            // pointer lane is invalid afterwards.
            m_lanes.erase(std::find_if(m_lanes.begin(), m_lanes.end(),
                                       [&](const auto& held) { return held.get() == lane; }));
        }
    }
    // Wakes all, because Take and ForEachLane wait on the same variable: a single wake could go to
    // a ForEachLane that has already served this lane, while a Take sleeps on.
    m_free.notify_all();
    m_idleChanged.notify_all();
}

// Goes back to the start of the list after each lane, since lanes may come and go while the lock
// is open. It ends when no unserved lane is left, free or busy.
void CStoreLanes::ForEachLane(const std::function<void(CAccess_Data_Interface&)>& each) {
    std::vector<Lane*> served;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        Lane* next = nullptr;
        bool in_use = false;
        for (const auto& lane : m_lanes) {
            if (std::find(served.begin(), served.end(), lane.get()) != served.end()) {
                continue;
            }
            if (lane->busy) {
                in_use = true;
                continue;
            }
            next = lane.get();
            break;
        }
        if (!next) {
            if (!in_use) {
                return;
            }
            m_free.wait(lock);
            continue;
        }
        next->busy = true;
        served.push_back(next);
        // The call may be slow and Give locks m_mutex itself, so the lock is let go for both.
        lock.unlock();
        each(*next->store);
        Give(next);
        lock.lock();
    }
}

// The clock is set in the constructor and not changed later, so it is read without m_mutex.
std::time_t CStoreLanes::UnreachableSince() const { return m_outage ? m_outage() : 0; }

CStoreLanes::Lease::Lease(std::shared_ptr<CStoreLanes> lanes, Lane* lane)
    : m_pLanes(std::move(lanes)), m_pLane(lane) {}

CStoreLanes::Lease::Lease(Lease&& other) noexcept
    : m_pLanes(std::move(other.m_pLanes)), m_pLane(other.m_pLane) {
    // Leaves the moved-from lease with nothing to give back; otherwise the lane would be freed
    // twice.
    other.m_pLane = nullptr;
}

CStoreLanes::Lease::~Lease() {
    if (m_pLanes && m_pLane) {
        // m_pLanes is released only after this body, so the pool outlives the call to Give even
        // when this was its last holder.
        m_pLanes->Give(m_pLane);
    }
}

// Not to be used on a lease that was moved from, whose lane is null.
CAccess_Data_Interface* CStoreLanes::Lease::operator->() const { return m_pLane->store.get(); }

std::shared_ptr<CStoreLanes::Pending> CStoreLanes::Lease::LeftRunning() const {
    // A store without a bounded lane runs its calls on the caller's thread, so none can be left
    // running.
    return m_pLane->bounded ? m_pLane->bounded->LeftRunning() : nullptr;
}
