#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config/server_records.h"
#include "core/std_string.h"

class GatewayClient;

// The gateway-side address a listener is published on: "*", or the gateway's own host when
// its record listens on that single address.
CStdStr g_GatewaySideAddress(const CGateway& gateway);

// Clears the registered mark of every listener of the running domains published on the gateway
// of that host, so that the next pass publishes them over the next link. It takes the domain
// registry and each domain's listener lock: call it with no other lock held (a link hands it to
// the I/O service for that reason).
void g_ResetListenerStatus(const CStdStr& gateway_host);

// The registration pass of the gateway timers. It publishes, over logged-in links, the listeners
// of running domains that name a gateway and are not registered yet, and it withdraws what it
// published once the listener is gone or its domain has stopped. Listeners are collected under
// each domain's guard, which is released before any gateway record is read or any request sent;
// the marks are then set under a fresh guard.
class CGatewayRegistration {
public:
    void RunPass();

private:
    // A listener that names a gateway, as collected from a domain's table.
    struct Listener {
        CStdStr Domain;
        int Id = 0;
        bool Running = false;
        bool Registered = false;
        int Type = 0;
        CStdStr Ip;
        int Port = 0;
        CStdStr GatewayHost;
        int GatewayPort = 0;
    };
    // What this process published at a gateway, and over which link.
    struct Publication {
        Listener Key;
        CStdStr GatewaySide;
        std::weak_ptr<GatewayClient> Link;
    };

    static std::vector<Listener> CollectListeners();
    // Sets the mark on the domain's entry when it still describes the listener.
    static bool SetMark(const Listener& listener, bool registered);

    std::mutex m_mutex;
    std::vector<Publication> m_published;
};
