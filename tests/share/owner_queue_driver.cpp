/*
 * Drives two job queues through the share properties with jobs that block, so a unit stays held
 * until a test gives it back. Take submits a job that waits at the driver's gate; Release lets one
 * of that owner's jobs through and polls until the queue holds fewer. The driver keeps its own
 * count for each owner, raised by a granted Take and lowered by Release or by a dropped job, which
 * also fills in the outcome of the Take under way. At the end the gate must open before the queue
 * is destroyed.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/owner_queue.h"
#include "core/thumbnail_queue.h"
#include "share/share_drivers.h"

namespace {

// Jobs that run until the driver lets one of their owner's go.
class CReleaseGate {
public:
    ~CReleaseGate() { OpenAll(); }
    void Pass(const CShareOwner& owner) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Permits are counted, so a Let that comes before its job has started is not lost: the job
        // finds it here and passes without waiting.
        m_changed.wait(lock, [&] { return m_bOpen || m_released[owner] > 0; });
        if (!m_bOpen) {
            --m_released[owner];
        }
    }
    void Let(const CShareOwner& owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_released[owner];
        // Jobs of different owners wait on this one condition variable: waking a single thread
        // could pick one without a permit and leave the right one asleep.
        m_changed.notify_all();
    }
    void OpenAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<CShareOwner, size_t> m_released;
    bool m_bOpen = false;
};

// What the driver saw of a queue's jobs: granted, then run, or dropped for another's.
class CQueueDriverBase : public CShareDriver {
public:
    void Release(const CShareOwner& owner) override {
        // Read before the gate lets the job go: read afterwards, the job might already have ended
        // and the loop would wait for a second one. The owner must hold a unit; with an empty
        // queue the unsigned comparison stays true until the 30 seconds are up.
        const size_t before = QueueHeld();
        m_gate.Let(owner);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (QueueHeld() >= before) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << owner.group << "/" << owner.member << " gave nothing back";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Count(owner, false);
    }
    size_t Held(const CShareOwner& owner) override {
        const auto found = m_held.find(owner);
        return found == m_held.end() ? 0 : found->second;
    }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& owner : m_held) {
            held += owner.first.group == group ? owner.second : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    size_t Bound() const override { return 64; }

protected:
    virtual size_t QueueHeld() const = 0;

    void Count(const CShareOwner& owner, bool taken) {
        size_t& held = m_held[owner];
        // An owner holding nothing has no entry. Lowering needs a count of at least 1, since 0 - 1
        // wraps round in size_t.
        held = taken ? held + 1 : held - 1;
        if (held == 0) {
            m_held.erase(owner);
        }
    }
    // A queued job dropped for another owner's: for the one being taken, unless the queue
    // ends.
    void Dropped(const CShareOwner& owner) {
        Count(owner, false);
        if (m_pTaking) {
            m_pTaking->displaced = true;
            m_pTaking->gave_way = owner;
        }
    }

    // The outcome of the Take under way.
    Outcome* m_pTaking = nullptr;

    // Before the queue in the derived drivers, so that their jobs can end.
    CReleaseGate m_gate;

private:
    std::map<CShareOwner, size_t> m_held;
};

// The owner queue with threads that run one job of an owner at a time.
class COwnerQueueDriver : public CQueueDriverBase {
public:
    // Runs before m_queue is destroyed, whereas the gate's own destructor runs after it, too late
    // for jobs still blocked in Pass.
    ~COwnerQueueDriver() override { m_gate.OpenAll(); }

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        m_pTaking = &outcome;
        outcome.refused = m_queue.Submit(
            owner, [this, owner] { m_gate.Pass(owner); }, [this, owner] { Dropped(owner); });
        m_pTaking = nullptr;
        outcome.granted = outcome.refused == CShareLevel::None;
        if (outcome.granted) {
            Count(owner, true);
        }
        return outcome;
    }
    size_t AloneAtLeast() const override { return kOwnerShare; }
    // Four members with their share of 4 each make up the 16.
    size_t GroupAloneAtLeast() const override { return kCapacity; }
    size_t Capacity() const override { return kCapacity; }

private:
    static constexpr size_t kCapacity = 16;
    static constexpr size_t kOwnerShare = 4;

    size_t QueueHeld() const override { return m_queue.Held(); }

    COwnerQueue m_queue{3, kCapacity, kOwnerShare};
};

// The thumbnail queue with the server's limits. A dropped picture's work is destroyed unmade:
// that tells whose gave way.
class CThumbnailQueueDriver : public CQueueDriverBase {
public:
    ~CThumbnailQueueDriver() override { m_gate.OpenAll(); }

    Outcome Take(const CShareOwner& owner) override {
        // The queued work owns the witness through its shared_ptr, so the destructor runs when the
        // last copy of that work goes. Work that passed the gate has set made and reports nothing;
        // work destroyed before that calls Dropped, which lowers its owner's count.
        struct Witness {
            std::function<void()> dropped;
            std::atomic<bool> queued{false};
            std::atomic<bool> made{false};
            ~Witness() {
                if (queued && !made) {
                    dropped();
                }
            }
        };
        Outcome outcome;
        auto witness = std::make_shared<Witness>();
        witness->dropped = [this, owner] { Dropped(owner); };
        m_pTaking = &outcome;
        const CThumbnailQueue::Answer answer = m_queue.Submit(
            owner, "picture " + std::to_string(++m_nPictures), "1",
            [this, owner, witness] {
                m_gate.Pass(owner);
                witness->made = true;
                return true;
            },
            &outcome.refused);
        m_pTaking = nullptr;
        outcome.granted = answer == CThumbnailQueue::Answer::kQueued;
        if (outcome.granted) {
            Count(owner, true);
            // Set only once the count is raised: a refused picture's witness dies with queued
            // false, and no count is lowered for it.
            witness->queued = true;
        }
        return outcome;
    }
    size_t AloneAtLeast() const override { return CThumbnailQueue::kOwnerShare; }
    size_t GroupAloneAtLeast() const override { return CThumbnailQueue::kCapacity; }
    size_t Capacity() const override { return CThumbnailQueue::kCapacity; }

private:
    size_t QueueHeld() const override { return m_queue.Held(); }

    size_t m_nPictures = 0;
    CThumbnailQueue m_queue;
};

}  // namespace

CSharePool g_OwnerQueuePool() {
    return {"owner queue", [] { return std::make_unique<COwnerQueueDriver>(); }};
}

CSharePool g_ThumbnailQueuePool() {
    return {"thumbnail queue", [] { return std::make_unique<CThumbnailQueueDriver>(); }};
}
