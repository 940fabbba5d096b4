#include "core/heap_trim.h"

#include <malloc.h>

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/io_service.h"

namespace {

// Calls within this wait are served by one trim.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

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
        ::malloc_trim(0);
    });
}

void CHeapTrimOnDrain::Opened() {
    const int live = ++m_nLive;
    for (int peak = m_nPeak.load(); live > peak && !m_nPeak.compare_exchange_weak(peak, live);) {
    }
}

void CHeapTrimOnDrain::Closed() {
    const int live = --m_nLive;
    int peak = m_nPeak.load();
    if (peak >= m_nMinPeak && live <= peak / 4 && m_nPeak.compare_exchange_strong(peak, live)) {
        g_TrimHeapSoon();
    }
}
