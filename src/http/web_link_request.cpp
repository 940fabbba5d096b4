#include "http/web_link_request.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/digest_equals.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "http/web_event_sink.h"
#include "http/web_file_sender.h"
#include "http/web_link_pacing.h"
#include "http/web_response.h"
#include "http/web_server_shared.h"
#include "http/web_transfer.h"
#include "vfs/user_file_manager.h"

namespace {

using web_server_shared::value_after;

const char* const kOk = "200 HTTP OK";
constexpr char kUnknownOwner[] = "<UNKNOWN>";
constexpr char kLinkUser[] = "<WEBLINK>";

// Scripts look for this sentence, so every form of the answer keeps it as it stands.
const char* const kMissingSentence = "The weblink url does not exist";
const char* const kBanned = "<h3>You can't download the banned file</h3>";
const char* const kExceeded = "<h3>This weblink exceeded the download limitation</h3>";
const char* const kExpired = "<h3>This weblink has expired</h3>";
// A held download may start once the owner's counters are written, tried every ten seconds; a
// link whose count could not be written waits for room on its disk.
constexpr int kHeldRetrySeconds = 10;
constexpr int kCountRetrySeconds = 60;
const char* const kCancelled =
    "<h3>The weblink download is cancelled by WEB_BEFORE_DOWNLOAD_EVENT</h3>";

// The link's address to ask again, without a password it carried: a page never shows one.
CStdStr AgainTarget(const CStdStr& target) {
    return CStdStr(target.substr(0, target.find("&password=")));
}

CStdStr local_time_text(time_t when) {
    if (when < 0) {
        when = std::time(nullptr);
    }
    std::tm local{};
    if (!localtime_r(&when, &local)) {
        return CStdStr();
    }
    CStdStr text;
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// "\r\n" + name||size||time for every regular, not hidden file of the folder that the owner's
// mask lets through. Links are not listed: a download would refuse them.
CStdStr folder_listing(const CStdStr& folder, CUserFileManager& files, const CStdStr& owner) {
    CStdStr listing;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return listing;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name.empty() || name[0] == '.' || ::lstat((folder + "/" + name).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || files.CheckuserFileMask(owner, CStdStr(name))) {
            continue;
        }
        CStdStr line;
        line.Format("\r\n%s||%s||%s", CStdStr(name),
                    g_Int64ToStr(static_cast<int64_t>(info.st_size), "0"),
                    local_time_text(info.st_mtime));
        listing += line;
    }
    ::closedir(dir);
    return listing;
}

// A row imported from an older installation's link file names no domain or owner. The id is the
// digest of domain, user, local path and server password, so the user of this domain whose
// digest gives the id owns the link; the row is bound to both and answers no other domain.
// Empty when no user of the domain made it.
CStdStr claim_imported_link(const CStdStr& domain, const CStdStr& id, const CStdStr& link_file) {
    CStdStr text;
    bool too_large = false;
    if (!g_ReadLinkFile(link_file, text, too_large) || too_large) {
        return CStdStr();
    }
    const CStdStr local = g_ParseWebLinkFile(text).path;
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
    if (local.empty() || !users.valid() || !files.valid()) {
        return CStdStr();
    }
    CStdStr list;
    users->GetUserList(list);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = list.size();
        }
        const CStdStr user(list.substr(start, end - start));
        start = end + 1;
        if (user.empty() || !g_DigestEquals(files->GetLinkId(user, local), id)) {
            continue;
        }
        SQLiteBookmark db;
        db.db_execute(
            "update tulf_weblink set f_domain=?, f_username=? where f_domain=? and "
            "f_weblink=? and f_is_uplink=0",
            {std::string(domain), std::string(user), std::string(kUnknownOwner), std::string(id)});
        return user;
    }
    return CStdStr();
}

}  // namespace

CWebLinkRequest::CWebLinkRequest(IWebConnection& connection, CWebResponse& response,
                                 CWebTransfer& transfer, CWebFileSender& sender, PageRun run_page)
    : m_connection(connection),
      m_response(response),
      m_transfer(transfer),
      m_sender(sender),
      m_runPage(std::move(run_page)) {}

void CWebLinkRequest::LinkReply(const char* text) {
    m_response.SendReply(text, kOk, "", 0);
    m_response.Close();
}

void CWebLinkRequest::MissingLinkReply() {
    CStdStr page = m_response.SitePage("linkgone.html", {{"message", kMissingSentence}});
    if (page.empty()) {
        page = CStdStr("<h3>") + kMissingSentence + "</h3>";
    }
    m_response.SendSitePage(page, CWebResponse::kNotFound);
}

void CWebLinkRequest::Handle(const CStdStr& target, const CStdStr& head, const CStdStr& body) {
    const CStdStr& domain = m_transfer.Domain();
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (!options.valid() || options->GetOptionVal(DomainOption::Enable_WebLink) == 0) {
            m_response.Refuse();
            return;
        }
    }
    const CStdStr id = value_after(target, "?download&weblink=");
    // The name of the file asked for in a shared folder, URL-encoded.
    const CStdStr member = value_after(target, "&realfilename=");
    if (target.find("&realfilename=") != std::string::npos) {
        m_sender.SetDownloadName(member);
    } else {
        m_sender.NameAfterFile();
    }
    try {
        // Only a well-formed id ever reaches the file system or the database.
        if (!g_IsLinkId(id)) {
            m_response.Refuse();
            return;
        }
        const CStdStr link_file = g_LinkFilePath(false, id);
        CStdStr owner;
        {
            SQLiteBookmark db;
            if (!db.db_query("select f_username from tulf_weblink where (f_domain=? or "
                             "f_domain='<UNKNOWN>') and f_weblink=? and f_is_uplink=0 limit 1",
                             {std::string(domain), std::string(id)}) ||
                db.db_num_rows() == 0) {
                MissingLinkReply();
                return;
            }
            owner = db.db_get_result_str(0, 0);
        }
        if (owner == kUnknownOwner) {
            owner = claim_imported_link(domain, id, link_file);
            if (owner.empty()) {
                MissingLinkReply();
                return;
            }
        }
        {
            CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
            CUser account;
            // Held before it is read: the end of the owner's last session cannot drop it
            // between the read and the download's start.
            if (users.valid()) {
                m_transfer.HoldUser(*users.get(), owner);
            }
            if (!users.valid() || !users->GetUserCopy(owner, account, false) ||
                !account.EnableAccount || !account.EnableWeblink) {
                MissingLinkReply();
                return;
            }
            CMultiBase<CUserFileManager>::PTR files(
                CMultiBase<CUserFileManager>::getinstance(domain));
            if (!member.empty() && files.valid() &&
                files->CheckuserFileMask(owner, g_UrlDecode(member))) {
                LinkReply(kBanned);
                return;
            }
            m_transfer.SetUser(owner);
        }
        CStdStr text;
        bool too_large = false;
        if (!g_ReadLinkFile(link_file, text, too_large)) {
            MissingLinkReply();
            return;
        }
        const WebLinkFile link = too_large ? WebLinkFile() : g_ParseWebLinkFile(text);
        const int64_t now = std::time(nullptr);
        if (link.count == 0) {
            LinkReply(kExceeded);
            return;
        }
        if (link.Expired(now)) {
            LinkReply(kExpired);
            return;
        }
        if (!link.password.empty()) {
            const bool given = target.find("&password=") != std::string::npos;
            // After wrong passwords from an address the link's checks from there come a while
            // apart; the request comes back here once its turn has come.
            const CStdStr address = m_transfer.PeerAddress();
            const bool waited = m_bLinkCheckWaited;
            m_bLinkCheckWaited = false;
            if (given && !waited) {
                const auto wait = CWebLinkPacing::Instance().ReserveCheck(
                    id, address, CWebLinkPacing::Clock::now());
                if (wait.count() > 0) {
                    m_bLinkCheckWaited = true;
                    m_connection.RunAfter(
                        wait, [this, target, head, body] { Handle(target, head, body); });
                    return;
                }
            }
            if (given &&
                !g_DigestEquals(g_UrlDecode(value_after(target, "&password=")), link.password)) {
                CWebLinkPacing::Instance().CountFailure(id, address, CWebLinkPacing::Clock::now());
                CMultiBase<COptionManager>::PTR options(
                    CMultiBase<COptionManager>::getinstance(domain));
                CMultiBase<CConnectionManager>::PTR sessions(
                    CMultiBase<CConnectionManager>::getinstance(domain));
                if (options.valid() && sessions.valid() &&
                    options->GetOptionVal(DomainOption::Anti_Hammer_Enable) == 1) {
                    sessions->IncLoginFailedCount(
                        address, kLinkUser,
                        options->GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts),
                        options->GetOptionVal(DomainOption::Anti_Hammer_Block_Time),
                        options->GetOptionVal(DomainOption::Anti_Hammer_Interval));
                }
            }
            if (!given ||
                !g_DigestEquals(g_UrlDecode(value_after(target, "&password=")), link.password)) {
                m_runPage("/downloadpass.html?url=" + g_UrlEncode(target), head, body, nullptr);
                return;
            }
        }
        CStdStr path = link.path;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            if (member.empty()) {
                CMultiBase<CUserFileManager>::PTR files(
                    CMultiBase<CUserFileManager>::getinstance(domain));
                CDirectory rights;
                if (!files.valid() || files->MapLocalPath(owner, path, rights) != OK_RETURN ||
                    !rights.Directory_List) {
                    MissingLinkReply();
                    return;
                }
                const CStdStr listing = folder_listing(path, *files.get(), owner);
                m_runPage("/downloadfolder.html?url=" + g_UrlEncode(target), head, body, &listing);
                return;
            }
            // One plain entry of the folder, as its listing shows them: no step elsewhere and
            // no hidden file.
            const CStdStr name = g_UrlDecode(member);
            if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos ||
                g_HasControlBytes(name)) {
                MissingLinkReply();
                return;
            }
            path += "/" + name;
        }
        // The owner's own download rules hold for whoever has the link: the rights and rules
        // over the path now, the mask of the name served, and no link the domain refuses.
        {
            CMultiBase<CUserFileManager>::PTR files(
                CMultiBase<CUserFileManager>::getinstance(domain));
            CDirectory rights;
            if (!files.valid() || files->MapLocalPath(owner, path, rights) != OK_RETURN ||
                !rights.File_Read) {
                MissingLinkReply();
                return;
            }
            // A name the folder does not hold is not found, as any missing file.
            if (!CUserFileManager::FileExists(path, false)) {
                m_response.Refuse();
                return;
            }
            if (files->CheckuserFileMask(owner, g_GetFileNameFromPath(path))) {
                LinkReply(kBanned);
                return;
            }
        }
        // The download counts against the owner's and the domain's counters, as a session's.
        {
            CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
            const CStdStr held = users.valid() ? users->TransferHeld(owner, false) : CStdStr();
            if (!held.empty()) {
                // Said to a guest, who has no account here: the reason names the owner's.
                m_response.RefuseForNow(
                    "This download cannot start now: the server has not yet been able to record "
                    "earlier transfers, and starts no new one until it has. Try again later.",
                    AgainTarget(target), "Try again", kHeldRetrySeconds);
                return;
            }
            // Refused before its first byte, and before it uses up a count of the link.
            if (users.valid() && !users->CheckDownloadLimit(owner, 0, false)) {
                if (IWebEventSink* sink = web_server_shared::events_for(domain)) {
                    sink->DoWebEvent(domain, WEB_EVENT_EXCEED_LIMIT, m_transfer.SessionId(), "", "",
                                     "", "");
                }
                m_response.RefuseOverLimit(
                    "This file cannot be downloaded now: the download volume it is counted "
                    "against is used up. Try again once the volume starts afresh, or ask the "
                    "person who shared it.",
                    AgainTarget(target), "Try again");
                return;
            }
        }
        const CStdStr address = m_transfer.PeerAddress();
        if (IWebEventSink* sink = g_GetWebEventSink()) {
            if (sink->HasEventManager(domain) &&
                !sink->BeforeWebEvent(domain, WEB_EVENT_BEFORE_FILE_DOWNLOADED,
                                      m_transfer.SessionId(), domain, address, path)) {
                LinkReply(kCancelled);
                return;
            }
        }
        // Only a download that can start uses up a count.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(path.c_str(), R_OK) != 0) {
            m_response.Refuse();
            return;
        }
        // The count is taken now, under the link's lock: parallel downloads of a count-1 link
        // cannot all pass the check above. A HEAD request downloads nothing.
        WebLinkFile taken;
        switch (m_response.HeadOnly() ? LinkTake::Taken
                                      : g_TakeWebLinkDownload(link_file, now, taken)) {
            case LinkTake::Taken:
                break;
            case LinkTake::Exhausted:
                LinkReply(kExceeded);
                return;
            case LinkTake::Expired:
                LinkReply(kExpired);
                return;
            case LinkTake::Missing:
                MissingLinkReply();
                return;
            case LinkTake::WriteFailed:
                // The link is there; only its count could not be taken down.
                m_response.RefuseForNow(
                    "The server cannot count this download against the link now, so it does "
                    "not start; try again in a minute.",
                    AgainTarget(target), "Try again", kCountRetrySeconds);
                return;
        }
        // File delivery registers the download as a session once the file opened.
        m_transfer.SetWebLinkDownload(link_file);
        m_sender.Send(path, head, true);
    } catch (const std::exception&) {
        m_response.Refuse();
    }
}

void CWebLinkRequest::CountDownload() {
    if (!m_transfer.IsWebLinkDownload() || m_transfer.LinkFile().empty()) {
        return;
    }
    try {
        const CStdStr id = g_GetFileNameFromPath(m_transfer.LinkFile());
        const CStdStr info = m_transfer.PeerAddress() + " / " + local_time_text(std::time(nullptr));
        SQLiteBookmark db;
        db.db_execute(
            "update tulf_weblink set f_count=f_count+1, f_clientinfo=? where (f_domain=? "
            "or f_domain='<UNKNOWN>') and f_weblink=? and f_is_uplink=0",
            {std::string(info), std::string(m_transfer.Domain()), std::string(id)});
    } catch (const std::exception&) {
    }
}
