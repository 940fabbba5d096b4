#pragma once

#include "core/registry.h"
#include "core/std_string.h"

// The event handlers of one domain (FTP, SSH and HTTP events). No handler is loaded yet: raising
// an event does nothing and no before-event vetoes.
class CEventManager : public CMultiBase<CEventManager> {
public:
    explicit CEventManager(const CStdStr& domain);
    ~CEventManager() override;

    // Deletes the manager.
    void Close() override;

    void DoFTPEvent(int event, long session_id);
    void DoSSHEvent(int event, long session_id);
    void DoWebEvent(int event, const CStdStr& web_session_id, const CStdStr& domain,
                    const CStdStr& address, const CStdStr& path, const CStdStr& web_link);

    // False when a handler cancels the operation.
    bool BeforeFTPEvent(int event, long session_id);
    bool BeforeSSHEvent(int event, long session_id);
    bool BeforeWebEvent(int event, const CStdStr& web_session_id, const CStdStr& domain,
                        const CStdStr& address, const CStdStr& path);

    // False when a handler refuses the login; self_authenticated is set when the handler has
    // authenticated the user itself.
    bool BeforeFTPLoginEvent(bool& self_authenticated, long session_id, const CStdStr& user,
                             const CStdStr& password);
    bool BeforeSSHLoginEvent(bool& self_authenticated, long session_id, const CStdStr& user,
                             const CStdStr& password);
    bool BeforeWebLoginEvent(bool& self_authenticated, const CStdStr& user_key,
                             const CStdStr& domain, const CStdStr& address, const CStdStr& user,
                             const CStdStr& password);
};
