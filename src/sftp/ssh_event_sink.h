#pragma once

#include "core/std_string.h"

// SSH event indices of the domain's event table.
enum SshEvent : int {
    SSH_EVENT_USER_LOGGED_IN = 0,
    SSH_EVENT_USER_DISCONNECT = 1,
    SSH_EVENT_EXCEED_USERPASS = 5,
    SSH_EVENT_TOO_MANY_CONNECTIONS_PER_IP = 12,
    SSH_EVENT_TOO_MANY_CONNECTIONS_PER_ACCOUNT = 13,
    SSH_EVENT_EXCEED_MAX_SESSION_ON_GROUP = 16,
    SSH_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_GROUP = 17,
    SSH_EVENT_EXCEED_MAX_SESSION_ON_DOMAIN = 18,
    SSH_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_DOMAIN = 19,
};

// The domains' event managers as the SFTP service reaches them. They live in a later library,
// which implements this and registers it at start-up; without it the SFTP sessions find no
// event manager and refuse to run.
class ISshEventSink {
public:
    virtual ~ISshEventSink() = default;

    // False when the domain has no event manager.
    virtual bool HasEventManager(const CStdStr& domain) = 0;
    virtual void DoSSHEvent(const CStdStr& domain, int event, long session_id) = 0;
    // False when a handler cancels the operation (or the domain has no event manager).
    virtual bool BeforeSSHEvent(const CStdStr& domain, int event, long session_id) = 0;
    // False when a handler refuses the login (or the domain has no event manager);
    // self_authenticated is set when the handler has authenticated the user itself.
    virtual bool BeforeSSHLoginEvent(const CStdStr& domain, bool& self_authenticated,
                                     long session_id, const CStdStr& user,
                                     const CStdStr& password) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetSshEventSink(ISshEventSink* sink);
ISshEventSink* g_GetSshEventSink();
