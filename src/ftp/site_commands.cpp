/*
 * Serves the SITE command: CmdSite finds the sub-command in a table, cuts the parameters as its
 * flags ask and calls the handler, which sends the reply itself. MSG, CHMOD, PSWD and HELP do
 * their work within the call. ZIP and UZIP go through RunArchiveJob, which marks the session, sets
 * m_bPending and queues the work; the reply then comes from the job, through a link shared with
 * the parser. DetachArchiveJobs has to empty that link before the parser goes, since a queued job
 * may outlive it.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "vfs/archive_jobs.h"
#include "vfs/file_op_result.h"
#include "vfs/user_file_manager.h"

namespace {

enum SiteFlag : int {
    // The parameters are cut at the first blank into two.
    SITE_TWO_PARAMETERS = 1,
    // The whole parameter text is one parameter.
    SITE_ONE_PARAMETER = 2,
};

using SiteHandler = void (CCommandParser::*)(const CStdStr&, const CStdStr&);

// One sub-command: recognised by its name as a prefix of the argument, in any case; its
// parameters start after the one character that follows the name.
struct SiteCommand {
    const char* name;
    // Receives both parameters whatever the flags: with SITE_ONE_PARAMETER the second is empty,
    // with no flag both are.
    SiteHandler handler;
    int flags;
};

// Strips quotes at the two ends and leaves those inside the text.
CStdStr WithoutQuotes(CStdStr text) {
    text.TrimLeft("\"");
    text.TrimRight("\"");
    return text;
}

// Cuts at the first blank, so further blanks stay in the second part: "backup.zip docs logs" gives
// "backup.zip" and "docs logs". Without a blank the whole text becomes the second part and the
// first is empty, which for CHMOD means a file name without a mode.
void SplitParameters(const CStdStr& text, CStdStr& first, CStdStr& second) {
    const int blank = text.Find(' ');
    if (blank < 0) {
        first.clear();
        second = text;
    } else {
        first = text.Left(blank);
        second = text.Mid(blank + 1);
    }
    first = WithoutQuotes(first);
    second = WithoutQuotes(second);
}

CMultiBase<CConnectionManager>::PTR Connections(const CStdStr& domain) {
    return CMultiBase<CConnectionManager>::PTR(CMultiBase<CConnectionManager>::getinstance(domain));
}

CMultiBase<CUserFileManager>::PTR Files(const CStdStr& domain) {
    return CMultiBase<CUserFileManager>::PTR(CMultiBase<CUserFileManager>::getinstance(domain));
}

// Reads as 0, that is switched off, while the option manager does not exist.
int ServerOption(int index) {
    return CSingletonBase<CGlobalOptionManager>::exists()
               ? CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(index)
               : 0;
}

// Marks the session's record with the archive job while it runs, which is what caps the
// number of jobs in the domain; the mark goes whatever way the job ends.
class ArchiveJobMark {
public:
    ArchiveJobMark(const CStdStr& domain, long session_id, const char* command)
        : m_domain(domain), m_sessionId(session_id) {
        Set(command);
    }
    ~ArchiveJobMark() { Set(""); }

    // A copy's destructor would clear the mark while the job is still running.
    ArchiveJobMark(const ArchiveJobMark&) = delete;
    ArchiveJobMark& operator=(const ArchiveJobMark&) = delete;

private:
    void Set(const char* command) {
        // Looked up anew for each change, since the mark may be cleared long after it was set; if
        // the manager is gone by then, nothing is written.
        auto connections = Connections(m_domain);
        if (connections.valid()) {
            connections->ChangeLastCommand(m_sessionId, command);
        }
    }

    CStdStr m_domain;
    long m_sessionId;
};

// Without a connection manager the number of running jobs cannot be checked, so the answer is no.
bool CanStartArchiveJob(const CStdStr& domain, long session_id) {
    auto connections = Connections(domain);
    return connections.valid() && connections->CanZipUnzip(session_id);
}

const char* PasswordChangeReply(int result) {
    switch (result) {
        case CHANGE_PASS_OK:
            return "230 Password changed okay.";
        case CHANGE_PASS_NOT_ALLOWED:
            return "530 Cannot change password.";
        case CHANGE_PASS_WRONG_OLD:
            return "431 Password not changed, old password is incorrect.";
        case CHANGE_PASS_TOO_SHORT:
            return "432 Password not changed, new password is too short.";
        case CHANGE_PASS_NEED_DIGIT:
            return "432 Password not changed, the password must contain one numeral character.";
        case CHANGE_PASS_NEED_LOWERCASE:
            return "432 Password not changed, the password must contain one lowercase "
                   "character.";
        case CHANGE_PASS_NEED_UPPERCASE:
            return "432 Password not changed, the password must contain one uppercase "
                   "character.";
        case CHANGE_PASS_NEED_OTHER:
            return "432 Password not changed, the password must contain one non-alphanumeric "
                   "character.";
        case CHANGE_PASS_NOT_STORED:
            return "451 The password was not changed: the account store could not be written.";
        case CHANGE_PASS_STORE_UNREACHABLE:
            return "451 The password was not changed: the account store cannot be reached.";
        case CHANGE_PASS_OUTCOME_UNKNOWN:
            return "451 The account store stopped answering, so it is not known whether the new "
                   "password was stored; try it when you next log in, and the old one if it is "
                   "refused.";
        // Also takes CHANGE_PASS_UNAVAILABLE, with which SitePswd starts and which stays when
        // there is no user manager.
        default:
            return "530 Unknown error.";
    }
}

}  // namespace

// Tries the rows in order and runs the first whose name begins the argument. A new name that
// starts with an existing shorter one must therefore stand above it in the table.
void CCommandParser::CmdSite() {
    static const SiteCommand kSiteCommands[] = {
        {"MSG", &CCommandParser::SiteMsg, SITE_ONE_PARAMETER},
        {"ZIP", &CCommandParser::SiteZip, SITE_TWO_PARAMETERS},
        {"CHMOD", &CCommandParser::SiteChmod, SITE_TWO_PARAMETERS},
        {"PSWD", &CCommandParser::SitePswd, SITE_TWO_PARAMETERS},
        {"UZIP", &CCommandParser::SiteUzip, SITE_ONE_PARAMETER},
        {"HELP", &CCommandParser::SiteHelp, 0},
    };
    for (const SiteCommand& command : kSiteCommands) {
        const CStdStr name = command.name;
        if (m_strArgument.Left(name.GetLength()).CompareNoCase(name) != 0) {
            continue;
        }
        // For "CHMOD 755 a.txt" the name is 5 long, so the text from position 6, "755 a.txt", is
        // kept and then split into "755" and "a.txt".
        const CStdStr parameters = m_strArgument.Mid(name.GetLength() + 1);
        CStdStr first;
        CStdStr second;
        if (command.flags & SITE_TWO_PARAMETERS) {
            SplitParameters(parameters, first, second);
        } else if (command.flags & SITE_ONE_PARAMETER) {
            first = WithoutQuotes(parameters);
        }
        (this->*command.handler)(first, second);
        return;
    }
    SendResponse("501 Command not implemented.");
}

// The attempt is logged before the permission is looked up, so a refused message leaves its line
// in the security log too.
void CCommandParser::SiteMsg(const CStdStr& message, const CStdStr& /*unused*/) {
    CStdStr line;
    line.Format("User %s try to send a message:\"%s\" to server using command SITE MSG command.",
                m_strUserName, message);
    Log(line, DOMAIN_LOG_SECURITY);
    // Stays false when the domain has no user manager, which refuses the message.
    bool allowed = false;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        allowed = users.valid() && users->CheckCanSendMessage(m_strUserName);
    }
    if (!allowed) {
        SendResponse("530 Cannot send message.");
        return;
    }
    RaiseEvent(FTP_EVENT_SITE_COMMAND_MESSAGE);
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            connections->AddSiteMsg(m_nSessionId, message);
        }
    }
    SendResponse("200 Message sent to Administrator.");
}

// What a running archive job reaches its interpreter through: the interpreter clears it when it
// goes, so a job that ends after its session finds nobody to answer.
struct CCommandParser::ArchiveJobLink {
    // Held by a job for the whole of its reply, so DetachArchiveJobs waits for a reply under way
    // and the parser cannot go in the middle of it.
    std::mutex mutex;
    CCommandParser* parser = nullptr;
};

// Must run before the parser is destroyed. The link is missing until the first archive job, and
// then there is nothing to detach. Jobs already queued still do their work but send no reply.
void CCommandParser::DetachArchiveJobs() {
    if (m_archiveJobs) {
        std::lock_guard<std::mutex> lock(m_archiveJobs->mutex);
        m_archiveJobs->parser = nullptr;
    }
}

// Runs work as a queued job and answers with one of the three replies: Busy at once when the job
// cannot start, otherwise Done or Failed from the job itself. The message that work fills in is
// appended to Failed. The work must carry its own copies of what it needs, as it can run after
// this call has returned.
void CCommandParser::RunArchiveJob(const char* command, const ArchiveReplies& replies,
                                   ArchiveWork work) {
    if (!CanStartArchiveJob(m_strDomain, m_nSessionId)) {
        SendResponse(replies.Busy);
        return;
    }
    // One link serves all later jobs of this parser.
    if (!m_archiveJobs) {
        m_archiveJobs = std::make_shared<ArchiveJobLink>();
        m_archiveJobs->parser = this;
    }
    // The job answers when it is done; until then the session's other commands meet the
    // pending reply, as during a transfer, and the control connection goes on being served.
    auto mark = std::make_shared<ArchiveJobMark>(m_strDomain, m_nSessionId, command);
    // Set before posting: the job may finish before Post returns, and setting the flag afterwards
    // would leave the session pending with no job to clear it.
    m_bPending = true;
    const bool queued = CArchiveJobs::Post(
        [link = m_archiveJobs, mark = std::move(mark), work = std::move(work), replies]() mutable {
            CStdStr message;
            const bool done = work(message);
            // The mark goes before the reply, so a client that sends its next ZIP as soon as it
            // reads the answer is not refused because of the job just finished.
            mark.reset();
            const CStdStr reply = done ? CStdStr(replies.Done) : CStdStr(replies.Failed) + message;
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->parser) {
                // Pending ends before the reply for the same reason: the command a client sends on
                // reading it must not meet the pending answer.
                link->parser->CancelPending();
                link->parser->SendResponse(reply);
            }
        });
    if (!queued) {
        // No job will run to clear the flag, so it is taken back here.
        m_bPending = false;
        SendResponse(replies.Busy);
    }
}

void CCommandParser::SiteZip(const CStdStr& archive, const CStdStr& sources) {
    static const ArchiveReplies kReplies{
        "200 Zip successful.",
        "530 Zip failed: ", "530 Zip failed: another operation is pending, please try it later."};
    // The strings are captured by value, so the job works with the user and the directory of the
    // moment the command came, even if the session changes directory meanwhile. The file manager
    // is looked up when the job runs; if there is none, the job fails with an empty message.
    RunArchiveJob("ZIP", kReplies,
                  [domain = m_strDomain, user = m_strUserName, current = m_strCurrentDir, archive,
                   sources](CStdStr& message) {
                      auto files = Files(domain);
                      return files.valid() &&
                             files->ZipFile(user, current, archive, sources, message);
                  });
}

// The whole parameter is the archive name, so it may contain blanks. The files go to the session's
// directory as it was when the command came, since that is the one passed on.
void CCommandParser::SiteUzip(const CStdStr& archive, const CStdStr& /*unused*/) {
    static const ArchiveReplies kReplies{
        "200 Unzip successful.", "530 Unzip failed: ",
        "530 Unzip failed: another operation is pending, please try it later."};
    RunArchiveJob("UNZIP", kReplies,
                  [domain = m_strDomain, user = m_strUserName, current = m_strCurrentDir,
                   archive](CStdStr& message) {
                      auto files = Files(domain);
                      return files.valid() && files->UnzipFile(user, current, archive, message);
                  });
}

// Works in steps: the server option, mapping the name to a local path, the file mask, the form of
// the mode, the rights, then chmod. Failures of mapping, rights and chmod share one text, so the
// reply does not tell a missing entry from a forbidden one.
void CCommandParser::SiteChmod(const CStdStr& mode, const CStdStr& file_name) {
    if (ServerOption(GlobalOption::EnableChmod) == 0) {
        SendResponse(CStdStr("550 Cannot SITE CHMOD. ") +
                     g_SwitchedOffReply(SwitchedOff::FileModes));
        NoteSwitchedOff(SwitchedOff::FileModes);
        return;
    }
    const char* const kFailed = "530 SITE CHMOD failed";
    try {
        CDirectory mapped;
        bool banned = false;
        {
            auto files = Files(m_strDomain);
            if (!files.valid() || files->ConvertPathToLocal2(m_strCurrentDir, file_name,
                                                             m_strUserName, mapped) != OK_RETURN) {
                SendResponse(kFailed);
                return;
            }
            struct stat info {};
            if (mapped.Path.empty() || ::stat(mapped.Path.c_str(), &info) != 0) {
                SendResponse(kFailed);
                return;
            }
            // File masks name files; folders are never refused by them.
            if (!S_ISDIR(info.st_mode)) {
                // The mask is checked against the bare name: for "/data/a.txt" the last slash is
                // at 5 and the name starts at 6, "a.txt".
                const int slash = mapped.Path.ReverseFind('/');
                banned = files->CheckuserFileMask(m_strUserName, mapped.Path.Mid(slash + 1));
            }
        }
        // Three octal digits are needed, so the empty mode of a command with a single word is
        // refused here.
        if (!g_CheckRegex(mode, "[0-7][0-7][0-7]")) {
            SendResponse(
                "530 Invalid SITE CHMOD parameter, you may use this command like this: SITE "
                "CHMOD 777 filename.");
            return;
        }
        // Changing the bits writes to the entry, so it takes the write right there; the roots
        // of the user's tree belong to the administrator, and a banned name is not touched.
        if (mapped.Home_Dir || !mapped.File_Write || banned) {
            SendResponse(kFailed);
            return;
        }
        // Base 8 makes "755" the bits rwxr-xr-x, decimal 493; read as decimal it would set quite
        // different bits.
        const auto bits = static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8));
        if (::chmod(mapped.Path.c_str(), bits) != 0) {
            SendResponse(kFailed);
            return;
        }
        SendResponse("200 SITE CHMOD successful.");
    } catch (const std::exception&) {
        SendResponse(kFailed);
    }
}

// The parameters are the old and the new password, in that order. With a single word the old one
// arrives empty and the word is taken as the new one.
void CCommandParser::SitePswd(const CStdStr& old_password, const CStdStr& new_password) {
    CStdStr line;
    // Names the user and the command only; the passwords must stay out of the log.
    line.Format("User %s try to change password using command SITE PSWD command.", m_strUserName);
    Log(line, DOMAIN_LOG_SECURITY);
    int result = CHANGE_PASS_UNAVAILABLE;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            result = users->ChangeUserPass(m_strUserName, old_password, new_password);
        }
    }
    // The event marks a change that took place, so refusals and unknown outcomes do not raise it.
    if (result == CHANGE_PASS_OK) {
        RaiseEvent(FTP_EVENT_SITE_COMMAND_CHANGE_PASSWORD);
    }
    SendResponse(PasswordChangeReply(result));
}

void CCommandParser::SiteHelp(const CStdStr& /*unused*/, const CStdStr& /*unused*/) { CmdHelp(); }
