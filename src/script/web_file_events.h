#pragma once

#include "core/std_string.h"

// The domains' event managers as the web file functions reach them. They live in a later
// library, which implements this and registers it at start-up. Until one is registered the
// functions that need events refuse, as they do for a domain without an event manager.
class IWebFileEvents {
public:
    virtual ~IWebFileEvents() = default;

    virtual bool HasEventManager(const CStdStr& domain) = 0;
    // False when the event's script vetoes the action. The web session id names the session
    // whose values the event's variables take.
    virtual bool BeforeWebEvent(const CStdStr& domain, int event,
                                const CStdStr& web_session_id) = 0;
    virtual void DoWebEvent(const CStdStr& domain, int event, const CStdStr& web_session_id) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetWebFileEvents(IWebFileEvents* events);
IWebFileEvents* g_GetWebFileEvents();
