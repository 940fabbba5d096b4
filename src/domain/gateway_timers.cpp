/*
 * Drives the periodic gateway work from two timers on one strand. Start arms the list check, which
 * reads the gateway list, arms the registration pass if there are rows, and then arms itself
 * again. With the default timing the checks come about 2, 12 and 22 s after the start and the
 * passes about 4, 14 and 24 s. Each wait holds a shared pointer to the object, so a shared_ptr
 * must own it before Start is called.
 */
#include "domain/gateway_timers.h"

#include <exception>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "core/io_service.h"

CGatewayTimers::CGatewayTimers(boost::asio::io_context& io, const Timing& timing)
    : m_strand(boost::asio::make_strand(io)),
      gateway_list_timer(io),
      forward_ports_timer(io),
      m_timing(timing) {}

void CGatewayTimers::Start() {
    boost::asio::post(m_strand, [self = shared_from_this()] {
        if (self->m_bStopped) {
            return;
        }
        self->gateway_list_timer.expires_after(self->m_timing.FirstCheck);
        self->gateway_list_timer.async_wait(boost::asio::bind_executor(
            self->m_strand,
            [self](const boost::system::error_code& error) { self->handle_gateway_list(error); }));
    });
}

void CGatewayTimers::Stop() {
    // Set before the cancel is posted, so a handler already queued returns without arming a timer
    // again.
    m_bStopped = true;
    boost::asio::post(m_strand, [self = shared_from_this()] {
        self->gateway_list_timer.cancel();
        self->forward_ports_timer.cancel();
    });
}

void CGatewayTimers::handle_gateway_list(const boost::system::error_code&) {
    if (m_bStopped) {
        return;
    }
    try {
        if (CSingletonBase<CGlobalOptionManager>::exists()) {
            std::vector<CGatewayGloballist> rows;
            CServerRecordLists().GetGatewayList(rows, true);
            if (!rows.empty()) {
                // Setting a new expiry cancels a wait still pending, whose handler then gets an
                // error and returns.
                forward_ports_timer.expires_after(m_timing.ForwardDelay);
                forward_ports_timer.async_wait(boost::asio::bind_executor(
                    m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                        self->handle_forward_ports(error);
                    }));
            }
        }
    } catch (const std::exception&) {
    }
    // Reached after an exception too, so one failed check does not end the cycle.
    gateway_list_timer.expires_after(m_timing.CheckPeriod);
    gateway_list_timer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_gateway_list(error);
        }));
}

void CGatewayTimers::handle_forward_ports(const boost::system::error_code& error) {
    if (error || m_bStopped) {
        return;
    }
    CGatewayRegistration::Process().RunPass();
}

std::shared_ptr<CGatewayTimers> g_StartGatewayTimers() {
    auto timers = std::make_shared<CGatewayTimers>(g_io_service(), CGatewayTimers::Timing{});
    timers->Start();
    return timers;
}
