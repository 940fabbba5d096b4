#pragma once

#include "core/std_string.h"

// FTP event indices of the domain's event table; 22 to 26 are the before-events.
enum FtpEvent : int {
    FTP_EVENT_USER_LOGGED_IN = 0,
    FTP_EVENT_USER_DISCONNECT = 1,
    FTP_EVENT_CONNECT_TIMEOUT = 2,
    FTP_EVENT_DIR_CREATED = 3,
    FTP_EVENT_DIR_DELETED = 4,
    FTP_EVENT_EXCEED_USERPASS = 5,
    FTP_EVENT_FILE_BANNED = 6,
    FTP_EVENT_FILE_DELETED = 7,
    FTP_EVENT_FILE_DOWNLOADED = 8,
    FTP_EVENT_FILE_RENAMED = 9,
    FTP_EVENT_FILE_UPLOADED = 10,
    FTP_EVENT_QUOTA_EXCEEDED = 11,
    FTP_EVENT_TOO_MANY_CONNECTIONS_PER_IP = 12,
    FTP_EVENT_TOO_MANY_CONNECTIONS_PER_ACCOUNT = 13,
    FTP_EVENT_SITE_COMMAND_MESSAGE = 15,
    FTP_EVENT_SITE_COMMAND_CHANGE_PASSWORD = 16,
    FTP_EVENT_EXCEED_LIMIT = 17,
    FTP_EVENT_EXCEED_MAX_SESSION_ON_GROUP = 18,
    FTP_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_GROUP = 19,
    FTP_EVENT_EXCEED_MAX_SESSION_ON_DOMAIN = 20,
    FTP_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_DOMAIN = 21,
    FTP_EVENT_BEFORE_USER_LOGGED_IN = 22,
    FTP_EVENT_BEFORE_FILE_DOWNLOADED = 23,
    FTP_EVENT_BEFORE_FILE_UPLOADED = 24,
    FTP_EVENT_BEFORE_FILE_DELETED = 25,
    FTP_EVENT_BEFORE_DIR_DELETED = 26,
};

// The domains' event managers as the FTP service reaches them. They live in a later library,
// which implements this and registers it at start-up. Until one is registered the FTP sessions
// raise nothing and no before-event refuses.
class IFtpEventSink {
public:
    virtual ~IFtpEventSink() = default;

    // False when the domain has no event manager; the command interpreter then drops commands.
    virtual bool HasEventManager(const CStdStr& domain) = 0;
    virtual void DoFTPEvent(const CStdStr& domain, int event, long session_id) = 0;
    // False when a handler cancels the operation (or the domain has no event manager).
    virtual bool BeforeFTPEvent(const CStdStr& domain, int event, long session_id) = 0;
    // Whether BeforeFTPEvent has anything to run for the event; false only when it would
    // certainly let the operation go ahead, so that a session need not hand the question to
    // the shared workers.
    virtual bool BeforeFTPEventRuns(const CStdStr& /*domain*/, int /*event*/) { return true; }
    // False when a handler refuses the login (or the domain has no event manager);
    // self_authenticated is set when the handler has authenticated the user itself.
    virtual bool BeforeFTPLoginEvent(const CStdStr& domain, bool& self_authenticated,
                                     long session_id, const CStdStr& user,
                                     const CStdStr& password) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetFtpEventSink(IFtpEventSink* sink);
IFtpEventSink* g_GetFtpEventSink();
