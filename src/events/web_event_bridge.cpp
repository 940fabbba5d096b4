/*
 * Carries web events from the HTTP service to the event manager of the domain concerned. The
 * bridge holds no state: each call looks the manager up by domain name, and a domain without one
 * drops the event or gets false.
 */
#include "events/web_event_bridge.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "http/web_event_sink.h"

namespace {

class CWebEventBridge : public IWebEventSink {
public:
    bool HasEventManager(const CStdStr& domain) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid();
    }

    void DoWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id,
                    const CStdStr& event_domain, const CStdStr& address, const CStdStr& path,
                    const CStdStr& web_link) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (events.valid()) {
            // The domain only selects the manager; event_domain is the one passed on with the
            // event.
            events->DoWebEvent(event, web_session_id, event_domain, address, path, web_link);
        }
    }

    bool BeforeWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id,
                        const CStdStr& event_domain, const CStdStr& address,
                        const CStdStr& path) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        // False can also mean that the domain has no manager; HasEventManager tells the two apart.
        return events.valid() &&
               events->BeforeWebEvent(event, web_session_id, event_domain, address, path);
    }
};

CWebEventBridge& WebBridge() {
    // A static object outlives the registration, so the pointer handed to g_SetWebEventSink stays
    // valid.
    static CWebEventBridge bridge;
    return bridge;
}

}  // namespace

void g_RegisterWebEventBridge() { g_SetWebEventSink(&WebBridge()); }

void g_UnregisterWebEventBridge() { g_SetWebEventSink(nullptr); }
