/*
 * Answers the FTP commands DELE, RNFR, RNTO, SIZE and XCRC. The handlers pass the user name, the
 * argument and the current directory to the domain's CUserFileManager and turn its result code
 * into a reply. RNFR leaves its source in m_strRenameSource, and RNTO consumes it. DELE and RNTO
 * update the session's last file, held by CConnectionManager, ahead of the events for a finished
 * command. XCRC is the exception to the direct path: it hands its work to RunChecksum and replies
 * later from a callback.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "accounts/account_records.h"
#include "accounts/user_manager.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "ftp/quota_line.h"
#include "vfs/file_op_result.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

// The handle may be empty for a domain, so callers test valid() before each use.
CMultiBase<CConnectionManager>::PTR Connections(const CStdStr& domain) {
    return CMultiBase<CConnectionManager>::PTR(CMultiBase<CConnectionManager>::getinstance(domain));
}

CMultiBase<CUserFileManager>::PTR Files(const CStdStr& domain) {
    return CMultiBase<CUserFileManager>::PTR(CMultiBase<CUserFileManager>::getinstance(domain));
}

// Follows symbolic links. Anything that exists and is not a directory passes, so a pipe or a
// device counts too; a path that stat cannot examine gives false.
bool IsRegularFile(const CStdStr& local) {
    struct stat info {};
    return ::stat(local.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Decimal digits with an optional sign; false for anything else or an overflow.
bool ParseOffset(const CStdStr& text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    // A sign is skipped here and left for strtoll to read, so "-5" gives -5. A sign with no digit
    // after it is refused below.
    const size_t first = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (first == text.size()) {
        return false;
    }
    // strtoll alone would skip leading white space and stop quietly at the first foreign
    // character, reading "12x" as 12. Checking each character first makes such text fail as a
    // whole.
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would look like a failure here. "99999999999999999999" is refused this way.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    // Written only on success, so a caller's value survives a refused text.
    value = parsed;
    return true;
}

// The XCRC argument: a name, in double quotes when a range follows, then "[start] end".
// A range that is not numeric means the whole file.
void SplitChecksumArgument(const CStdStr& argument, CStdStr& name, int64_t& start, int64_t& end) {
    // For the argument "a b.txt" 0 100 with its quotes, open is 0 and close is 8. The name is then
    // the 7 characters between them and the range is "0 100", which gives start 0 and end 100. One
    // number alone is the end: a range of 500 means start 0, end 500.
    CStdStr range;
    const int open = argument.Find('"');
    if (open < 0) {
        // Without quotes the whole argument is the name, blanks and digits included, and the range
        // stays empty.
        name = argument;
    } else {
        const int close = argument.Find('"', open + 1);
        if (close < 0) {
            // An opening quote with no partner leaves no name. The quote stays in the range text,
            // which therefore cannot parse, and both offsets end as 0.
            name.clear();
            range = argument;
        } else {
            name = argument.Mid(open + 1, close - open - 1);
            range = argument.Mid(close + 1);
        }
    }
    range.Trim();
    start = 0;
    end = 0;
    if (range.empty()) {
        return;
    }
    const int blank = range.Find(' ');
    bool parsed = false;
    if (blank < 0) {
        parsed = ParseOffset(range, end);
    } else {
        // Only the first blank separates the numbers; trimming the rest lets several blanks stand
        // between them.
        CStdStr end_text = range.Mid(blank + 1);
        end_text.Trim();
        parsed = ParseOffset(range.Left(blank), start) && ParseOffset(end_text, end);
    }
    // The start may have been stored before the end failed, as with "5 x". Resetting both keeps
    // half a range from being used.
    if (!parsed) {
        start = 0;
        end = 0;
    }
}

}  // namespace

// Maps the client's path through GetFile and stores the local path as the session's last file.
// When GetFile refuses the path, the earlier last file stays, so callers cannot rely on a change.
void CCommandParser::RecordLastFile(const CStdStr& path) {
    CStdStr local;
    {
        auto files = Files(m_strDomain);
        if (!files.valid() ||
            files->GetFile(m_strUserName, path, m_strCurrentDir, local) != OK_RETURN) {
            return;
        }
    }
    auto connections = Connections(m_strDomain);
    if (connections.valid()) {
        connections->SetLastFile(m_nSessionId, local);
    }
}

// Runs in a fixed order: note the old last file, map the target, store it as the last file, ask
// BeforeEvent, delete, reply, raise the event. The target must be mapped before the deletion,
// because IsRegularFile no longer finds it afterwards.
void CCommandParser::CmdDele() {
    CStdStr previous_last_file;
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            // Kept so that a refusal by BeforeEvent can put the session back as it was.
            previous_last_file = connections->GetLastFile(m_nSessionId);
        }
    }
    // The events name the file as mapped, also for a user who may delete but not read it; a
    // path that names no file names nothing, and the deletion below refuses it.
    CStdStr local_path;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        CDirectory target;
        if (files->ConvertPathToLocal(m_strCurrentDir, m_strArgument, m_strUserName, target) ==
                OK_RETURN &&
            !target.Path.empty() && IsRegularFile(target.Path)) {
            local_path = target.Path;
        }
    }
    if (!local_path.empty()) {
        {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                // Must come before BeforeEvent, which receives only the event code and not the
                // path.
                connections->SetLastFile(m_nSessionId, local_path);
            }
        }
        // A false result stops the command before anything is deleted. The earlier last file is
        // restored, since this one was not touched.
        if (!BeforeEvent(FTP_EVENT_BEFORE_FILE_DELETED)) {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                connections->SetLastFile(m_nSessionId, previous_last_file);
            }
            SendResponse("550 Can't access file.");
            return;
        }
    }
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        // Takes the client's argument and not local_path, so the file manager maps the path and
        // checks the rights itself. An empty local_path also arrives here, and its refusal is
        // answered by the switch.
        result = files->DeleteFile(m_strUserName, m_strArgument, m_strCurrentDir);
    }
    switch (result) {
        case OK_RETURN: {
            int64_t used = 0;
            int64_t maximum = 0;
            bool has_quota = false;
            {
                CMultiBase<CUserManager>::PTR users(
                    CMultiBase<CUserManager>::getinstance(m_strDomain));
                // Asked after the deletion. GetUserQuota runs only with a valid manager, and
                // without a quota the reply is the single closing line.
                has_quota = users.valid() && users->GetUserQuota(m_strUserName, used, maximum);
            }
            if (has_quota) {
                // "250-" marks a line with more to follow, so it must precede the closing "250 "
                // line. The maximum goes in before the used amount, the reverse of GetUserQuota's
                // order.
                SendResponse(g_QuotaLine("250-", maximum, used));
            }
            SendResponse("250 File deleted successfully");
            RaiseEvent(FTP_EVENT_FILE_DELETED);
            break;
        }
        case ERROR_NO_PERM:
            SendResponse("550 Cannot delete file. No permission.");
            break;
        case ERROR_NO_FILE:
            SendResponse("550 Invalid file name");
            break;
        case ERROR_BANNED_FILE:
            SendResponse("550-This file is banned on server!");
            SendResponse("550 Cannot DELE. No permission.");
            RaiseEvent(FTP_EVENT_FILE_BANNED);
            break;
        case ERROR_NORMAL:
            SendResponse("501 Internal error.");
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}

// First half of a rename: nothing on disk is renamed until RNTO. RenameFrom fills source, which is
// kept only for OK_RETURN.
void CCommandParser::CmdRnfr() {
    int result = ERROR_NORMAL;
    CStdStr source;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->RenameFrom(m_strUserName, m_strArgument, m_strCurrentDir, source);
    }
    if (result == OK_RETURN) {
        m_strRenameSource = source;
        SendResponse("350 File exists, ready for destination name.");
        return;
    }
    // A refused RNFR also drops the source of an earlier accepted one; otherwise the next RNTO
    // would rename a file the client no longer means.
    m_strRenameSource.clear();
    switch (result) {
        case ERROR_NO_PERM:
            SendResponse("550 Cannot RNFR. No permission.");
            break;
        case ERROR_NO_FILE:
            SendResponse("550 File/directory not found");
            break;
        case ERROR_BANNED_FILE:
            SendResponse("550-This file is banned on server!");
            SendResponse("550 Cannot rename. No permission.");
            RaiseEvent(FTP_EVENT_FILE_BANNED);
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}

// Second half of a rename. An empty m_strRenameSource means that no accepted RNFR is waiting, and
// the answer is 503.
void CCommandParser::CmdRnto() {
    if (m_strRenameSource.empty()) {
        SendResponse("503 Bad sequence of commands!");
        return;
    }
    // The source is copied and cleared before the attempt, so it serves one RNTO only. After a
    // failed rename the client has to send RNFR again.
    const CStdStr source = m_strRenameSource;
    m_strRenameSource.clear();
    int result = ERROR_NORMAL;
    CStdStr old_local;
    CStdStr new_local;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->RenameTo(m_strUserName, source, m_strArgument, m_strCurrentDir, old_local,
                                 new_local, false);
    }
    switch (result) {
        case OK_RETURN: {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                // Both local paths are stored before FTP_EVENT_FILE_RENAMED is raised, so they are
                // in place when the event is handled.
                connections->SetOldFilePath(m_nSessionId, old_local);
                connections->SetNewFilePath(m_nSessionId, new_local);
            }
        }
            // Still part of the OK_RETURN case: the braces above only end the life of the
            // connections handle. The new name can be looked up at this point because the rename
            // is done.
            RecordLastFile(m_strArgument);
            RaiseEvent(FTP_EVENT_FILE_RENAMED);
            SendResponse("250 File renamed successfully");
            break;
        case ERROR_NO_PERM:
            SendResponse("550 Cannot RNTO. No permission.");
            break;
        case ERROR_BANNED_FILE:
            RecordLastFile(m_strArgument);
            SendResponse("550-This file is banned on server!");
            SendResponse("550 Cannot rename. No permission.");
            RaiseEvent(FTP_EVENT_FILE_BANNED);
            break;
        case ERROR_FILE_EXIST:
            SendResponse("550 File already exists");
            break;
        case ERROR_SYNTAX:
            SendResponse(CStdStr("553 ") + kControlInNameRefusal);
            break;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}

// FileSize fills both the size and the mapping. The rights in that mapping can still turn a
// success into a refusal before the switch picks the reply.
void CCommandParser::CmdSize() {
    int result = ERROR_NORMAL;
    CStdStr size;
    // One mapping gives the size, the rights that decide who may see it and the last file.
    CDirectory mapped;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->FileSize(m_strUserName, m_strArgument, m_strCurrentDir, size, mapped);
    }
    // A size is part of what a file holds: shown only to those who may read or list it.
    if (result == OK_RETURN && !mapped.File_Read && !mapped.Directory_List) {
        // Changing the code sends the case through the normal refusal below. Either right is
        // enough: a user who may list but not read gets the size, yet the last file stays
        // unchanged.
        result = ERROR_NO_PERM;
    }
    switch (result) {
        case OK_RETURN:
            // The last file is the one a reader named.
            if (mapped.File_Read) {
                RememberLastFile(mapped.Path);
            }
            SendResponse("213 " + size);
            break;
        case ERROR_NO_PERM:
            SendResponse("550 Cannot SIZE. No permission.");
            break;
        case ERROR_NO_FILE:
            SendResponse("550 File not found");
            break;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}

// Splits the work into three callbacks for RunChecksum: work computes, finish replies with the
// outcome, and refused replies when no place is free.
void CCommandParser::CmdXcrc() {
    CStdStr name;
    int64_t start = 0;
    int64_t end = 0;
    SplitChecksumArgument(m_strArgument, name, start, end);
    struct Outcome {
        int result = ERROR_NORMAL;
        CStdStr checksum;
    };
    // Shared by work, which fills it, and finish, which reads it, so it outlives this method. The
    // result starts as ERROR_NORMAL, so a missing file manager ends in "550 Internal error".
    auto outcome = std::make_shared<Outcome>();
    // Captures copies and not this, because it runs on another thread while the session may go on
    // and change its directory.
    auto work = [outcome, domain = m_strDomain, user = m_strUserName, current = m_strCurrentDir,
                 name, start, end](const std::function<bool()>& gone) {
        auto files = Files(domain);
        if (files.valid()) {
            ChecksumLimits limits;
            // Passes on the caller's test, so that a long checksum can end early.
            limits.stopped = gone;
            outcome->result =
                files->GetFileCRC32(user, name, start, end, current, outcome->checksum, limits);
        }
    };
    // Uses this, as refused does, so both may run only while the parser exists.
    auto finish = [this, outcome] {
        switch (outcome->result) {
            case OK_RETURN:
                SendResponse("250 " + outcome->checksum);
                break;
            case ERROR_NO_PERM:
                SendResponse("550 No permission.");
                break;
            case ERROR_NO_FILE:
                SendResponse("550 File not found");
                break;
            default:
                SendResponse("550 Internal error");
                break;
        }
    };
    auto refused = [this](ChecksumRefusal why) {
        // Names the level whose share was full; the reply goes to the log too.
        switch (why) {
            case ChecksumRefusal::kAccountBusy:
                SendResponse(
                    "450 Checksums of files of your account are being computed already; try "
                    "again later.");
                return;
            case ChecksumRefusal::kDomainBusy:
                SendResponse(
                    "450 The checksum places of this domain are taken; try again in a few "
                    "seconds.");
                return;
            // Leaves the switch for the general reply below it.
            case ChecksumRefusal::kServerBusy:
                break;
        }
        SendResponse("450 The server is busy computing checksums; try again in a few seconds.");
    };
    // How much a checksum reads is the client's pick: it takes its account's turns on threads
    // of its own, not a worker that other sessions' logins and commands wait for.
    m_pOwner->RunChecksum(g_ShareOwnerOfAccount(m_strDomain, m_strUserName), std::move(work),
                          std::move(finish), std::move(refused));
}
