/*
 * Lets checksum jobs read in turns on detached threads of their own. Submit enters a job into
 * m_line, and Grant hands it a reader and, on its first turn, a thread that goes through Run. The
 * work calls NextTurn between pieces, which may put the job back in line and block in AwaitTurn
 * until Grant picks it again. A watch thread answers jobs that got no first turn or no thread.
 * m_mutex guards the line and the thread count, and the callbacks run without it.
 */
#include "core/checksum_queue.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

// Only Submit enters jobs into m_line, and all are of this type, so the casts back from
// CChecksumLine::Job hold.
struct CChecksumQueue::Job : CChecksumLine::Job {
    ChecksumWork work;
    std::function<void()> done;
    ChecksumRefused refused;
    std::function<bool()> client_gone;
    std::chrono::steady_clock::time_point start_by;
    std::condition_variable wake;
};

namespace {

ChecksumRefusal RefusalAt(CShareLevel full) {
    switch (full) {
        case CShareLevel::Member:
            return ChecksumRefusal::kAccountBusy;
        case CShareLevel::Group:
            return ChecksumRefusal::kDomainBusy;
        default:
            return ChecksumRefusal::kServerBusy;
    }
}

}  // namespace

CChecksumQueue::CChecksumQueue() : CChecksumQueue(Limits()) {}

CChecksumQueue::CChecksumQueue(const Limits& limits) : m_limits(limits), m_line(limits) {
    m_watcher = std::thread([this] { WatchStartWaits(); });
}

CChecksumQueue::~CChecksumQueue() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Set under the lock, so that no thread can test the flag, miss the wake-up and then sleep
        // on.
        m_bStop = true;
        for (const CChecksumLine::JobPtr& job : m_line.Waiting()) {
            static_cast<Job&>(*job).wake.notify_one();
        }
        m_watch.notify_all();
        // The detached threads use this object until they have counted themselves out; the wait
        // releases the lock they need for that.
        m_threadEnded.wait(lock, [this] { return m_nThreads == 0; });
    }
    m_watcher.join();
}

CChecksumQueue& CChecksumQueue::Shared() {
    // Never destroyed: a checksum may still run while the process ends.
    static auto* queue = new CChecksumQueue();
    return *queue;
}

bool CChecksumQueue::Submit(const ChecksumAccount& owner, ChecksumWork work,
                            std::function<void()> done, ChecksumRefused refused,
                            std::function<bool()> client_gone) {
    auto job = std::make_shared<Job>();
    job->owner = owner;
    job->work = std::move(work);
    job->done = std::move(done);
    job->refused = std::move(refused);
    job->client_gone = std::move(client_gone);
    job->start_by = std::chrono::steady_clock::now() + m_limits.start_wait;
    // Stays so when the queue is stopping: the job never enters the line and is refused as
    // kServerBusy.
    CShareLevel full = CShareLevel::Server;
    std::vector<CChecksumLine::JobPtr> gave_way;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStop) {
            full = m_line.Enter(job, gave_way);
        }
        for (const CChecksumLine::JobPtr& left : gave_way) {
            static_cast<Job&>(*left).wake.notify_one();
        }
        if (full == CShareLevel::None) {
            Grant();
            // The watch thread may be sleeping without a time limit because no unstarted job was
            // in line; it has to learn of this start_by.
            if (!job->started) {
                m_watch.notify_one();
            }
        }
    }
    // Those that gave way waited for a first turn, and no thread of theirs answers, or for a
    // place again: their threads wake to answer.
    for (const CChecksumLine::JobPtr& left : gave_way) {
        Job& leaving = static_cast<Job&>(*left);
        if (leaving.started) {
            continue;
        }
        // Out of the line, the job can't be reached by Grant or the watch thread any more, so this
        // thread alone answers it and needs no lock.
        leaving.refused(RefusalAt(leaving.full));
        leaving.work = nullptr;
        leaving.refused = nullptr;
        leaving.done = nullptr;
        leaving.client_gone = nullptr;
    }
    if (full != CShareLevel::None) {
        job->refused(RefusalAt(full));
        return false;
    }
    return true;
}

size_t CChecksumQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_line.Jobs().Held();
}

size_t CChecksumQueue::UnderWay() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_line.Places().Held();
}

size_t CChecksumQueue::Threads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nThreads;
}

void CChecksumQueue::Run(const JobPtr& job) {
    auto turn_began = std::chrono::steady_clock::now();
    try {
        // turn_began lives on this thread's stack and NextTurn moves it on with each new turn. A
        // std::exception ends only this job, and its done still runs.
        job->work([&] { return NextTurn(job, turn_began); });
    } catch (const std::exception&) {
    }
    // What the job holds (a connection) goes before its place is given to another.
    job->work = nullptr;
    job->client_gone = nullptr;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = job->dropped;
    }
    if (dropped) {
        job->refused(RefusalAt(job->full));
    } else {
        job->done();
    }
    job->done = nullptr;
    job->refused = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does nothing for a dropped job, which Enter already took out. For others it frees the reader
    // and place that Grant then hands on.
    m_line.Leave(job);
    Grant();
    if (--m_nThreads == 0) {
        // Notified under the lock: the destructor can't return from its wait, and destroy the
        // condition variable, before this thread lets go.
        m_threadEnded.notify_all();
    }
}

bool CChecksumQueue::NextTurn(const JobPtr& job,
                              std::chrono::steady_clock::time_point& turn_began) {
    if (m_bStop) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Most pieces end here without the lock: with a slice of 100 ms, a call 40 ms into the turn
    // just reads on. No drop is missed, since a job that is reading can be dropped only after its
    // place was taken, which set giving_way.
    if (!job->giving_way && now - turn_began < m_limits.slice) {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Comes before Yield, which would put a job that Enter has already removed back into the line.
    if (job->dropped) {
        return true;
    }
    if (job->giving_way) {
        m_line.Yield(job);
    } else if (m_line.Waits()) {
        m_line.HandBack(job);
    } else {
        turn_began = now;
        return m_bStop;
    }
    // May pick this very job again; then reading is already set and AwaitTurn returns at once.
    Grant();
    if (!AwaitTurn(job, lock)) {
        return true;
    }
    turn_began = std::chrono::steady_clock::now();
    return false;
}

bool CChecksumQueue::AwaitTurn(const JobPtr& job, std::unique_lock<std::mutex>& lock) {
    while (!job->reading && !job->dropped && !m_bStop) {
        if (job->wake.wait_for(lock, m_limits.gone_check,
                               [&] { return job->reading || job->dropped || m_bStop.load(); })) {
            break;
        }
        if (!job->client_gone) {
            continue;
        }
        // Asked without the queue's lock: the session takes its own.
        lock.unlock();
        const bool gone = job->client_gone();
        lock.lock();
        // While the lock was released, Grant may have given the job a reader. Then it keeps that
        // turn, and its client is asked about again in its next wait.
        if (gone && !job->reading) {
            m_line.Leave(job);
            Grant();
            return false;
        }
    }
    return job->reading && !m_bStop;
}

// The caller holds m_mutex. Each round gives out one reader, until none is free or no job in line
// may read.
void CChecksumQueue::Grant() {
    while (!m_bStop) {
        const JobPtr job = std::static_pointer_cast<Job>(m_line.Next());
        if (!job) {
            return;
        }
        // Taken before Read, which marks the job as started when it gets its first place.
        const bool first = !job->started;
        // Those whose places it takes yield at their next piece, by themselves.
        std::vector<CChecksumLine::JobPtr> yielding;
        if (!m_line.Read(job, yielding)) {
            return;
        }
        if (first) {
            try {
                std::thread([this, job] { Run(job); }).detach();
            } catch (const std::system_error&) {
                // The reader and place go back at once, so the loop can serve the next job. The
                // refusal is left to the watch thread because callbacks must not run under the
                // lock held here.
                m_line.Leave(job);
                m_unthreaded.push_back(job);
                m_watch.notify_one();
                continue;
            }
            // Counted after the start without a race: the new thread needs the lock held here
            // before it can count itself out.
            ++m_nThreads;
        }
        job->wake.notify_one();
    }
}

void CChecksumQueue::WatchStartWaits() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
        JobPtr refused;
        CShareLevel full = CShareLevel::Server;
        if (!m_unthreaded.empty()) {
            refused = m_unthreaded.front();
            m_unthreaded.pop_front();
        } else {
            // Jobs enter the line unstarted in the order of their start_by, and keep it.
            const auto& line = m_line.Waiting();
            const auto first =
                std::find_if(line.begin(), line.end(),
                             [](const CChecksumLine::JobPtr& job) { return !job->started; });
            if (first == line.end()) {
                m_watch.wait(lock);
                continue;
            }
            const JobPtr job = std::static_pointer_cast<Job>(*first);
            if (std::chrono::steady_clock::now() < job->start_by) {
                // Only the first unstarted job matters, as it is due first: submitted at 10 s with
                // a start wait of 5 s, it is refused at 15 s. After any wake-up the line is looked
                // at afresh, since the job may have begun or left.
                m_watch.wait_until(lock, job->start_by);
                continue;
            }
            full = m_line.Expire(job);
            refused = job;
        }
        lock.unlock();
        refused->refused(RefusalAt(full));
        refused->work = nullptr;
        refused->done = nullptr;
        refused->refused = nullptr;
        lock.lock();
    }
}
