/*
 * Keeps the listeners published at the relay gateways in step with the domains' listener tables. A
 * pass copies the listeners that name a gateway out of each table, then Reconcile compares the
 * copies with m_published, the process's own record of what stands at which gateway over which
 * link. It takes on marks it does not know, withdraws what has lost its listener, and publishes
 * what is running but unmarked. m_mutex covers a whole pass and so guards m_published, while
 * domain locks are held only to copy listeners or set marks.
 */
#include "domain/gateway_registration.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/domain.h"
#include "domain/gateway_client.h"

namespace {

// The loader gives a listener without a GatewayPort the port 0, which fails here, so a host alone
// does not make a listener publishable.
bool NamesGateway(const CPortListener& record) {
    return !record.m_strGatewayHost.empty() && record.m_nGatewayPort >= 1 &&
           record.m_nGatewayPort <= 65535;
}

}  // namespace

CStdStr g_GatewaySideAddress(const CGateway& gateway) {
    return gateway.ListenOnSingleIP ? gateway.Host : CStdStr("*");
}

void g_ResetListenerStatus(const CStdStr& gateway_host) {
    try {
        for (const CStdStr& name : CMultiBase<domain>::names()) {
            CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(name));
            if (!entry.valid() || !entry->GetDomainStatus()) {
                continue;
            }
            std::lock_guard<std::recursive_mutex> lock(entry->GetListenerMutex());
            for (auto& [id, record] : entry->GetPortListenerList()) {
                // Only the mark is cleared; m_published keeps its entry until a later pass drops
                // or replaces it.
                if (record.m_bRegistered && record.m_strGatewayHost == gateway_host) {
                    record.m_bRegistered = false;
                }
            }
        }
    } catch (const std::exception&) {
    }
}

// Copies the listeners instead of pointing into the table, so the guard can be released before a
// gateway is contacted. The ID is copied too, which lets SetMark find the entry again.
void CGatewayRegistration::CollectListeners(const CStdStr& name, std::vector<Listener>& listeners) {
    CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(name));
    if (!entry.valid()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(entry->GetListenerMutex());
    const bool running = entry->GetDomainStatus();
    for (const auto& [id, record] : entry->GetPortListenerList()) {
        if (!NamesGateway(record)) {
            continue;
        }
        Listener listener;
        listener.Domain = name;
        listener.Id = id;
        listener.Running = running;
        listener.Registered = record.m_bRegistered;
        listener.Type = record.m_nType;
        listener.Ip = record.m_strIpAddress;
        listener.Port = record.m_nPort;
        listener.GatewayHost = record.m_strGatewayHost;
        listener.GatewayPort = record.m_nGatewayPort;
        listeners.push_back(listener);
    }
}

namespace {

// Leaves out the ID and the running and registered flags, so a listener deleted and added again
// with the same settings still matches its publication under a new ID. Callers compare the domain
// themselves.
template <typename A, typename B>
bool SameListener(const A& a, const B& b) {
    return a.Type == b.Type && a.Ip == b.Ip && a.Port == b.Port && a.GatewayHost == b.GatewayHost &&
           a.GatewayPort == b.GatewayPort;
}

}  // namespace

// Finds the entry by ID and then compares its settings, since by now the ID may be gone or
// describe another listener. On false nothing was changed.
bool CGatewayRegistration::SetMark(const Listener& listener, bool registered) {
    CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(listener.Domain));
    if (!entry.valid()) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(entry->GetListenerMutex());
    auto& table = entry->GetPortListenerList();
    const auto found = table.find(listener.Id);
    if (found == table.end()) {
        return false;
    }
    CPortListener& record = found->second;
    // The table may have changed since the listener was collected.
    if (record.m_nType != listener.Type || record.m_strIpAddress != listener.Ip ||
        record.m_nPort != listener.Port || record.m_strGatewayHost != listener.GatewayHost ||
        record.m_nGatewayPort != listener.GatewayPort) {
        return false;
    }
    record.m_bRegistered = registered;
    return true;
}

CGatewayRegistration& CGatewayRegistration::Process() {
    static CGatewayRegistration registration;
    return registration;
}

void CGatewayRegistration::RunPass() {
    try {
        // Held through the requests to the gateways as well, so a pass started meanwhile waits for
        // this one. Domain locks are taken after this mutex, so call it with none held.
        std::lock_guard<std::mutex> pass(m_mutex);
        std::vector<Listener> listeners;
        for (const CStdStr& name : CMultiBase<domain>::names()) {
            CollectListeners(name, listeners);
        }
        Reconcile(listeners, nullptr);
    } catch (const std::exception&) {
    }
}

void CGatewayRegistration::RunDomainPass(const CStdStr& domain_name) {
    try {
        std::lock_guard<std::mutex> pass(m_mutex);
        std::vector<Listener> listeners;
        CollectListeners(domain_name, listeners);
        Reconcile(listeners, &domain_name);
    } catch (const std::exception&) {
    }
}

void CGatewayRegistration::Reconcile(const std::vector<Listener>& listeners,
                                     const CStdStr* only_domain) {
    // A domain without listeners still needs the pass if something of it was published, or the
    // withdrawal would not be sent.
    const bool anything_published =
        std::any_of(m_published.begin(), m_published.end(), [&](const Publication& publication) {
            return !only_domain || publication.Key.Domain == *only_domain;
        });
    if ((listeners.empty() && !anything_published) ||
        !CSingletonBase<CGlobalOptionManager>::exists()) {
        return;
    }
    CServerRecordLists store;
    // Each host is looked up in the store once per pass; an empty optional remembers a miss. All
    // steps thus see one copy of the record, and the pointers handed out stay valid because map
    // entries do not move on insertion.
    std::map<std::string, std::optional<CGateway>> gateways;
    const auto gateway_of = [&](const CStdStr& host) -> const CGateway* {
        auto found = gateways.find(host);
        if (found == gateways.end()) {
            CGateway record;
            std::optional<CGateway> entry;
            if (store.GetGateway(host, record)) {
                entry = record;
                entry->Client = record.Client;
            }
            found = gateways.emplace(host, std::move(entry)).first;
        }
        return found->second ? &*found->second : nullptr;
    };
    const auto logged_in_link = [&](const CStdStr& host) -> std::shared_ptr<GatewayClient> {
        const CGateway* gateway = gateway_of(host);
        if (!gateway || !gateway->EnableGateway || !gateway->Client ||
            gateway->Client->GetState() != GATEWAY_LINK_LOGGED_IN) {
            return nullptr;
        }
        return gateway->Client;
    };
    const auto published = [&](const Listener& listener) {
        for (const Publication& publication : m_published) {
            if (publication.Key.Domain == listener.Domain &&
                SameListener(publication.Key, listener)) {
                return true;
            }
        }
        return false;
    };

    // Marks set by someone else are taken on, so that their withdrawal is not forgotten.
    for (const Listener& listener : listeners) {
        if (listener.Registered && !published(listener)) {
            const CGateway* gateway = gateway_of(listener.GatewayHost);
            Publication publication;
            publication.Key = listener;
            publication.GatewaySide = gateway ? g_GatewaySideAddress(*gateway) : "*";
            // With no gateway record the weak pointer stays empty, so the loop below drops the
            // entry without sending anything.
            if (gateway) {
                publication.Link = gateway->Client;
            }
            m_published.push_back(publication);
        }
    }

    // Withdraw what no running listener stands behind any more. A publication made over a
    // link that has since been replaced went with that link.
    for (auto it = m_published.begin(); it != m_published.end();) {
        if (only_domain && it->Key.Domain != *only_domain) {
            ++it;
            continue;
        }
        const Listener* current = nullptr;
        for (const Listener& listener : listeners) {
            if (listener.Domain == it->Key.Domain && SameListener(listener, it->Key)) {
                current = &listener;
                break;
            }
        }
        const std::shared_ptr<GatewayClient> link = it->Link.lock();
        const CGateway* gateway = gateway_of(it->Key.GatewayHost);
        const bool link_current = link && gateway && gateway->Client == link;
        if (current && current->Running && link_current) {
            ++it;
            continue;
        }
        // A removal is sent only over the link that carried the publication, and only while it is
        // logged in. When the domain of a listener stops, its removal goes out here; when the link
        // was replaced, nothing is sent and just the entry goes.
        if (link_current && link == logged_in_link(it->Key.GatewayHost) &&
            !(current && current->Running)) {
            link->RemoveProxyListener(it->Key.Ip, it->Key.Port, it->GatewaySide,
                                      it->Key.GatewayPort);
        }
        // With the mark cleared, a pass after the domain starts again publishes the listener anew;
        // left set, it would be taken for published.
        if (current && !current->Running) {
            SetMark(*current, false);
        }
        it = m_published.erase(it);
    }

    for (const Listener& listener : listeners) {
        if (!listener.Running || listener.Registered) {
            continue;
        }
        const std::shared_ptr<GatewayClient> link = logged_in_link(listener.GatewayHost);
        if (!link) {
            continue;
        }
        // Not null here: logged_in_link returned a link only because this same cached record
        // exists.
        const CGateway* gateway = gateway_of(listener.GatewayHost);
        const CStdStr side = g_GatewaySideAddress(*gateway);
        const CStdStr reply =
            link->AddProxyListener(listener.Ip, listener.Port, side, listener.GatewayPort,
                                   listener.Type, gateway->IsFailover ? 1 : 0);
        // Any other reply leaves the listener unmarked, so a later pass tries again.
        if (reply == "OK" && SetMark(listener, true)) {
            // Drops an older entry for the same listener, such as one left after
            // g_ResetListenerStatus cleared the mark, so that a listener has one entry to
            // withdraw.
            m_published.erase(std::remove_if(m_published.begin(), m_published.end(),
                                             [&](const Publication& publication) {
                                                 return publication.Key.Domain == listener.Domain &&
                                                        SameListener(publication.Key, listener);
                                             }),
                              m_published.end());
            Publication publication;
            publication.Key = listener;
            publication.GatewaySide = side;
            publication.Link = link;
            m_published.push_back(publication);
        }
    }
}

void g_GatewayListenersChanged(const CStdStr& domain_name) {
    // The name is copied into the handler, as the caller's string may be gone when a worker runs
    // it.
    boost::asio::post(g_io_service(), [domain_name] {
        CGatewayRegistration::Process().RunDomainPass(domain_name);
    });
}
