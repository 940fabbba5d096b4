#include "http/upload_link_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/digest_equals.h"
#include "core/file_lock.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "http/web_link_pacing.h"
#include "http/web_transfer.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr char kUnclaimedOwner[] = "<UNKNOWN>";
constexpr char kUploadLinkUser[] = "<UPLOADLINK>";
constexpr int kUploadLogCategory = 5;

// The "&password=" value of the head, up to the next blank, decoded; empty when absent.
CStdStr password_of(const CStdStr& head) {
    const size_t found = head.find("&password=");
    if (found == std::string::npos) {
        return CStdStr();
    }
    const size_t start = found + 10;
    const size_t end = head.find(' ', start);
    return g_UrlDecode(
        CStdStr(head.substr(start, end == std::string::npos ? std::string::npos : end - start)));
}

bool exists(const CStdStr& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The name a guest's file gets when its own is taken and the link keeps the files there.
CStdStr kept_aside_name(const CStdStr& name) {
    const size_t dot = name.rfind('.');
    const CStdStr base = dot == std::string::npos ? name : CStdStr(name.substr(0, dot));
    const CStdStr extension = dot == std::string::npos ? CStdStr() : CStdStr(name.substr(dot));
    CStdStr renamed;
    renamed.Format("%s-%u%s", base, static_cast<unsigned>(g_GetNowMS()), extension);
    return renamed;
}

// Moves from to a name nothing holds yet; errno EEXIST when something does.
bool move_without_replacing(const CStdStr& from, const CStdStr& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a hard link fails just as surely on a name that is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Another transfer writes the file: it is not replaced under it.
bool held_by_a_writer(const CStdStr& path, int open_flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | open_flags);
    if (fd < 0) {
        return false;
    }
    const bool held = !CFileLock::CanShare(fd);
    ::close(fd);
    return held;
}

}  // namespace

std::chrono::milliseconds CUploadLinkRequest::ReserveUploadLinkCheck(const CStdStr& head) {
    const size_t uid = head.find("UID=");
    if (uid == std::string::npos || head.find("&password=") == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    const CStdStr id(head.substr(uid + 4, 32));
    if (!g_IsLinkId(id)) {
        return std::chrono::milliseconds(0);
    }
    return CWebLinkPacing::Instance().ReserveCheck(
        kUploadLinkUser + std::string(id), m_transfer.PeerAddress(), CWebLinkPacing::Clock::now());
}

bool CUploadLinkRequest::AcceptUploadLink(const CStdStr& head, CStdStr& name,
                                          CStdStr& local_folder) {
    const CStdStr& domain = m_transfer.Domain();
    try {
        const size_t uid = head.find("UID=");
        if (uid == std::string::npos) {
            return false;
        }
        const CStdStr id(head.substr(uid + 4, 32));
        if (!g_IsLinkId(id)) {
            return false;
        }
        const CStdStr link_file = g_LinkFilePath(true, id);
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
        CMultiBase<CConnectionManager>::PTR sessions(
            CMultiBase<CConnectionManager>::getinstance(domain));
        // An upload link made before upload links had ids of their own shares its id with the
        // download link of the same folder; once that download link exists, its holders would
        // be able to upload, so such an upload link no longer admits anything.
        if (!exists(link_file) || exists(g_LinkFilePath(false, id)) || !options.valid() ||
            !users.valid() || !files.valid() || !sessions.valid() ||
            options->GetOptionVal(DomainOption::Enable_UploadLink) == 0) {
            return false;
        }
        CStdStr owner;
        {
            SQLiteBookmark db;
            if (!db.db_query("select f_username from tulf_weblink where (f_domain=? or "
                             "f_domain='<UNKNOWN>') and f_weblink=? and f_is_uplink=1 limit 1",
                             {std::string(domain), std::string(id)}) ||
                db.db_num_rows() == 0) {
                return false;
            }
            owner = db.db_get_result_str(0, 0);
        }
        CStdStr text;
        bool too_large = false;
        if (!g_ReadLinkFile(link_file, text, too_large)) {
            return false;
        }
        const UploadLinkFile link = too_large ? UploadLinkFile() : g_ParseUploadLinkFile(text);
        if (link.user.empty() || link.folder.empty()) {
            return false;
        }
        CDirectory dir;
        const bool mapped = files->ConvertPathToLocal("/", link.folder, link.user, dir) == 1;
        CStdStr local = dir.Path;
        local.Replace("\\", "/");
        if (owner == kUnclaimedOwner) {
            // An imported row: the link belongs here only when this domain's user of the link
            // file made it, which its id proves. The row is then bound to him.
            if (!mapped || (!g_DigestEquals(files->GetUploadLinkId(link.user, local), id) &&
                            !g_DigestEquals(files->GetLinkId(link.user, local), id))) {
                return false;
            }
            SQLiteBookmark db;
            db.db_execute(
                "update tulf_weblink set f_domain=?, f_username=? where f_domain=? and "
                "f_weblink=? and f_is_uplink=1",
                {std::string(domain), std::string(link.user), std::string(kUnclaimedOwner),
                 std::string(id)});
            owner = link.user;
        }
        CUser account;
        // Held before it is read: the end of the owner's last session cannot drop it between
        // the read and the upload's start.
        if (owner == link.user) {
            m_transfer.HoldUser(*users.get(), owner);
        }
        if (owner != link.user || !users->GetUserCopy(owner, account, false) ||
            !account.EnableAccount || !account.EnableUplink) {
            return false;
        }
        const CStdStr address = m_transfer.PeerAddress();
        if (!link.password.empty() && !g_DigestEquals(password_of(head), link.password)) {
            // Counted and paced as web-link passwords are, so the password cannot be guessed
            // freely.
            CWebLinkPacing::Instance().CountFailure(kUploadLinkUser + std::string(id), address,
                                                    CWebLinkPacing::Clock::now());
            if (options->GetOptionVal(DomainOption::Anti_Hammer_Enable) == 1) {
                sessions->IncLoginFailedCount(
                    address, kUploadLinkUser,
                    options->GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts),
                    options->GetOptionVal(DomainOption::Anti_Hammer_Block_Time),
                    options->GetOptionVal(DomainOption::Anti_Hammer_Interval));
            }
            return false;
        }
        if (link.Expired(std::time(nullptr)) || !mapped || !dir.File_Write) {
            return false;
        }
        if (exists(local + "/" + name) &&
            options->GetOptionVal(DomainOption::Uplink_Overwrite_File) == 0) {
            const CStdStr renamed = kept_aside_name(name);
            if (exists(local + "/" + renamed)) {
                return false;
            }
            name = renamed;
        }
        if (files->CheckuserFileMask(link.user, name) ||
            !users->TransferHeld(link.user, true).empty() ||
            !users->CheckAddUserQuota(link.user, 0, true) ||
            !users->CheckUploadLimit(link.user, 0, false)) {
            return false;
        }
        m_transfer.AddLinkConnection(kUploadLinkUser, "UPLOAD FILE", local + "/" + name);
        m_transfer.SetUser(link.user);
        m_transfer.SetUploadLink(link_file);
        m_transfer.Start(TRANSFER_KIND_UPLOAD);
        local_folder = local;
        m_transfer.LogForConnection(kUploadLogCategory,
                                    "Client " + address + " started uploading file '" + name + "'");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CUploadLinkRequest::PlaceUpload(const CStdStr& partial, CStdStr& path, CStdStr& name,
                                     int64_t& replaced) {
    replaced = 0;
    CMultiBase<COptionManager>::PTR options(
        CMultiBase<COptionManager>::getinstance(m_transfer.Domain()));
    if (!options.valid() || path.size() <= name.size()) {
        return false;
    }
    const CStdStr folder(path.substr(0, path.size() - name.size()));
    if (options->GetOptionVal(DomainOption::Uplink_Overwrite_File) != 0) {
        struct stat info {};
        const bool present = ::lstat(path.c_str(), &info) == 0;
        if (!present || (S_ISREG(info.st_mode) &&
                         !held_by_a_writer(path, g_NoFollowFlag(m_transfer.Domain())))) {
            if (::rename(partial.c_str(), path.c_str()) != 0) {
                return false;
            }
            replaced = present ? static_cast<int64_t>(info.st_size) : 0;
            return true;
        }
    } else if (move_without_replacing(partial, path)) {
        return true;
    } else if (errno != EEXIST) {
        return false;
    }
    // Taken meanwhile (by another guest who finished first, say): the file that is there stays.
    name = kept_aside_name(name);
    path = folder + name;
    return move_without_replacing(partial, path);
}
