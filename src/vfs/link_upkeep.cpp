#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/md5_sum.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"
#include "vfs/web_link_rows.h"

namespace {

std::atomic<IWebLinkRows*> g_webLinkRows{nullptr};

// The default names stand for directories below the installation directory.
CStdStr LinkDirectory(int option, const char* default_name) {
    const CStdStr value = ServerOptionStr(option);
    if (value == default_name) {
        CStdStr directory = g_GetAppPath();
        directory.TrimRight('/');
        return directory + "/Data/" + default_name;
    }
    CStdStr directory = value;
    if (directory != "/") {
        directory.TrimRight('/');
    }
    return directory;
}

// Removes the link file when it is there (a file, not a directory); true when it was removed.
bool RemoveLinkFile(const CStdStr& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return false;
    }
    return ::unlink(file.c_str()) == 0;
}

}  // namespace

void g_SetWebLinkRows(IWebLinkRows* rows) { g_webLinkRows = rows; }

IWebLinkRows* g_GetWebLinkRows() { return g_webLinkRows; }

CStdStr CUserFileManager::GetLinkId(const CStdStr& user, const CStdStr& local) const {
    return MD5Sum(m_strDomain + user + local + ServerOptionStr(GlobalOption::ServerPassword))
        .GetHash();
}

CStdStr CUserFileManager::GetUploadLinkId(const CStdStr& user, const CStdStr& local) const {
    return MD5Sum("upload\n" + m_strDomain + user + local +
                  ServerOptionStr(GlobalOption::ServerPassword))
        .GetHash();
}

void CUserFileManager::RemoveLinks(const CStdStr& user, const CStdStr& local,
                                   bool with_upload_link) {
    try {
        {
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(m_strDomain));
            if (!options.valid() || options->GetOptionVal(DomainOption::Keep_Old_Weblink) != 0) {
                return;
            }
        }
        const CStdStr link_id = GetLinkId(user, local);
        const CStdStr upload_id = GetUploadLinkId(user, local);
        struct Kind {
            int option;
            const char* default_name;
            bool upload;
            const CStdStr& link_id;
        };
        // An upload link made before upload links had ids of their own carries the shared id.
        const Kind kinds[] = {{GlobalOption::WebLinkPath, "_WEBLINK", false, link_id},
                              {GlobalOption::UploadLinkPath, "_UPLOADLINK", true, upload_id},
                              {GlobalOption::UploadLinkPath, "_UPLOADLINK", true, link_id}};
        for (const auto& kind : kinds) {
            if (kind.upload && !with_upload_link) {
                continue;
            }
            const CStdStr file = LinkDirectory(kind.option, kind.default_name) + "/" + kind.link_id;
            // A row whose link file is missing is left alone.
            if (!RemoveLinkFile(file)) {
                continue;
            }
            if (IWebLinkRows* rows = g_GetWebLinkRows()) {
                rows->DeleteLinkRow(kind.link_id, kind.upload);
            }
        }
    } catch (const std::exception&) {
        // The operation that asked for the upkeep has succeeded already.
    }
}
