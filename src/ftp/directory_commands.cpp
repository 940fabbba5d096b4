/*
 * Carries out the commands that change, show, create and remove directories. The file manager of
 * the domain does the work and returns a result code, which the handlers turn into an FTP reply.
 * The connection manager is told the session's new current directory or the local path last acted
 * on, and that path is set before an event is raised. The file manager handle is held in short
 * blocks and released before the connection manager is used, an event runs or a reply goes out.
 */
#include "accounts/account_records.h"
#include "config/option_table.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "vfs/file_op_result.h"
#include "vfs/user_file_manager.h"

namespace {

// The handle can be empty, so callers test valid() before each use.
CMultiBase<CConnectionManager>::PTR Connections(const CStdStr& domain) {
    return CMultiBase<CConnectionManager>::PTR(CMultiBase<CConnectionManager>::getinstance(domain));
}

CMultiBase<CUserFileManager>::PTR Files(const CStdStr& domain) {
    return CMultiBase<CUserFileManager>::PTR(CMultiBase<CUserFileManager>::getinstance(domain));
}

// A path inside the quotes of a 257 reply: every quote doubled, so a client reads it back whole.
CStdStr QuotedPath(CStdStr path) {
    path.Replace("\"", "\"\"");
    return path;
}

}  // namespace

// m_strCurrentDir goes into ChangeDirectory and, after success, on to the connection manager, so
// the session's listed directory follows the one PWD reports.
void CCommandParser::CmdCwd() {
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->ChangeDirectory(m_strUserName, m_strCurrentDir, m_strArgument);
    }
    CStdStr reply;
    switch (result) {
        case OK_RETURN: {
            {
                auto connections = Connections(m_strDomain);
                if (connections.valid()) {
                    connections->ChangeDir(m_nSessionId, m_strCurrentDir);
                }
            }
            // The success text comes from a domain option, while the failure texts are built here.
            SendResponse(DomainOption::Message_Change_Dir);
            return;
        }
        case ERROR_NO_PERM:
            reply.Format("550 CWD command failed. \"%s\": permission denied.", m_strArgument);
            break;
        case ERROR_NO_FILE:
            reply.Format("550 CWD command failed. \"%s\": directory not found.", m_strArgument);
            break;
        default:
            reply.Format("550 CWD command failed. \"%s\": Unknown Error.", m_strArgument);
            break;
    }
    SendResponse(reply);
}

// Works like CWD with ".." as the fixed argument, but any failure other than a missing permission
// is reported as directory not found.
void CCommandParser::CmdCdup() {
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->ChangeDirectory(m_strUserName, m_strCurrentDir, "..");
    }
    CStdStr reply;
    if (result == OK_RETURN) {
        {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                connections->ChangeDir(m_nSessionId, m_strCurrentDir);
            }
        }
        reply.Format("250 CDUP command successful. \"%s\" is current directory.", m_strCurrentDir);
    } else if (result == ERROR_NO_PERM) {
        reply.Format("550 CDUP command failed. \"%s\": Permission denied.", "..");
    } else {
        reply.Format("550 CDUP command failed. \"%s\": directory not found.", "..");
    }
    SendResponse(reply);
}

void CCommandParser::CmdPwd() {
    CStdStr reply;
    // A directory named a"b is sent as a""b, so the client can tell the inner quote from the
    // closing one.
    reply.Format("257 \"%s\" is current directory.", QuotedPath(m_strCurrentDir));
    SendResponse(reply);
}

// Both paths of the new directory are worked out while the file manager is still held: the local
// one for the connection manager, the virtual one for the reply.
void CCommandParser::CmdMkd() {
    int result = ERROR_NORMAL;
    CStdStr local_path;
    CStdStr virtual_path;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->MkDir(m_strUserName, m_strArgument, m_strCurrentDir);
        if (result == OK_RETURN) {
            CDirectory made;
            if (files->ConvertPathToLocal(m_strCurrentDir, m_strArgument, m_strUserName, made) ==
                OK_RETURN) {
                local_path = made.Path;
            }
            CUserFileManager::GetCompletePath(m_strCurrentDir, m_strArgument, virtual_path);
        }
    }
    switch (result) {
        case OK_RETURN: {
            // If the new directory could not be mapped back to a local path, the last directory
            // stays as it was, but the event and the 257 reply still follow.
            if (!local_path.empty()) {
                auto connections = Connections(m_strDomain);
                if (connections.valid()) {
                    connections->SetLastDir(m_nSessionId, local_path);
                }
            }
            // The event call is given no path, so SetLastDir has to come first for the session to
            // name the new directory by then.
            RaiseEvent(FTP_EVENT_DIR_CREATED);
            CStdStr reply;
            reply.Format("257 \"%s\" Directory created successfully", QuotedPath(virtual_path));
            SendResponse(reply);
            break;
        }
        case ERROR_NO_PERM:
            SendResponse("550 Cannot make directory. No permission.");
            break;
        case ERROR_NO_FILE:
            SendResponse("550 Invalid directory name.");
            break;
        case ERROR_FILE_EXIST:
            SendResponse("550 Directory or file already exists");
            break;
        case ERROR_SYNTAX:
            SendResponse(CStdStr("553 ") + kControlInNameRefusal);
            break;
        case ERROR_NORMAL:
            SendResponse("550 Internal error.");
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}

// Runs in three steps: map the path, ask the before-event, then delete. The old last directory is
// saved first, because the event needs the target in its place and a refusal has to put the old
// value back.
void CCommandParser::CmdRmd() {
    CStdStr previous_last_dir;
    CStdStr local_path;
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            previous_last_dir = connections->GetLastDir(m_nSessionId);
        }
    }
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        CDirectory target;
        if (files->ConvertPathToLocal(m_strCurrentDir, m_strArgument, m_strUserName, target) ==
            OK_RETURN) {
            local_path = target.Path;
        }
    }
    // The before-event names the directory as mapped; a path that does not map names nothing,
    // and the removal below refuses it.
    if (!local_path.empty()) {
        {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                connections->SetLastDir(m_nSessionId, local_path);
            }
        }
        // A false result vetoes the removal: nothing has been deleted yet, so restoring the last
        // directory is all there is to undo.
        if (!BeforeEvent(FTP_EVENT_BEFORE_DIR_DELETED)) {
            auto connections = Connections(m_strDomain);
            if (connections.valid()) {
                connections->SetLastDir(m_nSessionId, previous_last_dir);
            }
            SendResponse("550 Can't access directory.");
            return;
        }
    }
    int result = ERROR_NORMAL;
    {
        // The manager is fetched and tested again because its handle was not held while the
        // before-event ran.
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        // Takes the client's argument and the current directory rather than local_path, so the
        // path is resolved afresh and an unmapped one is refused here.
        result = files->DeleteDir(m_strUserName, m_strArgument, m_strCurrentDir);
    }
    switch (result) {
        case OK_RETURN:
            // Raised only after a successful removal, when the last directory still names the one
            // just deleted.
            RaiseEvent(FTP_EVENT_DIR_DELETED);
            SendResponse("250 Directory deleted successfully");
            break;
        case ERROR_NO_PERM:
            SendResponse("550 Cannot delete directory. No permission.");
            break;
        case ERROR_NO_FILE:
            SendResponse("550 Invalid directory name.");
            break;
        case ERROR_NORMAL:
            SendResponse("550 Cannot delete directory.");
            break;
        default:
            SendResponse("501 Unknown error.");
            break;
    }
}
