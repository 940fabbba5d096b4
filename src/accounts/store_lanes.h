#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/access_data_interface.h"
#include "core/std_string.h"

// The connections of one account store, each serving one call at a time, so that a call waiting
// on a slow back end holds only its own connection. A store that opens no others
// (MoreConnections is empty, as the XML files) is one lane whose calls run on the caller's
// thread. A store that does gets up to `most` lanes, opened as calls need them; each runs its
// calls on a thread of its own and answers the caller within `bound` whatever the driver does. A
// call still running then counts as unanswered (a write's outcome as unknown) and is left to
// finish on its own with its connection; the next call opens another. Connections beyond the
// first close once they have been idle for kIdleLife, by a thread of the pool's own that sleeps
// until the next of them is due, so that none waits for the next call to go.
class CStoreLanes : public std::enable_shared_from_this<CStoreLanes> {
public:
    // A call left running.
    class Pending {
    public:
        virtual ~Pending() = default;
        // Runs `then` once the call has answered, on the thread that ran it, or at once when it
        // has already.
        virtual void Then(std::function<void()> then) = 0;
    };
    // Writes a line to the domain log.
    using Note = std::function<void(const CStdStr& line)>;
    static constexpr std::chrono::seconds kIdleLife{60};

    CStoreLanes(std::unique_ptr<CAccess_Data_Interface> first, size_t most,
                std::chrono::milliseconds bound, Note note,
                std::chrono::milliseconds idle_life = kIdleLife);
    ~CStoreLanes();
    CStoreLanes(const CStoreLanes&) = delete;
    CStoreLanes& operator=(const CStoreLanes&) = delete;

    struct Lane;
    // One lane for the life of the object.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        CAccess_Data_Interface* operator->() const;
        // The last call through this lease ran past the bound and was left running; null when
        // it answered.
        std::shared_ptr<Pending> LeftRunning() const;

    private:
        friend class CStoreLanes;
        Lease(std::shared_ptr<CStoreLanes> lanes, Lane* lane);

        std::shared_ptr<CStoreLanes> m_pLanes;
        Lane* m_pLane;
    };

    // A free lane; a new one when none is free and fewer than `most` are open; otherwise waits
    // for one. Call it holding no lock that a call through a lane waits for.
    static Lease Take(const std::shared_ptr<CStoreLanes>& lanes);
    // Runs `write` (a write of the server's own files) with the room the store keeps aside for
    // it. A store of several connections (a database) keeps none, so the write takes no
    // connection that a call to the back end would then wait for or open anew.
    static bool WriteWithReserve(const std::shared_ptr<CStoreLanes>& lanes, const CStdStr& path,
                                 const std::function<bool()>& write);
    // Runs each on every lane in turn, waiting for those in use.
    void ForEachLane(const std::function<void(CAccess_Data_Interface&)>& each);
    // Since when the store's back end has not answered (see OutageSince); 0 while it answers.
    // Waits for no lane.
    std::time_t UnreachableSince() const;
    // Whether the store has a back end that can stop answering (a database).
    bool CanBeUnreachable() const { return static_cast<bool>(m_outage); }

private:
    class BoundedLane;
    struct LaneCore;
    struct LaneCall;
    // The thread of a bounded lane: runs each call handed over until told to stop, or until a
    // call it ran was left running by its caller; the store goes with the last hold of the core.
    static void ServeLane(std::shared_ptr<LaneCore> core);

    void Give(Lane* lane);
    // The closing thread: closes each lane but the first once it has been idle for m_idleLife,
    // until the pool goes.
    void CloseIdleLanes();

    std::mutex m_mutex;
    std::condition_variable m_free;
    // Wakes the closing thread: a lane went idle, or the pool goes.
    std::condition_variable m_idleChanged;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    CAccess_Data_Interface::Opener m_open;
    CAccess_Data_Interface::OutageClock m_outage;
    size_t m_nMost;
    std::chrono::milliseconds m_bound;
    Note m_note;
    std::chrono::milliseconds m_idleLife;
    bool m_bClosing = false;
    // Started with the first lane beyond the first.
    std::thread m_closer;
};
