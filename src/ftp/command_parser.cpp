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

constexpr int kDefaultZlibLevel = 8;

template <typename T>
bool Present(const CStdStr& domain) {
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

// Command lines logged before the login, after it, and of transfers, deletes and renames. The
// last have turns of their own, so that other commands cannot use them up, and so many that
// only a flood of them is left out.
const CBurstPacer::Pace kPreLoginLogPace = {
    30, std::chrono::milliseconds(1000),
    "Too many commands before login; only some of them are logged."};
const CBurstPacer::Pace kSessionLogPace = {200, std::chrono::milliseconds(50),
                                           "Too many commands; only some of them are logged."};
const CBurstPacer::Pace kAuditedLogPace = {
    1000, std::chrono::milliseconds(10),
    "Too many transfers, deletions and renames; only some of them are logged."};

// The next word of the line from `at` on; blanks and tabs separate words.
CStdStr NextWord(const CStdStr& line, size_t& at) {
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
    if (verb.CompareNoCase("PASS") == 0) {
        return "PASS **********";
    }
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
      m_logTurns(kSessionLogPace),
      m_auditedLogTurns(kAuditedLogPace) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (options.valid()) {
        m_nZlibLevel = options->GetOptionVal(DomainOption::Default_Compression_level);
    }
}

CCommandParser::~CCommandParser() {
    DetachArchiveJobs();
    // A data connection that outlives the interpreter must not call back into it.
    try {
        RemoveDataSocket();
    } catch (const std::exception&) {
    }
}

const CCommandParser::CommandEntry* CCommandParser::FindCommand(const CStdStr& verb) {
    for (int id = 0; id < kCommandCount; ++id) {
        if (verb == commandList[id].verb) {
            return &commandList[id];
        }
    }
    return nullptr;
}

bool CCommandParser::DomainReady() {
    if (!Present<CConnectionManager>(m_strDomain) || !Present<CUserManager>(m_strDomain) ||
        !Present<COptionManager>(m_strDomain) || !Present<CUserFileManager>(m_strDomain) ||
        !Present<CDynamicipManager>(m_strDomain)) {
        return false;
    }
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->HasEventManager(m_strDomain);
}

bool CCommandParser::AccountStillUsable() {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    return users.valid() && users->IsAccountUsable(m_strUserName);
}

void CCommandParser::Parse(const CStdStr& line) {
    try {
        if (!DomainReady()) {
            return;
        }
        m_strVerb.clear();
        m_strArgument.clear();
        GetCommand(line);
        // The command's replies are logged as its line was.
        const CommandLogScope log_scope(*this, m_commandLogging.load());
        {
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (connections.valid()) {
                connections->ChangeLastCommand(m_nSessionId, m_strVerb);
            }
        }
        const CommandEntry* command = FindCommand(m_strVerb);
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
            m_pOwner->RunBlocking(
                [this, handler] {
                    try {
                        (this->*handler)();
                    } catch (const std::exception& error) {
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
    // A login attempt is always logged, and kept in a full log file, so that a flood of other
    // lines cannot hide it.
    const CommandEntry* command = FindCommand(m_strVerb);
    const bool audited = m_bLoggedIn && command && (command->flags & CMD_AUDITED);
    if (m_strVerb == "PASS") {
        m_commandLogging = CommandLogging::Kept;
    } else if (audited) {
        m_commandLogging =
            TakeLogTurn(m_auditedLogTurns) ? CommandLogging::Kept : CommandLogging::Quiet;
    } else if (!TakeLogTurn()) {
        m_commandLogging = CommandLogging::Quiet;
    } else {
        m_commandLogging = m_strVerb == "USER" ? CommandLogging::Kept : CommandLogging::Normal;
    }
    const CStdStr masked = MaskedSecretLine(line);
    Log(masked.empty() ? line : masked, DOMAIN_LOG_FTP_COMMAND);
    return true;
}

bool CCommandParser::TakeLogTurn() {
    return TakeLogTurn(m_bLoggedIn ? m_logTurns : m_preLoginLogTurns);
}

bool CCommandParser::TakeLogTurn(CBurstPacer& turns) {
    const char* note = nullptr;
    const bool taken = turns.TakeTurn(CBurstPacer::Clock::now(), note);
    if (note) {
        Log(CStdStr(note), DOMAIN_LOG_FTP_COMMAND);
    }
    return taken;
}

void CCommandParser::RefuseLongLine() {
    if (!DomainReady()) {
        return;
    }
    if (!TakeLogTurn()) {
        m_commandLogging = CommandLogging::Quiet;
    }
    SendResponse("500 Command line too long.");
    m_commandLogging = CommandLogging::Normal;
}

void CCommandParser::Log(const CStdStr& text, int category) {
    CDomainLog::Cap cap = CDomainLog::Cap::Applies;
    if (category == DOMAIN_LOG_FTP_COMMAND || category == DOMAIN_LOG_FTP_RESPONSE) {
        switch (m_commandLogging.load()) {
            case CommandLogging::Quiet:
                return;
            case CommandLogging::Kept:
                cap = CDomainLog::Cap::Exempt;
                break;
            case CommandLogging::Normal:
                break;
        }
    }
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, g_SessionIdTag(m_nSessionId) + text, cap);
    }
}

void CCommandParser::SendResponse(const CStdStr& text) { SendReply(text, false); }

void CCommandParser::SendResponse(int option_index) { SendOptionReply(option_index, false); }

void CCommandParser::SendTransferResponse(const CStdStr& text) { SendReply(text, true); }

void CCommandParser::SendTransferResponse(int option_index) { SendOptionReply(option_index, true); }

void CCommandParser::SendReply(const CStdStr& text, bool kept) {
    if (kept) {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(DOMAIN_LOG_FTP_RESPONSE, g_SessionIdTag(m_nSessionId) + text,
                        CDomainLog::Cap::Exempt);
        }
    } else {
        Log(text, DOMAIN_LOG_FTP_RESPONSE);
    }
    const CStdStr line = text + "\r\n";
    m_pOwner->Send(line.c_str(), line.GetLength());
}

void CCommandParser::SendOptionReply(int option_index, bool kept) {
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
    if (option_index == DomainOption::Message_Welcome) {
        if (m_bWelcomeSent) {
            return;
        }
        m_bWelcomeSent = true;
    }
    // An empty message still needs its reply line, or the client waits for ever.
    if (text.empty()) {
        SendReply(code + " ", kept);
        return;
    }
    while (!text.empty()) {
        const int line_end = text.Find('\n');
        if (line_end < 0 || line_end == text.GetLength() - 1) {
            CStdStr last = text;
            last.Trim();
            if (last.empty()) {
                last = "   ";
            }
            SendReply(code + " " + last, kept);
            return;
        }
        CStdStr line = text.Left(line_end);
        if (!line.empty() && line[line.GetLength() - 1] == '\r') {
            line = line.Left(line.GetLength() - 1);
        }
        SendReply(code + "-" + line, kept);
        text = text.Mid(line_end + 1);
    }
}

bool CCommandParser::SetPeerName() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (!connections.valid()) {
        return false;
    }
    const bool answered = m_pOwner->GetPeerName(m_strClientAddress, m_strClientPort);
    CConnection record;
    record.m_strUser = m_strUserName;
    record.m_strIP = m_strClientAddress;
    record.m_strDir = m_strCurrentDir;
    record.m_nProtocol = ProtocolBit();
    record.m_pFtpSession = m_pOwner;
    const long id = connections->AddConnection(record);
    if (id <= 0) {
        return false;
    }
    m_nSessionId = id;
    return answered;
}

bool CCommandParser::SetServerName() {
    m_pOwner->GetServerName(m_strServerAddress, m_strServerPort);
    CStdStr text;
    text.Format("Connected from %s (local address %s, port %s)", m_strClientAddress,
                m_strServerAddress, m_strServerPort);
    Log(text, DOMAIN_LOG_SECURITY);
    return true;
}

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

void CCommandParser::Close() {
    try {
        const bool events =
            !g_GetFtpEventSink() || g_GetFtpEventSink()->HasEventManager(m_strDomain);
        if (events && Present<CUserManager>(m_strDomain)) {
            if (!m_strClientAddress.empty()) {
                CStdStr text;
                text.Format("Closed session, disconnected from %s", m_strClientAddress);
                Log(text, DOMAIN_LOG_SECURITY);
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
            CConnection record;
            if (connections.valid() && connections->GetConnectionInfoById(m_nSessionId, record) &&
                record.m_pFtpSession == m_pOwner) {
                connections->DelConnection(m_nSessionId);
            }
        }
    } catch (const std::exception&) {
    }
}

void CCommandParser::TimeOut() { RaiseEvent(FTP_EVENT_CONNECT_TIMEOUT); }

bool CCommandParser::IsTransfering() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    return connections.valid() && connections->GetConTransferState(m_nSessionId) != 0;
}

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
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    m_TransferStatus.m_pDataSocket = connection.get();
    m_dataSocketHold = connection;
}

std::shared_ptr<FTP_DATA_Service_Interface> CCommandParser::DataSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    return m_TransferStatus.m_pDataSocket ? m_dataSocketHold.lock() : nullptr;
}

int CCommandParser::DomainOption(int index) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    return options.valid() ? options->GetOptionVal(index) : 0;
}

void CCommandParser::RaiseEvent(int event) {
    if (IFtpEventSink* events = g_GetFtpEventSink()) {
        events->DoFTPEvent(m_strDomain, event, m_nSessionId);
    }
}

bool CCommandParser::BeforeEvent(int event) {
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->BeforeFTPEvent(m_strDomain, event, m_nSessionId);
}

bool CCommandParser::BeforeLoginEvent(bool& self_authenticated, const CStdStr& user,
                                      const CStdStr& password) {
    self_authenticated = false;
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->BeforeFTPLoginEvent(m_strDomain, self_authenticated, m_nSessionId,
                                                  user, password);
}
