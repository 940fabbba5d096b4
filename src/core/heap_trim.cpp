#include "core/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/io_service.h"

namespace {

// Calls within this wait are served by one trim.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

// The largest buffer made again and again (a piece of a file sent); anything larger is mapped on
// its own and unmapped when freed.
constexpr std::size_t kLargestRoutineBlock = 4 * 1024 * 1024 + 64 * 1024;

// Free memory a heap keeps at its end: twice the largest routine block, as the allocator would
// set for itself, so that a buffer freed and made again costs no page faults.
constexpr std::size_t kTrimThreshold = 2 * kLargestRoutineBlock;

struct TrimState {
    std::mutex mutex;
    boost::asio::steady_timer timer{g_io_service()};
    bool armed = false;
};

TrimState& trim_state() {
    // Never destroyed: a timer handler may still be queued when static destructors run.
    static auto* state = new TrimState();
    return *state;
}

}  // namespace

void g_TuneHeap() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestRoutineBlock));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void g_TrimThreadHeap() {
    // Blocks below the mapping threshold come from this thread's heap, at its free end when
    // nothing smaller fits; together they lift that end past the trim threshold, and freeing them
    // makes the heap shrink its end down to the allocator's pad.
    constexpr std::size_t kBlock = kLargestRoutineBlock - 64 * 1024;
    constexpr std::size_t kBlocks = kTrimThreshold / kBlock + 1;
    void* blocks[kBlocks] = {};
    for (auto& block : blocks) {
        block = std::malloc(kBlock);
        if (block) {
            // Written, so the pair is not optimised away.
            *static_cast<volatile char*>(block) = 0;
        }
    }
    for (void* block : blocks) {
        std::free(block);
    }
}

void g_TrimHeapSoon() {
    TrimState& state = trim_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.armed) {
        return;
    }
    state.armed = true;
    state.timer.expires_after(kTrimDelay);
    state.timer.async_wait([&state](const boost::system::error_code&) {
        {
            std::lock_guard<std::mutex> held(state.mutex);
            state.armed = false;
        }
        CPinnedIoServices::RunOnEveryThread(&g_TrimThreadHeap);
        ::malloc_trim(0);
    });
}

void CHeapTrimOnDrain::Opened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nPeak = std::max(m_nPeak, ++m_nLive);
}

bool CHeapTrimOnDrain::Closed() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int live = --m_nLive;
        if (m_nPeak < m_nMinPeak || live > m_nPeak / 4) {
            return false;
        }
        m_nTailLeft = m_nTailLeft < 0 ? live : m_nTailLeft - 1;
        if (m_nTailLeft <= 0) {
            // The crowd has gone; the next peak is counted afresh.
            m_nPeak = live;
            m_nTailLeft = -1;
        }
    }
    g_TrimHeapSoon();
    return true;
}

bool CHeapTrimWhenQuiet::Quiet() {
    if (++m_nQuiet < m_nMinQuiet) {
        return false;
    }
    g_TrimHeapSoon();
    return true;
}

void CHeapTrimWhenQuiet::Busy() { --m_nQuiet; }
