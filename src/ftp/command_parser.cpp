/*
 * Turns the command lines of one FTP control connection into handler calls and replies. Parse
 * splits a line, looks its verb up in the command table, applies the common checks and runs the
 * handler, directly or through the owner's RunBlocking. Replies pass through SendReply, which logs
 * and then sends them. Each command gets a log standing that its replies share; a held command's
 * lines wait until a reply settles the outcome. m_mutexLog guards the held lines and the log
 * turns, the data-socket mutex the connection in use. SetPeerName supplies the session id that log
 * lines, events and Close rely on.
 */
#include "ftp/command_parser.h"
#include "ftp/ftp_data_service.h"

#include <chrono>
#include <exception>

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/variable_manager.h"
#include "core/registry.h"
#include "domain/connection.h"
#include "domain/connection_manager.h"
#include "domain/dynamicip_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/ftp_event_sink.h"
#include "vfs/user_file_manager.h"

namespace {

// Stays in force when the domain has no option manager at construction.
constexpr int kDefaultZlibLevel = 8;

template <typename T>
bool Present(const CStdStr& domain) {
    // The handle ends with this call, so a true answer holds for the moment only; code that goes
    // on to use a manager fetches its own handle and tests valid() again.
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(domain));
    return instance.valid();
}

// The reply code of a configurable message; empty for an option that is not a message.
const char* MessageCode(int option_index) {
    switch (option_index) {
        case DomainOption::Message_Welcome:
            return "220";
        case DomainOption::Message_Login:
            return "230";
        case DomainOption::Message_Change_Dir:
            return "250";
        case DomainOption::Message_Dir_List:
        case DomainOption::Message_File_Upload:
        case DomainOption::Message_File_Download:
            return "226";
        case DomainOption::Message_System_Command:
            return "215";
        case DomainOption::Message_Quit_Command:
            return "221";
        default:
            return "";
    }
}

// Command lines logged before the login and after it.
const CBurstPacer::Pace kPreLoginLogPace = {
    30, std::chrono::milliseconds(1000),
    "Too many commands before login; only some of them are logged."};
const CBurstPacer::Pace kSessionLogPace = {200, std::chrono::milliseconds(50),
                                           "Too many commands; only some of them are logged."};

// What a reply line tells of a held command: nothing yet for a continuation line ("230-") or a
// 3xx (RNFR waits for its RNTO); a 1xx (a transfer has begun) or 2xx that it succeeded; a 4xx or
// 5xx that it failed.
enum class ReplyOutcome { Open, Succeeded, Failed };

// For example, "230-Hello" and "350 Ready" leave the command open, "150 Opening" and "226 Done"
// settle it as succeeded, and "550 No such file" settles it as failed. A text under four
// characters decides nothing, which also keeps the index 3 in range.
ReplyOutcome OutcomeOf(const CStdStr& reply) {
    if (reply.size() < 4 || reply[3] == '-') {
        return ReplyOutcome::Open;
    }
    switch (reply[0]) {
        case '1':
        case '2':
            return ReplyOutcome::Succeeded;
        case '4':
        case '5':
            return ReplyOutcome::Failed;
        default:
            return ReplyOutcome::Open;
    }
}

// The next word of the line from `at` on; blanks and tabs separate words.
CStdStr NextWord(const CStdStr& line, size_t& at) {
    // `at` is left on the separator behind the word, so the next call goes on from there. With "
    // SITE\tPSWD a b" the first call returns "SITE" and leaves 6, the second returns "PSWD" and
    // leaves 11. At the end of the line the result is empty.
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
        ++at;
    }
    return CStdStr(line.substr(start, at - start));
}

// The logged form of a line that carries a password; empty for any other line. The words are
// found as loosely as any client might send them, so that no spacing lets a password through.
CStdStr MaskedSecretLine(const CStdStr& line) {
    size_t at = 0;
    const CStdStr verb = NextWord(line, at);
    // GetCommand splits at the first blank, so " PASS x" gets an empty verb and is answered as
    // unknown, yet its line is logged and must be masked all the same.
    if (verb.CompareNoCase("PASS") == 0) {
        return "PASS **********";
    }
    // NextWord moves on to the second word only when the first is SITE. Comparing just four
    // characters masks "PSWDx" as well: masking too much is the cheaper mistake.
    if (verb.CompareNoCase("SITE") == 0 && NextWord(line, at).Left(4).CompareNoCase("PSWD") == 0) {
        return "SITE PSWD ********** **********";
    }
    return CStdStr();
}

}  // namespace

CCommandParser::CCommandParser(FTP_Command_Service_Interface* owner, const CStdStr& domain)
    : m_pOwner(owner),
      m_nZlibLevel(kDefaultZlibLevel),
      m_strDomain(domain),
      m_strUserName(kNotLoggedIn),
      m_strCurrentDir("/"),
      m_preLoginLogTurns(kPreLoginLogPace),
      m_logTurns(kSessionLogPace) {
    // The domain's own level replaces the default set above.
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (options.valid()) {
        m_nZlibLevel = options->GetOptionVal(DomainOption::Default_Compression_level);
    }
}

CCommandParser::~CCommandParser() {
    // Comes first, so that a job ending during the destruction no longer finds this object.
    DetachArchiveJobs();
    // A data connection that outlives the interpreter must not call back into it.
    try {
        // A destructor must not let an exception out, as that would end the process; hence the
        // catch that drops it.
        RemoveDataSocket();
    } catch (const std::exception&) {
    }
}

const CCommandParser::CommandEntry* CCommandParser::FindCommand(const CStdStr& verb) {
    // The comparison is case-sensitive, so the caller passes upper case. The loop stops before the
    // end mark, so an empty verb finds no row instead of matching the mark's empty one.
    for (int id = 0; id < kCommandCount; ++id) {
        if (verb == commandList[id].verb) {
            return &commandList[id];
        }
    }
    return nullptr;
}

// Asked anew for each command line, as a manager may be missing by then. A process without an
// event sink counts as ready; with one, the sink must also have a manager for this domain.
bool CCommandParser::DomainReady() {
    if (!Present<CConnectionManager>(m_strDomain) || !Present<CUserManager>(m_strDomain) ||
        !Present<COptionManager>(m_strDomain) || !Present<CUserFileManager>(m_strDomain) ||
        !Present<CDynamicipManager>(m_strDomain)) {
        return false;
    }
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->HasEventManager(m_strDomain);
}

// Looks the account up by name each time instead of trusting the login. A missing user manager
// counts as not usable.
bool CCommandParser::AccountStillUsable() {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    return users.valid() && users->IsAccountUsable(m_strUserName);
}

// Head of a per-thread chain of scopes linked through m_outer. A thread with no scope for this
// parser finds none, and Standing() falls back to the session's m_commandLogging.
thread_local const CCommandParser::CommandLogScope* CCommandParser::CommandLogScope::t_scope =
    nullptr;

void CCommandParser::Parse(const CStdStr& line) {
    try {
        // The line is dropped here without a reply or a log entry.
        if (!DomainReady()) {
            return;
        }
        // GetCommand sets the argument only when the line has a blank and sets nothing for an
        // empty line, so old values would otherwise leak into this command.
        m_strVerb.clear();
        m_strArgument.clear();
        GetCommand(line);
        // The command's replies are logged as its line was.
        const CommandLogScope log_scope(*this, m_commandLogging.load(), true);
        {
            // The inner block gives the registry handle back before a handler runs.
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (connections.valid()) {
                connections->ChangeLastCommand(m_nSessionId, m_strVerb);
            }
        }
        const CommandEntry* command = FindCommand(m_strVerb);
        // The order of the checks picks the reply when several apply: a verb that lacks its
        // required argument gets 501 even before the login, and the login is checked before the
        // pending transfer.
        if (command && (command->flags & CMD_ARGUMENT_REQUIRED) && m_strArgument.empty()) {
            SendResponse("501 Syntax error");
            return;
        }
        if (!command) {
            SendResponse("500 Unknown command.");
            return;
        }
        if (!m_bLoggedIn && !(command->flags & CMD_BEFORE_LOGIN)) {
            SendResponse("530 Please login with USER and PASS first.");
            return;
        }
        // An account disabled, deleted or expired since the login takes no further command.
        if (m_bLoggedIn && !AccountStillUsable()) {
            SendResponse("421 This account is disabled or expired; closing the connection.");
            m_pOwner->Close();
            return;
        }
        if (m_bPending && !(command->flags & CMD_WHILE_PENDING)) {
            SendResponse("451 Another command is pending currently, please try again later.");
            return;
        }
        if (!command->handler) {
            SendResponse("502 Command not implemented.");
            return;
        }
        if (command->flags & CMD_BLOCKING) {
            const Handler handler = command->handler;
            // Standing() is evaluated here, on the session's thread, while log_scope is alive. By
            // the time the worker runs, Parse may have returned and set the session's standing
            // back to normal.
            m_pOwner->RunBlocking(
                [this, handler, logging = Standing()] {
                    const CommandLogScope log_scope(*this, logging);
                    try {
                        (this->*handler)();
                    } catch (const std::exception& error) {
                        // The catch around Parse does not cover the worker's thread, so the
                        // handler's exceptions are caught here.
                        Log(CStdStr("Command failed: ") + error.what(), DOMAIN_LOG_OTHER_ERROR);
                    }
                },
                [] {});
            return;
        }
        (this->*(command->handler))();
    } catch (const std::exception& error) {
        Log(CStdStr("Command failed: ") + error.what(), DOMAIN_LOG_OTHER_ERROR);
    }
}

// Only the first blank separates: "retr my file.txt" gives the verb "RETR" and the argument "my
// file.txt", and further blanks stay in the argument. Parse ignores the result; an empty line
// leaves the verb empty and ends in the 500 reply.
bool CCommandParser::GetCommand(const CStdStr& line) {
    if (line.empty()) {
        return false;
    }
    const int blank = line.Find(' ');
    if (blank < 0) {
        m_strVerb = line;
    } else {
        m_strVerb = line.Left(blank);
        m_strArgument = line.Mid(blank + 1);
    }
    m_strVerb.MakeUpper();
    {
        // The standing is fixed before the line is logged, because Log reads it. The lock ends
        // with this block: LogAs takes the same non-recursive mutex for a held line and would
        // deadlock.
        std::lock_guard<std::mutex> lock(m_mutexLog);
        m_commandLogging = CommandStanding(FindCommand(m_strVerb));
    }
    const CStdStr masked = MaskedSecretLine(line);
    Log(masked.empty() ? line : masked, DOMAIN_LOG_FTP_COMMAND);
    return true;
}

CCommandParser::CommandLogging CCommandParser::CommandStanding(const CommandEntry* command) {
    // While a transfer runs, only the commands that may come meanwhile are answered, and its
    // own lines stay held.
    const bool held = !m_bPending && (m_strVerb == "PASS" ||
                                      (m_bLoggedIn && command && (command->flags & CMD_AUDITED)));
    // A command that is not held returns before the held state is touched, so a NOOP between RNFR
    // and RNTO leaves the rename waiting.
    if (!held) {
        return TakeLogTurn() ? CommandLogging::Normal : CommandLogging::Quiet;
    }
    // RNTO carries on the command that RNFR opened, so both lines and their replies share one
    // outcome. Any other held command, such as PASS, first settles the one left open, or its lines
    // would mix with the new ones.
    if (m_bHeldOpen && m_strVerb != "RNTO") {
        SettleHeldLines(false);
    }
    m_bHeldOpen = true;
    m_bHeldFiles = m_strVerb != "PASS";
    return CommandLogging::Held;
}

bool CCommandParser::TakeLogTurn() {
    const char* note = nullptr;
    // The login state selects the pacer, so commands sent before the login do not use up the turns
    // of the session after it.
    const bool taken =
        (m_bLoggedIn ? m_logTurns : m_preLoginLogTurns).TakeTurn(CBurstPacer::Clock::now(), note);
    // The note is written even when the line that caused it is itself left out.
    if (note) {
        WriteLog(note, DOMAIN_LOG_FTP_COMMAND, CommandLogging::Normal);
    }
    return taken;
}

// Marks the command as settled and remembers the outcome before writing, since later replies of
// the same command follow m_heldOutcome. After a "150" has settled a download as KeptFiles, its
// closing "226" is logged as KeptFiles too.
void CCommandParser::SettleHeldLines(bool succeeded) {
    m_bHeldOpen = false;
    if (succeeded) {
        m_heldOutcome = m_bHeldFiles ? CommandLogging::KeptFiles : CommandLogging::Kept;
    } else {
        // One turn covers the whole failed command: its lines are either all logged or all
        // dropped.
        m_heldOutcome = TakeLogTurn() ? CommandLogging::Normal : CommandLogging::Quiet;
    }
    if (m_heldOutcome != CommandLogging::Quiet) {
        for (const HeldLine& line : m_heldLines) {
            WriteLog(line.text, line.category, m_heldOutcome);
        }
    }
    // Cleared in the quiet case as well, or the dropped lines would turn up with the next held
    // command.
    m_heldLines.clear();
}

void CCommandParser::RefuseLongLine() {
    if (!DomainReady()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexLog);
        // The long line itself is not logged, only the refusal, which costs one turn. The standing
        // becomes Normal or Quiet, so the refusal cannot settle a held command that is still open.
        m_commandLogging = TakeLogTurn() ? CommandLogging::Normal : CommandLogging::Quiet;
    }
    SendResponse("500 Command line too long.");
    // Does by hand what the session's CommandLogScope does at its end, as Parse is not involved
    // here.
    m_commandLogging = CommandLogging::Normal;
}

void CCommandParser::Log(const CStdStr& text, int category) { LogAs(text, category, Standing()); }

void CCommandParser::LogAs(const CStdStr& text, int category, CommandLogging standing) {
    // Security and error lines are neither paced nor held; only commands and replies go through
    // the standing.
    if (category != DOMAIN_LOG_FTP_COMMAND && category != DOMAIN_LOG_FTP_RESPONSE) {
        WriteLog(text, category, CommandLogging::Normal);
        return;
    }
    if (standing == CommandLogging::Held) {
        std::lock_guard<std::mutex> lock(m_mutexLog);
        // The command was settled earlier, so this line takes the outcome reached then and is
        // written below, after the lock has ended.
        if (!m_bHeldOpen) {
            standing = m_heldOutcome;
        } else {
            // Stored before the outcome is examined, so that the reply that settles the command is
            // written with the other lines, in order.
            m_heldLines.push_back({category, text});
            // Only a reply can settle the command; the command line's own text is never read as a
            // code.
            const ReplyOutcome outcome =
                category == DOMAIN_LOG_FTP_RESPONSE ? OutcomeOf(text) : ReplyOutcome::Open;
            if (outcome != ReplyOutcome::Open) {
                SettleHeldLines(outcome == ReplyOutcome::Succeeded);
            }
            return;
        }
    }
    if (standing != CommandLogging::Quiet) {
        WriteLog(text, category, standing);
    }
}

// Takes no lock itself, since several callers already hold m_mutexLog. Without a domain log the
// line is dropped.
void CCommandParser::WriteLog(const CStdStr& text, int category, CommandLogging standing) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (!log.valid()) {
        return;
    }
    // Only the lines of a session that signed in are kept, so USER named the account.
    switch (standing) {
        case CommandLogging::Kept:
            log->AddLog(category, g_SessionIdTag(m_nSessionId) + text, CDomainLog::Cap::Exempt,
                        CLogOwner::Account(m_strUserName));
            break;
        case CommandLogging::KeptFiles:
            log->AddLog(category, g_SessionIdTag(m_nSessionId) + text, CDomainLog::Cap::Exempt,
                        CLogOwner::AccountFiles(m_strUserName));
            break;
        default:
            log->AddLog(category, g_SessionIdTag(m_nSessionId) + text);
            break;
    }
}

void CCommandParser::SendResponse(const CStdStr& text) { SendReply(text, Standing()); }

void CCommandParser::SendResponse(int option_index) { SendOptionReply(option_index, Standing()); }

void CCommandParser::SendTransferResponse(const CStdStr& text) {
    SendReply(text, m_transferLogging.load());
}

void CCommandParser::SendTransferResponse(int option_index) {
    SendOptionReply(option_index, m_transferLogging.load());
}

void CCommandParser::LogCutTransfer(const CStdStr& text) {
    CommandLogging standing = m_transferLogging.load();
    std::lock_guard<std::mutex> lock(m_mutexLog);
    // If the command is still open, the line joins the held ones and settles them as failed. If an
    // earlier reply such as "150" settled it, the line follows that outcome, so a transfer kept as
    // a file action keeps its cut-off line too.
    if (standing == CommandLogging::Held) {
        if (m_bHeldOpen) {
            m_heldLines.push_back({DOMAIN_LOG_FTP_RESPONSE, text});
            SettleHeldLines(false);
            return;
        }
        standing = m_heldOutcome;
    }
    if (standing != CommandLogging::Quiet) {
        WriteLog(text, DOMAIN_LOG_FTP_RESPONSE, standing);
    }
}

void CCommandParser::SendReply(const CStdStr& text, CommandLogging standing) {
    // Logging comes first, so a final reply has settled its held command before the client can
    // react to it.
    LogAs(text, DOMAIN_LOG_FTP_RESPONSE, standing);
    const CStdStr line = text + "\r\n";
    m_pOwner->Send(line.c_str(), line.GetLength());
}

// The configured text gets its variables replaced first and is split into lines afterwards, so
// line breaks in a replaced value also make reply lines. Without an option or variable manager
// nothing is sent.
void CCommandParser::SendOptionReply(int option_index, CommandLogging standing) {
    CStdStr text;
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (!options.valid()) {
            return;
        }
        text = options->GetOptionStr(option_index);
    }
    {
        CMultiBase<CVariableManager>::PTR variables(
            CMultiBase<CVariableManager>::getinstance(m_strDomain));
        if (!variables.valid()) {
            return;
        }
        text = variables->ReplaceVariable(text, static_cast<int32_t>(m_nSessionId), false);
    }
    const CStdStr code = MessageCode(option_index);
    // The welcome goes out once a session. The flag is set only after both managers were found, so
    // an attempt that ended above does not use it up.
    if (option_index == DomainOption::Message_Welcome) {
        if (m_bWelcomeSent) {
            return;
        }
        m_bWelcomeSent = true;
    }
    // An empty message still needs its reply line, or the client waits for ever.
    if (text.empty()) {
        SendReply(code + " ", standing);
        return;
    }
    while (!text.empty()) {
        const int line_end = text.Find('\n');
        // A line break at the very end does not start another line. "Hello\r\nBye\n" with code 230
        // gives "230-Hello" and then "230 Bye". The rest is therefore never empty after a cut, and
        // the loop ends through this branch, with the blank after the code that closes a
        // multi-line reply.
        if (line_end < 0 || line_end == text.GetLength() - 1) {
            CStdStr last = text;
            last.Trim();
            if (last.empty()) {
                // A last line of nothing but white space is sent as blanks.
                last = "   ";
            }
            SendReply(code + " " + last, standing);
            return;
        }
        CStdStr line = text.Left(line_end);
        // Only '\n' splits the text, so the '\r' of a CR LF pair is removed here; SendReply adds
        // its own.
        if (!line.empty() && line[line.GetLength() - 1] == '\r') {
            line = line.Left(line.GetLength() - 1);
        }
        SendReply(code + "-" + line, standing);
        text = text.Mid(line_end + 1);
    }
}

bool CCommandParser::SetPeerName() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (!connections.valid()) {
        return false;
    }
    // A failed address lookup does not stop the registration: the session still gets its id, and
    // the failure shows only in the return value.
    const bool answered = m_pOwner->GetPeerName(m_strClientAddress, m_strClientPort);
    CConnection record;
    record.m_strUser = m_strUserName;
    record.m_strIP = m_strClientAddress;
    record.m_strDir = m_strCurrentDir;
    record.m_nProtocol = ProtocolBit();
    record.m_pFtpSession = m_pOwner;
    const long id = connections->AddConnection(record);
    // An id of zero or less is a failure. m_nSessionId then stays 0, and Close skips the removal
    // from the registry.
    if (id <= 0) {
        return false;
    }
    m_nSessionId = id;
    return answered;
}

// Call after SetPeerName, which fills in the client address logged here. The line is a security
// entry, so pacing does not apply to it.
bool CCommandParser::SetServerName() {
    m_pOwner->GetServerName(m_strServerAddress, m_strServerPort);
    CStdStr text;
    text.Format("Connected from %s (local address %s, port %s)", m_strClientAddress,
                m_strServerAddress, m_strServerPort);
    Log(text, DOMAIN_LOG_SECURITY);
    return true;
}

// Turning it on selects the implicit TLS level. Turning it off clears only the data protection and
// leaves the security level as it was. SetPeerName copies the resulting protocol bit into the
// registry record.
void CCommandParser::SetUseSSL(bool on) {
    if (on) {
        m_nSecurity = 2;
    }
    m_bDataProtection = on;
}

void CCommandParser::SetGatewayName(const CStdStr& name) { m_strGatewayName = name; }

int CCommandParser::ProtocolBit() const {
    switch (m_nSecurity) {
        case 1:
            return CON_PROTOCOL_FTPS_EXPLICIT_SSL;
        case 2:
            return CON_PROTOCOL_FTPS_IMPLICIT_SSL;
        default:
            return CON_PROTOCOL_FTP;
    }
}

// The order matters: held lines are settled, the end is logged, the event is raised, the login is
// released, and the registry entry goes last, so that the earlier steps still run with a
// registered session id.
void CCommandParser::Close() {
    try {
        const bool events =
            !g_GetFtpEventSink() || g_GetFtpEventSink()->HasEventManager(m_strDomain);
        {
            // A command cut off by the close has not succeeded.
            std::lock_guard<std::mutex> lock(m_mutexLog);
            if (m_bHeldOpen) {
                SettleHeldLines(false);
            }
        }
        if (events && Present<CUserManager>(m_strDomain)) {
            // An empty address means that no peer was ever recorded, so there is no connection to
            // report as closed.
            if (!m_strClientAddress.empty()) {
                CStdStr text;
                text.Format("Closed session, disconnected from %s", m_strClientAddress);
                // The end of a signed-in session is kept past the cap, as its login was.
                WriteLog(text, DOMAIN_LOG_SECURITY,
                         m_bLoggedIn ? CommandLogging::Kept : CommandLogging::Normal);
            }
            RaiseEvent(FTP_EVENT_USER_DISCONNECT);
            if (m_bLoggedIn) {
                ReleaseLogin();
            }
        }
        // The registry must forget this connection whatever else is missing: it keeps a plain
        // pointer to it.
        if (m_nSessionId > 0) {
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            // The entry is removed only if it still points to this connection's owner; an entry
            // under the same id that belongs to another connection is left alone.
            CConnection record;
            if (connections.valid() && connections->GetConnectionInfoById(m_nSessionId, record) &&
                record.m_pFtpSession == m_pOwner) {
                connections->DelConnection(m_nSessionId);
            }
        }
    } catch (const std::exception&) {
    }
}

// Raises the event only; the connection is not closed here.
void CCommandParser::TimeOut() { RaiseEvent(FTP_EVENT_CONNECT_TIMEOUT); }

// Asks the registry's transfer state, not m_bPending, so the two can differ. A missing registry
// counts as no transfer.
bool CCommandParser::IsTransfering() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    return connections.valid() && connections->GetConTransferState(m_nSessionId) != 0;
}

// Tests the plain pointer. A connection that is gone but was never reset still counts here, while
// DataSocket() returns null for it.
bool CCommandParser::HasDataSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    return m_TransferStatus.m_pDataSocket != nullptr;
}

void CCommandParser::DestroyDataSocket() {
    // Closed outside the mutex: a connection that ends takes it to tell us so.
    if (std::shared_ptr<FTP_DATA_Service_Interface> connection = DataSocket()) {
        connection->Close();
    }
}

void CCommandParser::CutDataTransfer() {
    // The shared pointer keeps the connection alive through the call, even if it detaches itself
    // from this object meanwhile.
    if (std::shared_ptr<FTP_DATA_Service_Interface> connection = DataSocket()) {
        connection->CutAndClose();
    }
}

// Resets everything, including the restart offset and the representation type, which the overload
// below leaves alone.
void CCommandParser::ResetDataSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    m_TransferStatus.m_pDataSocket = nullptr;
    m_TransferStatus.m_strPortAddress.clear();
    m_TransferStatus.m_nPortPort = -1;
    m_TransferStatus.m_nPassive = 0;
    m_TransferStatus.m_nRestartOffset = 0;
    m_TransferStatus.m_nRepresentationType = -1;
    m_dataSocketHold.reset();
}

void CCommandParser::ResetDataSocket(FTP_DATA_Service_Interface* which) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    // A late end of an old connection must not discard the newer one that replaced it. Null is
    // refused separately: with no connection attached it would equal the stored pointer and wipe
    // an address and port set for the next transfer.
    if (which == nullptr || m_TransferStatus.m_pDataSocket != which) {
        return;
    }
    m_TransferStatus.m_pDataSocket = nullptr;
    m_TransferStatus.m_strPortAddress.clear();
    m_TransferStatus.m_nPortPort = -1;
    m_TransferStatus.m_nPassive = 0;
    m_dataSocketHold.reset();
}

void CCommandParser::AttachDataSocket(
    const std::shared_ptr<FTP_DATA_Service_Interface>& connection) {
    // Pointer and weak reference change under one lock, so DataSocket() never pairs one
    // connection's pointer with another's reference. A connection attached before is replaced, not
    // closed.
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    m_TransferStatus.m_pDataSocket = connection.get();
    m_dataSocketHold = connection;
}

std::shared_ptr<FTP_DATA_Service_Interface> CCommandParser::DataSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    // The weak reference yields null once the connection is destroyed, even if the plain pointer
    // is still set, so callers must test the result.
    return m_TransferStatus.m_pDataSocket ? m_dataSocketHold.lock() : nullptr;
}

int CCommandParser::DomainOption(int index) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    // A missing option manager gives 0, which a caller cannot tell from an option set to 0.
    return options.valid() ? options->GetOptionVal(index) : 0;
}

void CCommandParser::RaiseEvent(int event) {
    if (IFtpEventSink* events = g_GetFtpEventSink()) {
        events->DoFTPEvent(m_strDomain, event, m_nSessionId);
    }
}

// Without a sink nothing can object, so the action is allowed.
bool CCommandParser::BeforeEvent(int event) {
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->BeforeFTPEvent(m_strDomain, event, m_nSessionId);
}

bool CCommandParser::BeforeEventRuns(int event) {
    IFtpEventSink* events = g_GetFtpEventSink();
    // Here a missing sink means no, the reverse of BeforeEvent: there is no script to wait for.
    return events && events->BeforeFTPEventRuns(m_strDomain, event);
}

bool CCommandParser::BeforeLoginEvent(bool& self_authenticated, const CStdStr& user,
                                      const CStdStr& password) {
    // Cleared first, so that without a sink the caller reads false rather than an old value, and
    // the login is allowed to go on without counting as authenticated by a handler.
    self_authenticated = false;
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->BeforeFTPLoginEvent(m_strDomain, self_authenticated, m_nSessionId,
                                                  user, password);
}
