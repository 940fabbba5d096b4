#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/burst_pacer.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "vfs/switched_off.h"

class FTP_Command_Service_Interface;
class FTP_DATA_Service_Interface;
class ListingSource;

// The FTP command interpreter of one control connection: splits and logs each command line,
// applies the checks common to all verbs and runs the verb's row of the command table. It holds
// the session's FTP state (login, current directory, transfer and TLS settings), formats and
// logs every reply, and registers the session with the domain's session registry.
//
// Everything runs on the control connection's strand except SendResponse (text) and
// CancelPending, which the session registry and the data connections call from elsewhere.
class CCommandParser {
public:
    // The data connection settings: passive or active, restart offset, representation type.
    struct CTransferStatus {
        int m_nPassive = 0;
        int64_t m_nRestartOffset = 0;
        int m_nPortPort = -1;
        CStdStr m_strPortAddress;
        // Owned by the data connection itself; guarded by the data-socket mutex.
        FTP_DATA_Service_Interface* m_pDataSocket = nullptr;
        int m_nRepresentationType = -1;
    };

    using Handler = void (CCommandParser::*)();

    enum CommandFlag : int {
        CMD_ARGUMENT_REQUIRED = 1,
        CMD_BEFORE_LOGIN = 2,
        // Answered while a transfer is pending instead of the 451 reply.
        CMD_WHILE_PENDING = 4,
        // May run long (archives, hashes of whole files): runs on a shared worker, not on the
        // connection's thread.
        CMD_BLOCKING = 8,
        // Transfers, deletes and renames: their lines wait for the outcome. One that succeeded
        // costs the client a real file operation: it is logged whatever the pace and kept past
        // the log's size cap. A failed one is paced like any other command.
        CMD_AUDITED = 16,
    };

    // One row of the command table. A row without a handler answers "502 Command not
    // implemented.".
    struct CommandEntry {
        int id;
        const char* verb;
        int flags;
        Handler handler;
    };

    // The replies that refuse a file transfer: no permission, no such file, anything else.
    struct FileRefusals {
        const char* NoPermission;
        const char* NotFound;
        const char* Unknown;
    };

    static constexpr int kCommandCount = 56;
    // The verbs in id order, closed by an end mark with an empty verb.
    static const CommandEntry commandList[kCommandCount + 1];
    // The row of an upper-case verb; null when the verb is not in the table.
    static const CommandEntry* FindCommand(const CStdStr& verb);

    // The user name of a session before its login.
    static constexpr const char* kNotLoggedIn = "<not logged in>";

    CCommandParser(FTP_Command_Service_Interface* owner, const CStdStr& domain);
    ~CCommandParser();

    CCommandParser(const CCommandParser&) = delete;
    CCommandParser& operator=(const CCommandParser&) = delete;

    // Interprets one command line.
    void Parse(const CStdStr& line);
    // Splits the line into verb and argument and logs it with passwords masked; false for an
    // empty line.
    bool GetCommand(const CStdStr& line);
    // Answers a command line that was too long to be interpreted.
    void RefuseLongLine();

    // "(%07d) " with the session id, then the text, to the domain log.
    void Log(const CStdStr& text, int category);
    // One reply line, logged as FTP response; CR LF is appended.
    void SendResponse(const CStdStr& text);
    // The configured message of a domain option (78 to 85) with its reply code.
    void SendResponse(int option_index);
    // The same for the replies of the transfer a data connection carries: logged as the
    // command that started it, whatever command came meanwhile.
    void SendTransferResponse(const CStdStr& text);
    void SendTransferResponse(int option_index);
    // In place of the final reply of a transfer cut by the session's end, which no client reads:
    // logged as that command's failed outcome.
    void LogCutTransfer(const CStdStr& text);

    // Registers the session with the session registry; false when it could not be registered.
    bool SetPeerName();
    // Logs the connection with its local address.
    bool SetServerName();
    void SetUseSSL(bool on);
    void SetGatewayName(const CStdStr& name);

    // The end of the control connection: log line, disconnect event, release of the account's
    // session and removal from the registry.
    void Close();
    // The idle limit has passed.
    void TimeOut();

    long GetConnectionId() const { return m_nSessionId; }
    int GetTransferMode() const { return m_nTransferMode; }
    int GetZlibLevel() const { return m_nZlibLevel; }
    void CancelPending() { m_bPending = false; }
    // True while the session registry shows a transfer of this session.
    bool IsTransfering();

    // The data connection: whether one exists, closing it at the session's end, and forgetting
    // it (with the transfer settings) when it has gone by itself.
    bool HasDataSocket();
    void DestroyDataSocket();
    // The session's end when nothing runs its connections' handlers any more (the daemon
    // stops): the running transfer is cut and counted on the calling thread.
    void CutDataTransfer();
    void ResetDataSocket();
    // A data connection that has ended: forgotten, with its channel settings, when it is still
    // the one in use. The representation type and a restart offset stay for the next transfer.
    void ResetDataSocket(FTP_DATA_Service_Interface* which);
    // A data connection of the session has opened: bytes can move, so its passive listeners
    // wait anew from the next one.
    void DataConnectionOpened();
    // Makes the connection the one in use; the interpreter keeps only a plain pointer and a
    // weak reference, the connection owns itself.
    void AttachDataSocket(const std::shared_ptr<FTP_DATA_Service_Interface>& connection);
    // The relay gateway the control connection came through; empty for a direct connection.
    const CStdStr& GetGatewayName() const { return m_strGatewayName; }
    // SSCN ON: the server takes the TLS client role on data connections.
    bool IsSscnClientMethod() const { return m_bSscnClientMethod; }

    // Hands a transfer to the data connection and marks it pending; kind is a TransferKind and
    // path is the local file. A listing is sent from listing, or else is the text in path.
    void Transfer(const CStdStr& path, int kind, std::unique_ptr<ListingSource> listing = nullptr);
    // The data connection has completed a download or an upload.
    void DownloadEnd();
    void UploadEnd();

private:
    // Lets the unit tests put the interpreter into states that later commands bring about.
    friend struct CommandParserProbe;

    // Verb cases, by group: login and security, information, directories.
    void CmdUser();
    void CmdPass();
    void CmdAuth();
    void CmdPbsz();
    void CmdProt();
    void CmdSscn();
    void CmdAdat();
    void CmdQuit();
    void CmdFeat();
    void CmdOpts();
    void CmdHelp();
    void CmdSyst();
    void CmdNoop();
    void CmdClnt();
    void CmdAllo();
    void CmdStat();
    void CmdCwd();
    void CmdCdup();
    void CmdPwd();
    void CmdMkd();
    void CmdRmd();
    void CmdPort();
    void CmdEprt();
    void CmdType();
    void CmdMode();
    void CmdStru();
    void CmdRest();
    void CmdPasv();
    void CmdEpsv();

    // Transfers and listings.
    void CmdRetr();
    void CmdStor();
    void CmdAppe();
    void CmdList();
    void CmdNlst();
    void CmdMlst();
    void CmdMlsd();
    void CmdAbor();
    // The data connection in use, held for the call; null when there is none.
    std::shared_ptr<FTP_DATA_Service_Interface> DataSocket();
    // A new data connection of the session's protection level.
    std::shared_ptr<FTP_DATA_Service_Interface> CreateDataSocket();
    // PASV and EPSV after their own checks: a listening connection and its port, or -1 after
    // the failure reply.
    int OpenPassive();
    static CStdStr PassiveRefusalReply(CShareLevel refused);
    // RETR, STOR, APPE and the listings need PORT/EPRT or PASV/EPSV first; false after the
    // refusal.
    bool DataChannelReady();
    // LIST, NLST and MLSD: the listing kind (1, 2, 3) is built and sent.
    void SendListing(int listing, const char* refusal);
    // The session registry's last file of this session.
    void RememberLastFile(const CStdStr& local);
    // RETR (a download kind) or STOR/APPE: the data channel is ready and the argument maps to
    // the local file; false after the refusal reply, a banned file naming its local path as the
    // last file (not for APPE) and raising the banned-file event.
    bool MapTransferFile(int kind, bool append, const FileRefusals& refusals, CStdStr& local);
    std::weak_ptr<FTP_DATA_Service_Interface> m_dataSocketHold;

    // File and file-time commands.
    void CmdDele();
    void CmdRnfr();
    void CmdRnto();
    void CmdSize();
    void CmdXcrc();
    void CmdMdtm();
    void CmdMfmt();
    void CmdMfct();
    void CmdMff();
    // Records the local path of a readable file as the session's last file.
    void RecordLastFile(const CStdStr& path);
    // MFMT and MFCT: "<time> <path>" sets the time; the fact names it in the success reply.
    void SetTimeFromArgument(const char* verb, const char* fact);
    // The replies of a time-setting verb to its result; success is the verb's 2xx line.
    void AnswerTimeChange(int result, const char* verb, const CStdStr& path,
                          const CStdStr& success);
    // Logs, once a session, which server option refused the request.
    void NoteSwitchedOff(SwitchedOff what);

    // SITE and its sub-commands. A sub-command gets its parameters with the double quotes
    // around each trimmed; one-parameter sub-commands get theirs in first.
    void CmdSite();
    void SiteMsg(const CStdStr& first, const CStdStr& second);
    void SiteZip(const CStdStr& first, const CStdStr& second);
    void SiteChmod(const CStdStr& first, const CStdStr& second);
    void SitePswd(const CStdStr& first, const CStdStr& second);
    void SiteUzip(const CStdStr& first, const CStdStr& second);
    void SiteHelp(const CStdStr& first, const CStdStr& second);
    // SITE ZIP and UZIP: the work runs on the archive threads and its reply comes when it ends.
    struct ArchiveReplies {
        const char* Done;
        const char* Failed;  // followed by the archive operation's message
        const char* Busy;
    };
    using ArchiveWork = std::function<bool(CStdStr& message)>;
    struct ArchiveJobLink;
    void RunArchiveJob(const char* command, const ArchiveReplies& replies, ArchiveWork work);
    // A job still running finds no interpreter to answer through.
    void DetachArchiveJobs();
    std::shared_ptr<ArchiveJobLink> m_archiveJobs;

    // Closes and forgets the data connection prepared so far; the representation type and the
    // restart offset stay.
    void RemoveDataSocket();
    // Whether a data connection may go to the address: always with FXP on, else only to the
    // client's own host.
    bool IsClientHost(const CStdStr& address);

    // The managers a command needs; false when the domain lacks one of them.
    bool DomainReady();
    // The logged-in account still exists, is enabled and has not expired.
    bool AccountStillUsable();
    int DomainOption(int index);
    // The protocol bit of the current security level.
    int ProtocolBit() const;
    void RaiseEvent(int event);
    bool BeforeEvent(int event);
    // Whether BeforeEvent has a script to run for the event (it answers yes without one).
    bool BeforeEventRuns(int event);
    // Asks the before-event (its script may take long, so where no connection waits for it) and
    // starts the transfer unless a handler cancels it.
    void TransferIfAllowed(const CStdStr& path, int kind, int before_event);
    bool BeforeLoginEvent(bool& self_authenticated, const CStdStr& user, const CStdStr& password);
    // The session's account is logged in: admission accepted, record, time-out and replies.
    // The rest of PASS once the password is checked.
    void FinishPass(int result);
    void AcceptLogin();
    void RefuseAdmission(int result, int limit);
    // Answers the failed login, then counts it; a count that blocks the address ends the
    // session once the answer has gone out.
    void RefuseLogin(int result);
    void SendLoginRefusal(int result);
    // Releases the session that a login was counted as.
    void ReleaseLogin();
    // How the command being interpreted and its replies reach the domain log. Kept lines are
    // exempt from the size cap, those of a login as the account's session lines, those of a
    // transfer, a deletion or a rename as its file actions; held lines wait for the command's
    // outcome.
    enum class CommandLogging { Normal, Kept, KeptFiles, Quiet, Held };
    // The standing of a new command line. A command left waiting by the one before (RNFR but
    // no RNTO) is settled as failed. m_mutexLog held.
    CommandLogging CommandStanding(const CommandEntry* command);
    // Whether a command line may still be logged: a burst, then a few a second (fewer before
    // the login). Notes once when lines start to be left out. m_mutexLog held.
    bool TakeLogTurn();
    // Logs the held lines once the outcome is known: kept when the command succeeded; a failed
    // one takes its turn like any other command. m_mutexLog held.
    void SettleHeldLines(bool succeeded);
    void LogAs(const CStdStr& text, int category, CommandLogging standing);
    // The line with the session id to the domain log; a kept one past the size cap.
    void WriteLog(const CStdStr& text, int category, CommandLogging standing);
    void SendReply(const CStdStr& text, CommandLogging standing);
    void SendOptionReply(int option_index, CommandLogging standing);

    // A command's replies are logged with the standing its line had, on the thread that runs
    // it: a worker finishing a command must not change the standing of the next one, which the
    // session may have read once the reply went out. The session's own scope (Parse) also sets
    // the standing other threads see, and lines are logged normally again once it ends.
    class CommandLogScope {
    public:
        CommandLogScope(CCommandParser& parser, CommandLogging standing, bool session = false)
            : m_parser(parser), m_standing(standing), m_outer(t_scope), m_bSession(session) {
            t_scope = this;
            if (session) {
                parser.m_commandLogging = standing;
            }
        }
        ~CommandLogScope() {
            t_scope = m_outer;
            if (m_bSession) {
                m_parser.m_commandLogging = CommandLogging::Normal;
            }
        }
        CommandLogScope(const CommandLogScope&) = delete;
        CommandLogScope& operator=(const CommandLogScope&) = delete;

        // The standing of the command this thread runs for parser, if any.
        static const CommandLogging* On(const CCommandParser& parser) {
            for (const CommandLogScope* scope = t_scope; scope; scope = scope->m_outer) {
                if (&scope->m_parser == &parser) {
                    return &scope->m_standing;
                }
            }
            return nullptr;
        }

    private:
        static thread_local const CommandLogScope* t_scope;
        CCommandParser& m_parser;
        const CommandLogging m_standing;
        const CommandLogScope* const m_outer;
        const bool m_bSession;
    };
    // The standing of the command being run: the calling thread's own, or else the session's.
    CommandLogging Standing() const {
        const CommandLogging* own = CommandLogScope::On(*this);
        return own ? *own : m_commandLogging.load();
    }

    CTransferStatus m_TransferStatus;
    FTP_Command_Service_Interface* m_pOwner;
    int m_nTransferMode = 0;
    int m_nZlibLevel = 8;
    bool m_bLoggedIn = false;
    bool m_bDataProtection = false;
    std::atomic<bool> m_bPending{false};
    int m_nSecurity = 0;
    CStdStr m_strDomain;
    CStdStr m_strUserName;
    // USER has named an account since the session started.
    bool m_bUserGiven = false;
    CStdStr m_strCurrentDir;
    std::recursive_mutex m_mutexDataSocket;
    // Since when the session's passive listeners have waited for a client without a data
    // connection opening; a listener it asks for again keeps that time, so asking again (or
    // PORT between) does not make it new. m_mutexDataSocket guards it.
    std::optional<std::chrono::steady_clock::time_point> m_passiveWaitingSince;
    CStdStr m_strRenameSource;
    CStdStr m_strClientAddress;
    CStdStr m_strClientPort;
    CStdStr m_strServerAddress;
    CStdStr m_strServerPort;
    CStdStr m_strArgument;
    long m_nSessionId = 0;
    bool m_bUtf8On = false;
    bool m_bPassiveOnly = false;
    bool m_bWelcomeSent = false;
    CStdStr m_strGatewayName;
    bool m_bSscnClientMethod = false;
    CStdStr m_strVerb;
    // Replies may come from other threads (the data connections, the registry).
    std::atomic<CommandLogging> m_commandLogging{CommandLogging::Normal};
    // The standing of the command whose transfer the data connection carries.
    std::atomic<CommandLogging> m_transferLogging{CommandLogging::Normal};
    // Guards the turns and the held lines, which the data connections' replies reach too.
    std::mutex m_mutexLog;
    // Turns of the command-line logging, before and after the login.
    CBurstPacer m_preLoginLogTurns;
    CBurstPacer m_logTurns;
    struct HeldLine {
        int category;
        CStdStr text;
    };
    std::vector<HeldLine> m_heldLines;
    // The held command still waits for its outcome.
    bool m_bHeldOpen = false;
    // How the lines of the last held command are logged once it is settled.
    CommandLogging m_heldOutcome = CommandLogging::Normal;
    // The held command is a file action, not a login.
    bool m_bHeldFiles = false;
    CSwitchedOffNotes m_switchedOffNotes;
};
