#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

// A timer on its own strand that runs a callback, then waits the period again; each interval
// counts from the end of the previous run. The process-wide managers own one each: they are
// deleted by the stop sequence, so the pending wait must not outlive them.
class CPeriodicTimer {
public:
    using Callback = std::function<void()>;

    CPeriodicTimer(boost::asio::io_context& io, Callback callback);
    ~CPeriodicTimer();
    CPeriodicTimer(const CPeriodicTimer&) = delete;
    CPeriodicTimer& operator=(const CPeriodicTimer&) = delete;

    // Arms the first wait; later waits last period.
    void Start(std::chrono::milliseconds first, std::chrono::milliseconds period);
    // Replaces the period and restarts the pending wait with it.
    void SetPeriod(std::chrono::milliseconds period);
    // Once this returns the callback never runs again; a run in progress is waited for.
    void Stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
