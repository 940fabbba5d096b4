/*
 * Carries out what a domain has configured for its FTP, SSH and HTTP events. The Do functions
 * build an expander holding the event's values and pass it to Dispatch, which writes the audit row
 * and the log file line at once and hands programs, mails and scripts to thread pools. The Before
 * functions instead run the handler's script on the calling thread, since the caller needs its
 * verdict to go on. Texts are expanded before anything is queued, so pool threads work on copies
 * and do not touch the expander.
 */
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "db/audit_writer.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "events/action_pool.h"
#include "events/event_expander.h"
#include "events/event_mail.h"
#include "events/event_manager.h"
#include "events/program_runner.h"
#include "events/script_runner.h"

namespace {

// Decides which path and size columns of an audit row are filled.
enum class AuditTemplate { None, File, Directory, Rename };

constexpr int kWebLinkDownload = 6;

// The audited events by their FTP (and SSH) index; HTTP indices are mapped onto these first.
AuditTemplate audit_template(int ftp_index) {
    // Anything not listed, including the -1 that audit_action gives for unaudited HTTP events,
    // ends in None and writes no row.
    switch (ftp_index) {
        case 0:
        case 7:
        case 8:
        case 10:
            return AuditTemplate::File;
        case 3:
        case 4:
            return AuditTemplate::Directory;
        case 9:
            return AuditTemplate::Rename;
        default:
            return AuditTemplate::None;
    }
}

// HTTP events are numbered like the FTP ones in the audit table.
int audit_action(EventKind kind, int index) {
    if (kind != EventKind::Web) {
        return index;
    }
    // Index 0 is the same in both numberings; the later HTTP ones sit two lower. HTTP 1 becomes 3,
    // a directory event, and HTTP 7 becomes 9, the rename, while 3 and 4 become 5 and 6, which
    // have no template.
    if (index == 0) {
        return 0;
    }
    // Only the HTTP events up to OnFileUploaded (8) are audited; the rest must not map onto an
    // audited FTP number by accident.
    return index <= 8 ? index + 2 : -1;
}

void log_to_domain(const CStdStr& domain, int category, const CStdStr& text) {
    // Looked up by name on each call, so pool threads need no pointer to a log. If the domain has
    // none, the message is dropped.
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddLog(category, text);
    }
}

int64_t size_value(const CStdStr& text) {
    try {
        size_t used = 0;
        const long long size = std::stoll(text, &used);
        // The whole text has to be a number: "1024" gives 1024, but "12 KB" stops after two
        // characters and gives 0. Empty and overflowing texts make stoll throw and also give 0.
        return used == text.size() ? size : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void write_audit_row(EventKind kind, int index, const CEventExpander& expander) {
    // The switch is read for each event, so a change applies from the next event on.
    if (CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(
            GlobalOption::AuditDatabaseEnable) == 0) {
        return;
    }
    const int action = audit_action(kind, index);
    const AuditTemplate shape = audit_template(action);
    if (shape == AuditTemplate::None) {
        return;
    }
    AuditRow row;
    row.domain = expander.Value("%Domain");
    row.user = expander.Value("%Name");
    // The mapped number is stored, not the HTTP index, so a reader of the table needs the protocol
    // as well to tell the services apart.
    row.action = action;
    row.protocol = g_EventKindInfo(kind).protocol;
    switch (shape) {
        case AuditTemplate::File:
            row.file_name = expander.Value("%FileName");
            row.file_path = expander.Value("%PathName");
            row.file_size = size_value(expander.Value("%FileSize"));
            break;
        case AuditTemplate::Directory:
            row.file_path = expander.Value("%LastDir");
            break;
        case AuditTemplate::Rename:
            // The new path goes into the ordinary path column and only the old one into its own.
            row.file_path = expander.Value("%NewFilePath");
            row.old_file_path = expander.Value("%OldFilePath");
            break;
        // Cannot occur after the return above; it only completes the switch.
        case AuditTemplate::None:
            break;
    }
    row.dir = expander.Value("%Dir");
    row.ip = expander.Value("%IP");
    CAuditWriter::Instance().Add(std::move(row));
}

void append_line(const CStdStr& path, const CStdStr& text) {
    try {
        // Opened and closed for each line in append mode, so no handle is kept between events.
        // Binary mode writes the line end below unchanged on platforms that translate newlines.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        if (out) {
            out << text << "\r\n";
        }
    } catch (const std::exception&) {
        // A log file that cannot be written is skipped; the other actions still run.
    }
}

CStdStr html_line_breaks(const CStdStr& text) {
    CStdStr result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += "<br>";
            // A CR LF pair counts as one break: "a\r\nb" becomes "a<br>b", whereas a lone CR or a
            // lone LF gives a break of its own.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (text[i] == '\n') {
            result += "<br>";
        } else {
            result += text[i];
        }
    }
    return result;
}

// The HTTP service names the web session rather than its account; the session file knows the
// account, whose live session then gives the variables their values.
CStdStr web_account(const CStdStr& user_or_session) {
    std::map<CStdStr, CStdStr> values;
    if (!user_or_session.empty() && g_ReadWebSessionFile(user_or_session, values)) {
        const auto user = values.find("username");
        if (user != values.end()) {
            return user->second;
        }
    }
    // Reached when the text names no readable session file or the file holds no username; the text
    // is then taken as the account name itself.
    return user_or_session;
}

// The values of the web session that acts: a user signed in twice (two tabs, or the web and
// FTP) has other sessions whose last file is another one. Only a caller without a live web
// session falls back to the account's first session.
CEventExpander web_expander(const CStdStr& domain, const CStdStr& user_or_session) {
    if (g_IsValidWebSessionId(user_or_session)) {
        CMultiBase<CConnectionManager>::PTR sessions(
            CMultiBase<CConnectionManager>::getinstance(domain));
        // Both a missing connection manager (-1) and an id that is not positive lead to the
        // fallback by account below.
        const long id = sessions.valid() ? sessions->GetSessionID(user_or_session) : -1;
        if (id > 0) {
            return CEventExpander::ForSession(domain, id);
        }
    }
    return CEventExpander::ForUser(domain, web_account(user_or_session));
}

using ScriptValues = std::vector<std::pair<std::string, std::string>>;

// Runs the script and writes its outcome to the domain log, reaching the log by the domain's
// name only: scripts of after-the-fact events run on a pool thread that may outlive the manager.
EventScriptResult run_logged(const CStdStr& domain, const CStdStr& script,
                             const CStdStr& event_name, const ScriptValues& values) {
    EventScriptResult result = g_RunEventScript(script, values);
    // Only says that the script ran to its end. A script that cancels the event is also logged as
    // successful; the veto is in the result.
    if (result.ran) {
        log_to_domain(domain, DOMAIN_LOG_MESSAGE,
                      "The lua script of event " + event_name + " executed successfully.");
    } else {
        log_to_domain(domain, DOMAIN_LOG_LUA_ERROR,
                      "Failed to execute lua script of event " + event_name + ". " +
                          g_StripLineBreaks(result.error));
    }
    return result;
}

void post_or_log(CActionPool& pool, const CStdStr& domain, const CStdStr& event_name,
                 std::function<void()> action, const std::string& share = std::string()) {
    // Post does not wait for room, so a full pool costs the event this one action and never blocks
    // the protocol's thread. The pool's name completes the message, as in "the mail action of
    // event ...".
    if (!pool.Post(std::move(action), share)) {
        log_to_domain(domain, DOMAIN_LOG_OTHER_ERROR,
                      CStdStr("Too many event actions waiting: the ") + pool.name() +
                          " action of event " + event_name + " was dropped.");
    }
}

}  // namespace

void CEventManager::Dispatch(EventKind kind, int event, CEventExpander& expander) {
    // The clamped index serves the name, the audit row and the handler alike, so the three cannot
    // disagree for an event number out of range.
    const int index = g_ClampEventIndex(kind, event);
    const CStdStr name = g_EventKindInfo(kind).names[index];
    write_audit_row(kind, index, expander);

    // A copy: the handlers' files and programs take their time, and a change of the handlers
    // must not wait for them.
    const tag_event record = GetEvent(kind, index);
    const CStdStr domain = m_strDomain;
    // Link values go only into the texts that describe the transfer, not into paths, programs
    // and receivers.
    auto plain = [&expander](const CStdStr& text) {
        expander.EnableLinkValues(false);
        CStdStr expanded = expander.Expand(text);
        expander.EnableLinkValues(true);
        return expanded;
    };

    if (record.Enable_Execute) {
        // Expanded now, because the expander belongs to the caller and may be gone when a pool
        // thread gets to the program.
        std::vector<std::string> arguments =
            g_ProgramArguments(record.Execute_FileName, record.Param_String, plain);
        post_or_log(CActionPool::Programs(), domain, name,
                    [domain, name, arguments = std::move(arguments)] {
                        if (!g_RunProgram(arguments)) {
                            log_to_domain(domain, DOMAIN_LOG_OTHER_ERROR,
                                          "Failed to start the program of event " + name + ".");
                        }
                    });
    }
    if (record.Enable_LogFile) {
        // Written on the calling thread, not through a pool. The compiler may evaluate the two
        // arguments in either order; that does no harm, as plain restores the link values before
        // it returns.
        append_line(plain(record.Log_FileName), expander.Expand(record.Log_Text));
    }
    if (record.Enable_Mail) {
        // Receiver and attachment are expanded without link values, subject and body with them.
        // Line breaks are converted after the expansion, so those that come from a value become
        // <br> too.
        CStdStr to = plain(record.Mail_To);
        CStdStr subject = expander.Expand(record.Mail_Subject);
        CStdStr body = html_line_breaks(expander.Expand(record.Mail_PlainText));
        CStdStr attachment = plain(record.Mail_Attach);
        const int priority = record.Priority;
        post_or_log(CActionPool::Mails(), domain, name,
                    [=] { SendMail(to, subject, body, attachment, priority, domain); });
    }
    if (record.Enable_Lua) {
        // Each value is inserted through g_QuoteLuaText, so it enters the script as quoted text
        // and not as code. The values are also passed to the script run separately.
        CStdStr script = expander.ExpandQuoted(record.Lua_Script, g_QuoteLuaText);
        ScriptValues values = expander.Values();
        // The domain is the share here: with the pool's 8 threads and 256 places, one domain runs
        // at most 4 scripts and queues at most 128. The script's result is ignored, as the event
        // has already happened and can no longer be cancelled.
        post_or_log(
            CActionPool::Scripts(), domain, name,
            [domain, name, script, values] { run_logged(domain, script, name, values); }, domain);
    }
}

bool CEventManager::BeforeEventRuns(EventKind kind, int event) {
    // Tells a caller whether BeforeEvent would run a script at all; it uses the same clamping, so
    // both look at the same handler.
    return GetEvent(kind, g_ClampEventIndex(kind, event)).Enable_Lua;
}

bool CEventManager::BeforeEvent(EventKind kind, int event, CEventExpander& expander) {
    const int index = g_ClampEventIndex(kind, event);
    // The script runs without the lock: other sessions' events must not wait for it.
    const tag_event record = GetEvent(kind, index);
    // Without a script there is nothing to object, so the action is allowed.
    if (!record.Enable_Lua) {
        return true;
    }
    const CStdStr script = expander.ExpandQuoted(record.Lua_Script, g_QuoteLuaText);
    // A script that fails refuses: a client must not get past a veto by breaking its script.
    const EventScriptResult result =
        run_logged(m_strDomain, script, g_EventKindInfo(kind).names[index], expander.Values());
    // Both conditions are needed: a script that did not run refuses whatever its cancel flag says.
    return result.ran && !result.cancel;
}

bool CEventManager::BeforeLogin(EventKind kind, bool& self_authenticated,
                                CEventExpander& expander) {
    // Relies on the login event being fifth from the end in the name list of every protocol; a
    // list of 20 names would give 15. A name appended to a list makes this pick a different
    // handler unless the offset is changed too.
    const int index = g_EventKindInfo(kind).count - 5;  // BeforeUserLoggedIn
    const tag_event record = GetEvent(kind, index);
    // The login goes on and self_authenticated is left untouched, so the caller has to initialise
    // it. The same holds when the script fails below.
    if (!record.Enable_Lua) {
        return true;
    }
    const CStdStr script = expander.ExpandQuoted(record.Lua_Script, g_QuoteLuaText);
    const EventScriptResult result =
        run_logged(m_strDomain, script, "BeforeUserLoggedIn", expander.Values());
    if (!result.ran) {
        return false;
    }
    // Set even when the script cancels, so the return value has to be checked before this flag is
    // used.
    self_authenticated = result.self_authenticated;
    return !result.cancel;
}

void CEventManager::DoFTPEvent(int event, long session_id) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    Dispatch(EventKind::Ftp, event, expander);
}

void CEventManager::DoSSHEvent(int event, long session_id) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    Dispatch(EventKind::Ssh, event, expander);
}

void CEventManager::DoWebEvent(int event, const CStdStr& user_name, const CStdStr& domain,
                               const CStdStr& address, const CStdStr& path,
                               const CStdStr& web_link) {
    // The values come from the manager's own domain; the domain argument only goes into the link.
    CEventExpander expander = web_expander(m_strDomain, user_name);
    // Clamped before the comparison below, so that the link token is chosen for the same event
    // that Dispatch will handle.
    const int index = g_ClampEventIndex(EventKind::Web, event);
    // The token tells the expander which placeholder the link replaces: index 6 uses <WEBLINK>,
    // and every other HTTP event uses <UPLOADLINK>.
    expander.SetLink(domain, address, path,
                     index == kWebLinkDownload ? "<WEBLINK>" : "<UPLOADLINK>", web_link);
    Dispatch(EventKind::Web, event, expander);
}

bool CEventManager::BeforeFTPEvent(int event, long session_id) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    return BeforeEvent(EventKind::Ftp, event, expander);
}

bool CEventManager::BeforeSSHEvent(int event, long session_id) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    return BeforeEvent(EventKind::Ssh, event, expander);
}

bool CEventManager::BeforeWebEvent(int event, const CStdStr& user_name, const CStdStr& domain,
                                   const CStdStr& address, const CStdStr& path) {
    CEventExpander expander = web_expander(m_strDomain, user_name);
    // The caller supplies no link text here, and the token is <WEBLINK> for every event, unlike in
    // DoWebEvent.
    expander.SetLink(domain, address, path, "<WEBLINK>", CStdStr());
    return BeforeEvent(EventKind::Web, event, expander);
}

bool CEventManager::BeforeFTPLoginEvent(bool& self_authenticated, long session_id,
                                        const CStdStr& user, const CStdStr& password) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    // The login is still being decided, so name and password are the ones being tried, taken from
    // the arguments and not from the session.
    expander.SetFixed("%Name", user);
    expander.SetFixed("%Password", password);
    return BeforeLogin(EventKind::Ftp, self_authenticated, expander);
}

bool CEventManager::BeforeSSHLoginEvent(bool& self_authenticated, long session_id,
                                        const CStdStr& user, const CStdStr& password) {
    CEventExpander expander = CEventExpander::ForSession(m_strDomain, session_id);
    expander.SetFixed("%Name", user);
    expander.SetFixed("%Password", password);
    return BeforeLogin(EventKind::Ssh, self_authenticated, expander);
}

bool CEventManager::BeforeWebLoginEvent(bool& self_authenticated, const CStdStr& user_key,
                                        const CStdStr& /*domain*/, const CStdStr& address,
                                        const CStdStr& user, const CStdStr& password) {
    // No session id is at hand for a web login, so the values are looked up by user_key, and
    // address, folder and client version are set by hand where the FTP and SSH logins rely on
    // their session.
    CEventExpander expander = CEventExpander::ForUser(m_strDomain, user_key);
    expander.SetFixed("%Name", user);
    expander.SetFixed("%Password", password);
    expander.SetFixed("%IP", address);
    expander.SetFixed("%Dir", "/");
    expander.SetFixed("%ClientVersion", "");
    return BeforeLogin(EventKind::Web, self_authenticated, expander);
}
