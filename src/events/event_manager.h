#pragma once

#include <array>
#include <mutex>

#include "core/registry.h"
#include "core/std_string.h"
#include "events/event_tables.h"

class CEventExpander;

// The event handlers of one domain, one tag_event per FTP, SSH and HTTP event, kept in the
// domain's ftpevents.xml, sshevents.xml and webevents.xml. Protocol services raise events
// through the Do*Event operations (audit row, program, log line, mail, Lua script) and ask the
// Before*Event operations whether a login, transfer or deletion may go ahead.
class CEventManager : public CMultiBase<CEventManager> {
public:
    explicit CEventManager(const CStdStr& domain);
    ~CEventManager() override;

    // Writes the three event files and deletes the manager.
    void Close() override;

    // Copies of the handlers; the index is clamped into the table.
    tag_event GetFTPEvent(int index);
    tag_event GetSSHEvent(int index);
    tag_event GetWebEvent(int index);
    // Replace one handler and rewrite that protocol's event file; when the file could not be
    // written the handler stays as it was and the answer is false.
    bool SetFTPEvent(int index, tag_event record);
    bool SetSSHEvent(int index, tag_event record);
    bool SetWebEvent(int index, tag_event record);

    void DoFTPEvent(int event, long session_id);
    void DoSSHEvent(int event, long session_id);
    // user_name is the account the event happened for, or its web session id (empty for link
    // transfers); the link
    // arguments are empty except for transfers through a web or upload link.
    void DoWebEvent(int event, const CStdStr& user_name, const CStdStr& domain,
                    const CStdStr& address, const CStdStr& path, const CStdStr& web_link);

    // False when a handler cancels the operation, or its script fails.
    bool BeforeFTPEvent(int event, long session_id);
    bool BeforeSSHEvent(int event, long session_id);
    bool BeforeWebEvent(int event, const CStdStr& user_name, const CStdStr& domain,
                        const CStdStr& address, const CStdStr& path);

    // False when a handler refuses the login or its script fails; self_authenticated is set
    // when the handler has authenticated the user itself.
    bool BeforeFTPLoginEvent(bool& self_authenticated, long session_id, const CStdStr& user,
                             const CStdStr& password);
    // Whether a before-event has a script to run; without one it lets the operation go ahead.
    bool BeforeEventRuns(EventKind kind, int event);
    bool BeforeSSHLoginEvent(bool& self_authenticated, long session_id, const CStdStr& user,
                             const CStdStr& password);
    bool BeforeWebLoginEvent(bool& self_authenticated, const CStdStr& user_key,
                             const CStdStr& domain, const CStdStr& address, const CStdStr& user,
                             const CStdStr& password);

    void AddToDomainLog(const CStdStr& text, int category);

private:
    static constexpr int kMaxEvents = 27;
    using Records = std::array<tag_event, kMaxEvents>;

    Records& RecordsOf(EventKind kind);
    tag_event GetEvent(EventKind kind, int index);
    bool SetEvent(EventKind kind, int index, tag_event record);
    void LoadEvents(EventKind kind);
    // False when the file could not be written.
    bool SaveEvents(EventKind kind);

    void Dispatch(EventKind kind, int event, CEventExpander& expander);
    bool BeforeEvent(EventKind kind, int event, CEventExpander& expander);
    bool BeforeLogin(EventKind kind, bool& self_authenticated, CEventExpander& expander);

    Records m_ftpEvents;
    Records m_sshEvents;
    Records m_webEvents;
    std::recursive_mutex m_mutex_event;
};
