/*
 * Connects the removal of left partial uploads to the accounts and logs of the loaded domains.
 * g_SweepLeftPartialUploads fills a PartialUploadSweep with callbacks that recognise a domain,
 * find the account folder holding a path and report each outcome, then passes it to
 * g_RemoveLeftPartialUploads.
 */
#include "vfs/partial_upload_sweep.h"

#include <algorithm>
#include <string>

#include "config/domain_log.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/partial_upload_marks.h"
#include "vfs/user_file_manager.h"

namespace {

// The note's path below the installation, as the operator finds it.
std::string shown_note(const std::string& note) {
    // With the application path "/opt/app", "/opt/app/Data/n" is shown as "/Data/n"; a note
    // elsewhere keeps its full path.
    const std::string app(g_GetAppPath());
    return note.compare(0, app.size(), app) == 0 ? note.substr(app.size()) : note;
}

// A domain without a valid log gets no line, and the sweep goes on.
void domain_line(const std::string& domain, const CStdStr& text) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddLog(DOMAIN_LOG_WEB_COMMAND, text);
    }
}

}  // namespace

void g_SweepLeftPartialUploads(const std::vector<CStdStr>& domains) {
    // The list is held by reference, also in the copy that refused keeps, so the callbacks may be
    // used only while domains exists.
    const auto is_domain = [&domains](const std::string& folder) {
        return std::find(domains.begin(), domains.end(), CStdStr(folder)) != domains.end();
    };
    PartialUploadSweep sweep;
    sweep.is_domain = is_domain;
    sweep.account_folder = [](const std::string& domain, const std::string& owner,
                              const std::string& path) {
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
        // An empty answer means that the domain has no file manager or that no folder of the
        // owner's account holds the path.
        return files.valid() ? std::string(files->AccountFolderHolding(owner, path))
                             : std::string();
    };
    sweep.removed = [](const std::string& domain, const std::string& path) {
        domain_line(domain, "Removed " + path +
                                ", the unfinished part of a guest's upload through an upload "
                                "link that was cut when the server last stopped; the owner's "
                                "quota does not count it.");
    };
    sweep.refused = [is_domain](const std::string& folder, const std::string& note,
                                const std::string& why) {
        const CStdStr line =
            "Did not follow " + shown_note(note) +
            ", a note of a guest's upload cut when the server last stopped: " + why +
            ". Nothing it names was removed.";
        if (is_domain(folder)) {
            domain_line(folder, line);
        } else if (CSingletonBase<CSystemLog>::exists()) {
            CSingletonBase<CSystemLog>::instance()->AddLog(1, line);
        }
    };
    g_RemoveLeftPartialUploads(sweep);
}
