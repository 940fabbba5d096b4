/*
 * Carries web login events to the event manager of the login's domain, looked up anew on each
 * call. The domain both selects the manager and is passed on as an argument of the event.
 */
#include "events/web_login_event_bridge.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "script/web_login_events.h"

namespace {

class WebLoginEventBridge : public IWebLoginEvents {
public:
    bool HasEventManager(const CStdStr& domain) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid();
    }

    bool BeforeWebLoginEvent(const CStdStr& domain, bool& self_authenticated,
                             const CStdStr& user_key, const CStdStr& address, const CStdStr& user,
                             const CStdStr& password) override {
        // Cleared before the lookup, so the caller reads a definite false when the domain has no
        // manager, whatever the variable held before.
        self_authenticated = false;
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (!events.valid()) {
            return false;
        }
        // The manager receives self_authenticated by way of the caller's own variable, next to the
        // returned answer.
        return events->BeforeWebLoginEvent(self_authenticated, user_key, domain, address, user,
                                           password);
    }

    void DoWebEvent(const CStdStr& domain, int event, const CStdStr& address) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (events.valid()) {
            // This event is sent without a web session, path or link, so those arguments are
            // empty.
            events->DoWebEvent(event, CStdStr(), domain, address, CStdStr(), CStdStr());
        }
    }
};

WebLoginEventBridge& bridge() {
    static WebLoginEventBridge instance;
    return instance;
}

}  // namespace

void g_RegisterWebLoginEventBridge() { g_SetWebLoginEvents(&bridge()); }

void g_UnregisterWebLoginEventBridge() { g_SetWebLoginEvents(nullptr); }
