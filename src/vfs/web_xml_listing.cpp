/*
 * Builds the web client's view of a directory as one XML string: a head with the requested path,
 * one row per entry, then the quota and a read flag. Rows of real entries come through a cache
 * kept per local directory, so nothing that depends on the user goes into them, and hidden names
 * are left out as the rows are joined. Rows of virtual directories are made afresh on each call
 * and follow the real ones. The account copy supplies the quota, the hidden-entry choice and the
 * virtual directories.
 */
#include <vector>

#include "core/global_function.h"
#include "core/md5_sum.h"
#include "core/thumbnail.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

CStdStr OwnerText(const struct stat& link_status) {
    CStdStr text;
    text.Format(" %lu %s %s ", static_cast<unsigned long>(link_status.st_nlink),
                g_GetUserNameByUID(link_status.st_uid).c_str(),
                g_GetGroupNameByGID(link_status.st_gid).c_str());
    return text;
}

// name_text goes into a CDATA section as it is: callers make it safe.
CStdStr RowText(const struct stat& link_status, bool directory, uint64_t size, const CStdStr& date,
                const CStdStr& name_text, const CStdStr& picture_key) {
    // Mode, link count and owner come from the entry's own status, so a symbolic link shows its
    // own and not its target's.
    CStdStr row = "<rowdata><perm>" + g_FileModeToStr(link_status.st_mode) + "</perm>";
    if (directory) {
        row += "<dir>1</dir><size>0</size>";
    } else {
        CStdStr size_text;
        size_text.Format("<dir>0</dir><size>%llu</size>", static_cast<unsigned long long>(size));
        row += size_text;
    }
    row += "<group>" + OwnerText(link_status) + "</group><date>" + date + "</date>";
    row += "<name><![CDATA[" + name_text + "]]></name><md5>" + picture_key + "</md5></rowdata>\r\n";
    return row;
}

CStdStr QuotaText(const CUser& user) {
    // Without a quota both figures are 0, whatever the account record holds.
    if (!user.EnableQuota) {
        return "<nowquota>0</nowquota>\r\n<maxquota>0</maxquota>\r\n";
    }
    CStdStr text;
    text.Format("<nowquota>%lld</nowquota>\r\n<maxquota>%lld</maxquota>\r\n",
                static_cast<long long>(user.CurrentQuota), static_cast<long long>(user.MaxQuota));
    return text;
}

}  // namespace

int CUserFileManager::GetDirectoryListXML(const CStdStr& user, const CStdStr& current,
                                          const CStdStr& path, CStdStr& out, bool url_encode) {
    const CStdStr mapped_text = StripOptionWord(path);
    AccountCopy account;
    // This return and the next leave out as the caller passed it.
    if (!CopyAccount(user, account)) {
        return ERROR_NO_PERM;
    }
    CDirectory mapped;
    const int result = ConvertPathToLocal(current, mapped_text, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }

    // The current path is the request's own, never one a cached copy brought along.
    const CStdStr head = CStdStr(kDeclaration) + "<alldata><nowdir><![CDATA[" +
                         (url_encode ? g_UrlEncode(path) : CdataText(path)) +
                         "]]></nowdir>\r\n<dirdata>\r\n";
    const CStdStr quota = QuotaText(account.User);
    // A folder the user may not list still yields a well-formed document, with the path and quota
    // but no rows or readfile element, beside the error code.
    if (!mapped.Directory_List) {
        out = head + "</dirdata>\r\n" + quota + "</alldata>\r\n";
        return ERROR_NO_PERM;
    }
    const CStdStr tail =
        CStdStr("</dirdata>\r\n") + quota +
        (mapped.File_Read ? "<readfile>1</readfile>\r\n" : "<readfile>0</readfile>\r\n") +
        "</alldata>\r\n";

    // No name filter here: a path with wildcards or naming a file fails to open as a directory
    // and shows as an empty one.
    const CStdStr directory = mapped.Path;
    PhysicalLines rows;
    // When this does not hold, the disk is not read and rows stays empty, so only virtual
    // directories can appear.
    if (!directory.empty() && (mapped.Home_Dir || IsMountAlias(mapped.Alias))) {
        const ListingClock clock = MakeListingClock(false);
        const auto render = [clock](const PhysicalEntry& entry) {
            // Image names get a key made from the local path; every other entry, folders included,
            // carries "1".
            const CStdStr key =
                g_IsImagefile(entry.name) ? MD5Sum(entry.path).GetHash() : CStdStr("1");
            // Size and date are taken from status, the mode and owner from link_status.
            return RowText(entry.link_status, entry.directory,
                           static_cast<uint64_t>(entry.status.st_size),
                           FileFullDateStandard(&entry.status, clock), g_UrlEncode(entry.name), key);
        };
        const ReadOutcome outcome =
            ReadPhysicalLines(LIST_CACHE_WEB_XML, directory, "XML", render, rows);
        // A read that did not complete is not shown in part: the client gets OK_RETURN and a
        // document without rows, virtual directories included.
        if (outcome != ReadOutcome::Complete) {
            out = head + tail;
            return OK_RETURN;
        }
    }
    const bool show_hidden = ShowsHiddenEntries(account.User, account.Groups);
    CStdStr body;
    rows.ForEach([&](const CStdStr& name, std::string_view row) {
        if (show_hidden || !IsHiddenFile(name)) {
            body.append(row.data(), row.size());
        }
    });

    CStdStr complete;
    // Virtual directories are placed by virtual path, so this needs the completed path and not the
    // local one.
    GetCompletePath(current, mapped_text, complete);
    ForEachPlacedVirtual(
        account.User, account.Groups, complete,
        [&](const CStdStr& name) {
            return body.Find(("<name><![CDATA[" + CdataText(name) + "]]></name>").c_str()) >= 0;
        },
        [&](const CDirectory& record, const CStdStr& name) {
            struct stat link_status {};
            // A virtual directory whose local folder cannot be examined gets no row.
            if (!LstatPath(record.Path, link_status)) {
                return false;
            }
            body += RowText(link_status, true, 0, GetFileFullDateStandard(record.Path),
                            CdataText(name), "1");
            return true;
        });
    out = head + body + tail;
    return OK_RETURN;
}
