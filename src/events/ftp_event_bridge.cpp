/*
 * Connects the FTP service to the event managers of the domains through one sink object. Each call
 * looks up the manager by domain name anew and passes the event on, so the bridge itself holds no
 * state. A domain without a manager drops plain events and refuses the "Before" ones.
 */
#include "events/ftp_event_bridge.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "ftp/ftp_event_sink.h"

namespace {

class CFtpEventBridge : public IFtpEventSink {
public:
    bool HasEventManager(const CStdStr& domain) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid();
    }

    void DoFTPEvent(const CStdStr& domain, int event, long session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        if (events.valid()) {
            events->DoFTPEvent(event, session_id);
        }
    }

    // False means refused, be it by the manager or because there is none.
    bool BeforeFTPEvent(const CStdStr& domain, int event, long session_id) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid() && events->BeforeFTPEvent(event, session_id);
    }

    bool BeforeFTPEventRuns(const CStdStr& domain, int event) override {
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        // Without a manager the answer is a refusal, which BeforeFTPEvent gives.
        return !events.valid() || events->BeforeEventRuns(EventKind::Ftp, event);
    }

    bool BeforeFTPLoginEvent(const CStdStr& domain, bool& self_authenticated, long session_id,
                             const CStdStr& user, const CStdStr& password) override {
        // Cleared before the lookup, so the caller reads a defined value even when no manager is
        // there to set it.
        self_authenticated = false;
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(domain));
        return events.valid() &&
               events->BeforeFTPLoginEvent(self_authenticated, session_id, user, password);
    }
};

// The sink is registered by address, so the object is a function static that stays in place until
// the program ends.
CFtpEventBridge& FtpBridge() {
    static CFtpEventBridge bridge;
    return bridge;
}

}  // namespace

void g_RegisterFtpEventBridge() { g_SetFtpEventSink(&FtpBridge()); }

void g_UnregisterFtpEventBridge() { g_SetFtpEventSink(nullptr); }
