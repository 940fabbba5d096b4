#include "sftp/sftp_request_worker.h"

#include <algorithm>
#include <utility>

#include "core/heap_trim.h"

namespace {

// Workers waiting after a flood: what their floods left below the ends of the heaps goes back
// once a few wait at once.
CHeapTrimWhenQuiet g_quiet_workers{4};

}  // namespace

CSftpRequestWorker::CSftpRequestWorker(ProcessFn process, WakeFn wake)
    : m_process(std::move(process)), m_wake(std::move(wake)) {
    m_thread = std::thread([this] {
        Run();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            CStdStr().swap(m_input);
            CStdStr().swap(m_output);
        }
        // What this session's requests and replies took goes back with the thread, rather than
        // staying with its heap.
        g_TrimThreadHeap();
    });
}

CSftpRequestWorker::~CSftpRequestWorker() { Stop(); }

size_t CSftpRequestWorker::Add(const char* data, size_t size) {
    CStdStr buffer(data, size);
    return Add(buffer);
}

size_t CSftpRequestWorker::Add(CStdStr& data) {
    std::lock_guard<std::mutex> lock(m_lock);
    const size_t size = data.size();
    if (m_bEnded || m_bStop) {
        data.clear();
        return size;
    }
    const size_t taken = std::min(size, RoomLocked());
    if (taken == 0) {
        return 0;
    }
    if (m_input.empty() && taken == size) {
        // The buffers change hands; the emptied one comes back for the next bytes.
        m_input.swap(data);
    } else {
        m_input.append(data, 0, taken);
        data.erase(0, taken);
    }
    m_changed.notify_one();
    return taken;
}

CSftpRequestWorker::State CSftpRequestWorker::Take(CStdStr& out) {
    std::lock_guard<std::mutex> lock(m_lock);
    State state;
    state.busy = !m_bEnded && (m_bWorking || !m_input.empty());
    state.ended = m_bEnded;
    state.room = RoomLocked();
    if (m_output.empty()) {
        return state;
    }
    state.took = true;
    const bool was_full = m_output.size() >= kMaxOutput;
    if (out.empty()) {
        out.swap(m_output);
    } else {
        out += m_output;
        m_output.clear();
    }
    if (was_full) {
        m_changed.notify_one();
    }
    return state;
}

size_t CSftpRequestWorker::RoomLocked() const {
    const size_t held = m_input.size() + m_nUnanswered;
    return held < kMaxInput ? kMaxInput - held : 0;
}

void CSftpRequestWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
        m_changed.notify_one();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

template <typename Ready, typename Release>
void CSftpRequestWorker::WaitTrimming(std::unique_lock<std::mutex>& lock, Ready ready,
                                      Release release) {
    if (m_nSinceTrim >= kTrimAfterBytes && !m_changed.wait_for(lock, kIdleTrimWait, ready)) {
        m_nSinceTrim = 0;
        if (m_input.empty()) {
            CStdStr().swap(m_input);
        }
        lock.unlock();
        release();
        g_TrimThreadHeap();
        if (!m_bCountedQuiet) {
            m_bCountedQuiet = true;
            g_quiet_workers.Quiet();
        }
        lock.lock();
    }
    m_changed.wait(lock, ready);
    if (m_bCountedQuiet) {
        m_bCountedQuiet = false;
        g_quiet_workers.Busy();
    }
}

void CSftpRequestWorker::Run() {
    CStdStr work;
    CStdStr batch;
    CStdStr replies;
    std::unique_lock<std::mutex> lock(m_lock);
    // The worker's own buffers keep no more than they hold while it waits.
    const auto release = [&] {
        work.shrink_to_fit();
        CStdStr().swap(batch);
        CStdStr().swap(replies);
    };
    // Hands the replies made so far over and tells how much input is still unanswered; false
    // once stopped. A full hand-over waits until the connection thread has taken them.
    const auto publish = [&] {
        m_nUnanswered = work.size();
        if (m_output.empty()) {
            m_output.swap(replies);
        } else {
            m_output += replies;
        }
        replies.clear();
        const bool full = m_output.size() >= kMaxOutput;
        lock.unlock();
        m_wake();
        lock.lock();
        if (full) {
            WaitTrimming(
                lock, [this] { return m_bStop || m_output.size() < kMaxOutput; }, release);
        }
        return !m_bStop;
    };
    while (!m_bStop) {
        // New input, and room for the replies it brings.
        WaitTrimming(
            lock, [this] { return m_bStop || (!m_input.empty() && m_output.size() < kMaxOutput); },
            release);
        if (m_bStop) {
            break;
        }
        if (work.empty()) {
            work.swap(m_input);
        } else {
            work += m_input;
        }
        m_input.clear();
        m_nUnanswered = work.size();
        m_bWorking = true;
        lock.unlock();

        bool ended = false;
        bool stopped = false;
        size_t answered = 0;
        while (!work.empty() && !stopped) {
            const int consumed = m_process(work, batch);
            if (consumed < 0) {
                ended = true;
                break;
            }
            work.erase(0, static_cast<size_t>(consumed));
            answered += static_cast<size_t>(consumed);
            m_nSinceTrim += static_cast<size_t>(consumed) + batch.size();
            if (replies.empty()) {
                replies.swap(batch);
            } else {
                replies += batch;
            }
            // A download's replies leave while the next ones are read from the file, and an
            // upload's next writes come in while these are written.
            if (replies.size() >= kMaxOutput / 4 || answered >= kMaxInput / 4) {
                answered = 0;
                lock.lock();
                stopped = !publish();
                lock.unlock();
            }
            if (consumed == 0) {
                break;
            }
        }

        lock.lock();
        m_bWorking = false;
        m_nUnanswered = work.size();
        m_bEnded = m_bEnded || ended;
        // Also with no replies: the connection thread learns that nothing is left to answer.
        if (!stopped) {
            publish();
        }
    }
}
