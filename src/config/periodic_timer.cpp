/*
 * Runs a callback again and again on an io_context until it is stopped. Start, SetPeriod and Stop
 * change a shared State under its mutex; arm sets the next wait, and handle_timer runs the
 * callback on the strand and arms again. The waiting handler holds the State by shared pointer, so
 * the State outlives the CPeriodicTimer until that handler has run. Stopping is final: a later
 * Start does nothing.
 */
#include "config/periodic_timer.h"

#include <cstdint>
#include <exception>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

struct CPeriodicTimer::State : std::enable_shared_from_this<CPeriodicTimer::State> {
    State(boost::asio::io_context& io, Callback run)
        : strand(boost::asio::make_strand(io)), timer(io), callback(std::move(run)) {}

    // Called with mutex held.
    void arm(std::chrono::milliseconds delay) {
        // A wait that already completed cannot be cancelled: its handler learns from the
        // generation that it was replaced.
        const uint64_t armed = ++generation;
        // Setting a new expiry cancels a wait still pending, whose handler then leaves at its
        // error check.
        timer.expires_after(delay);
        timer.async_wait(boost::asio::bind_executor(
            strand, [self = shared_from_this(), armed](const boost::system::error_code& error) {
                self->handle_timer(error, armed);
            }));
    }

    void handle_timer(const boost::system::error_code& error, uint64_t armed) {
        if (error) {
            return;
        }
        // Held across the run so that Stop waits for it; recursive so the callback may stop.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // If SetPeriod armed generation 2 while the handler of wait 1 was already queued, armed is
        // 1 here and the old handler leaves without a run.
        if (stopped || armed != generation) {
            return;
        }
        try {
            callback();
        } catch (const std::exception&) {
            // One failed run must not end the periodic work.
        }
        // The callback may have called Stop on this same thread, and arming again would undo that.
        if (!stopped) {
            arm(period);
        }
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer timer;
    Callback callback;
    std::recursive_mutex mutex;
    std::chrono::milliseconds period{0};
    uint64_t generation = 0;
    bool started = false;
    bool stopped = false;
};

CPeriodicTimer::CPeriodicTimer(boost::asio::io_context& io, Callback callback)
    : m_state(std::make_shared<State>(io, std::move(callback))) {}

CPeriodicTimer::~CPeriodicTimer() { Stop(); }

void CPeriodicTimer::Start(std::chrono::milliseconds first, std::chrono::milliseconds period) {
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    if (m_state->stopped) {
        return;
    }
    m_state->period = period;
    m_state->started = true;
    m_state->arm(first);
}

void CPeriodicTimer::SetPeriod(std::chrono::milliseconds period) {
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    m_state->period = period;
    if (m_state->started && !m_state->stopped) {
        m_state->arm(period);
    }
}

void CPeriodicTimer::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_state->mutex);
    if (m_state->stopped) {
        return;
    }
    m_state->stopped = true;
    m_state->timer.cancel();
}
