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

// Publishes, over logged-in links, the listeners of running domains that name a gateway and are
// not registered yet, and withdraws what it published once the listener is gone or its domain
// has stopped. The gateway timers run a pass over every domain as a safety net; a change of a
// domain's listeners or of its running state asks for a pass over that domain at once. Listeners
// are collected under each domain's guard, which is released before any gateway record is read
// or any request sent; the marks are then set under a fresh guard.
class CGatewayRegistration {
public:
    void RunPass();
    // The pass over one domain only; its other publications stay as they are.
    void RunDomainPass(const CStdStr& domain_name);

    // The registration of the process's listeners.
    static CGatewayRegistration& Process();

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

    static void CollectListeners(const CStdStr& name, std::vector<Listener>& listeners);
    // Sets the mark on the domain's entry when it still describes the listener.
    static bool SetMark(const Listener& listener, bool registered);
    // Brings the gateways in line with the listeners; with a domain name, only for that domain.
    // Expects m_mutex to be held.
    void Reconcile(const std::vector<Listener>& listeners, const CStdStr* only_domain);

    std::mutex m_mutex;
    std::vector<Publication> m_published;
};

// Asks for a pass over the domain's listeners on a worker, so that a change reaches the gateways
// at once without the caller waiting for a gateway or holding any lock meanwhile.
void g_GatewayListenersChanged(const CStdStr& domain_name);
