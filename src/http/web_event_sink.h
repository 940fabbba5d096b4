#pragma once

#include "core/std_string.h"

// HTTP event indices of the domain's event table; 20 to 24 are the before-events.
enum WebEvent : int {
    WEB_EVENT_USER_LOGGED_IN = 0,
    WEB_EVENT_FILE_BANNED = 4,
    WEB_EVENT_FILE_DOWNLOADED = 6,
    WEB_EVENT_FILE_UPLOADED = 8,
    WEB_EVENT_QUOTA_EXCEEDED = 9,
    WEB_EVENT_EXCEED_LIMIT = 14,
    WEB_EVENT_BEFORE_FILE_DOWNLOADED = 21,
    WEB_EVENT_BEFORE_FILE_UPLOADED = 22,
};

// The domains' event managers as the HTTP service reaches them. They live in a later library,
// which implements this and registers it at start-up. Until one is registered the HTTP service
// raises nothing and no before-event refuses.
class IWebEventSink {
public:
    virtual ~IWebEventSink() = default;

    // False when the domain has no event manager.
    virtual bool HasEventManager(const CStdStr& domain) = 0;
    // With an empty event_domain and address the variables come from the web session.
    virtual void DoWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id,
                            const CStdStr& event_domain, const CStdStr& address,
                            const CStdStr& path, const CStdStr& web_link) = 0;
    // False when a handler cancels the operation.
    virtual bool BeforeWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id,
                                const CStdStr& event_domain, const CStdStr& address,
                                const CStdStr& path) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetWebEventSink(IWebEventSink* sink);
IWebEventSink* g_GetWebEventSink();
