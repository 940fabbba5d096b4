/*
 * Carries the events of the web file functions to a domain's event manager, looked up anew on each
 * call. These events are known only by number and web session, so the manager's remaining text
 * arguments are filled with empty strings.
 */
#include "events/web_file_event_bridge.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "script/web_file_events.h"

namespace {

class WebFileEventBridge : public IWebFileEvents {
public:
    bool HasEventManager(const CStdStr& domain) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid();
    }

    bool BeforeWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        // Without a manager the answer is false, the same value a manager may give, so callers
        // that must know the difference ask HasEventManager.
        if (!events.valid()) {
            return false;
        }
        return events->BeforeWebEvent(event, web_session_id, CStdStr(), CStdStr(), CStdStr());
    }

    void DoWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (events.valid()) {
            events->DoWebEvent(event, web_session_id, CStdStr(), CStdStr(), CStdStr(), CStdStr());
        }
    }
};

WebFileEventBridge& file_event_bridge() {
    // Built on the first registration and kept until the program ends, so the registered pointer
    // does not dangle.
    static WebFileEventBridge instance;
    return instance;
}

}  // namespace

void g_RegisterWebFileEventBridge() { g_SetWebFileEvents(&file_event_bridge()); }

void g_UnregisterWebFileEventBridge() { g_SetWebFileEvents(nullptr); }
