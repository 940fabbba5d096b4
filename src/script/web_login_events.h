#pragma once

#include "core/std_string.h"

// The domains' event managers as the web login functions reach them. They live in a later
// library, which implements this and registers it at start-up. Until one is registered no
// before-login script refuses and no event is raised.
class IWebLoginEvents {
public:
    virtual ~IWebLoginEvents() = default;

    // False when the domain has no event manager.
    virtual bool HasEventManager(const CStdStr& domain) = 0;
    // False when the domain's before-login script refuses the login; self_authenticated is set
    // when the script has authenticated the user itself.
    virtual bool BeforeWebLoginEvent(const CStdStr& domain, bool& self_authenticated,
                                     const CStdStr& user_key, const CStdStr& address,
                                     const CStdStr& user, const CStdStr& password) = 0;
    // An HTTP event with the domain and client address given and no web session.
    virtual void DoWebEvent(const CStdStr& domain, int event, const CStdStr& address) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetWebLoginEvents(IWebLoginEvents* events);
IWebLoginEvents* g_GetWebLoginEvents();
