#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "domain/gateway_client.h"

// The relay-gateway links the server-wide store runs: it starts, stops and tries them through
// this.
class CGatewayLinks : public IGatewayLinks {
public:
    explicit CGatewayLinks(boost::asio::io_context& io, const GatewayTimings& timings = {});

    // A test link on an I/O service of its own, driven by the calling thread: a worker of the
    // process's service may ask without waiting for another worker, and the link is gone when
    // the answer comes back.
    bool CheckCanUse(const CGateway& record) override;
    std::shared_ptr<GatewayClient> StartLink(const CGateway& record) override;
    void StopLink(const std::shared_ptr<GatewayClient>& link) override;
    bool IsLoggedIn(const GatewayClient& link) override;

private:
    boost::asio::io_context& m_io;
    const GatewayTimings m_timings;
};

// Hands the store its links on the process's I/O service, and the listeners the addresses each
// link reports; call once at start-up, before the gateway timers start.
void g_RegisterGatewayLinks();
