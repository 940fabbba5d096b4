/*
 * Passes SSH events from the SFTP side to the event manager of the domain concerned. The manager
 * is looked up anew on every call and held only for its duration, so the bridge itself keeps no
 * state.
 */
#include "events/ssh_event_bridge.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "sftp/ssh_event_sink.h"

namespace {

class CSshEventBridge : public ISshEventSink {
public:
    bool HasEventManager(const CStdStr& domain) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid();
    }

    void DoSSHEvent(const CStdStr& domain, int event, long session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (events.valid()) {
            events->DoSSHEvent(event, session_id);
        }
    }

    bool BeforeSSHEvent(const CStdStr& domain, int event, long session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        // Without a manager the answer is false, and the short circuit keeps the invalid pointer
        // from being used.
        return events.valid() && events->BeforeSSHEvent(event, session_id);
    }

    bool BeforeSSHLoginEvent(const CStdStr& domain, bool& self_authenticated, long session_id,
                             const CStdStr& user, const CStdStr& password) override {
        // Cleared before the lookup, so the caller gets a defined value even when the domain has
        // no manager.
        self_authenticated = false;
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid() &&
               events->BeforeSSHLoginEvent(self_authenticated, session_id, user, password);
    }
};

CSshEventBridge& Bridge() {
    // Static because the sink is registered by address and must outlive the registration.
    static CSshEventBridge bridge;
    return bridge;
}

}  // namespace

void g_RegisterSshEventBridge() { g_SetSshEventSink(&Bridge()); }

void g_UnregisterSshEventBridge() { g_SetSshEventSink(nullptr); }
