#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "domain/gateway_registration.h"

// The two process-wide gateway timers: the gateway-list check restarts failed links and, while
// gateway records exist, schedules a registration pass of the listeners. Both handlers run on
// one strand, so passes never overlap.
class CGatewayTimers : public std::enable_shared_from_this<CGatewayTimers> {
public:
    struct Timing {
        std::chrono::milliseconds FirstCheck{2000};
        std::chrono::milliseconds CheckPeriod{10000};
        std::chrono::milliseconds ForwardDelay{2000};
    };

    CGatewayTimers(boost::asio::io_context& io, const Timing& timing);

    // Arms the first gateway-list check.
    void Start();
    // Cancels both timers; no handler runs again.
    void Stop();

    void handle_gateway_list(const boost::system::error_code& error);
    void handle_forward_ports(const boost::system::error_code& error);

private:
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer gateway_list_timer;
    boost::asio::steady_timer forward_ports_timer;
    const Timing m_timing;
    std::atomic<bool> m_bStopped{false};
};

// Arms the gateway timers on the process's I/O service: the first check 2 s from now, then every
// 10 s. The pending waits keep the timers alive; the result is only needed to stop them.
std::shared_ptr<CGatewayTimers> g_StartGatewayTimers();
