#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/account_records.h"
#include "core/registry.h"
#include "core/std_string.h"
#include "vfs/file_op_result.h"

struct ListingFormat;
class ListingSource;

// How far CUserFileManager::GetFileCRC32 reads: within_file refuses a range past the file's end
// instead of cutting it there; stopped, when set, is asked as the read goes on and ends it once
// it says true (the client went away).
struct ChecksumLimits {
    bool within_file = false;
    std::function<bool()> stopped;
};

// The virtual file system of one domain: maps a user's virtual paths to local paths under the
// directory rights of the user and his groups, and carries out the file and directory
// operations of every front end on the mapped paths. It keeps no state between calls: each
// mapping works on fresh copies of the account records.
//
// Every path that comes from a client goes through ConvertPathToLocal (or its second form)
// before any file-system call, and operations act only on the local paths it gives.
class CUserFileManager : public CMultiBase<CUserFileManager> {
public:
    explicit CUserFileManager(const CStdStr& domain);
    ~CUserFileManager() override;

    // Deletes the manager; the registry calls it when the domain's instance is released.
    void Close() override;

    // Path mapping. Results are 1, -1 (no account, option store or permission, a refused link or
    // control byte) or -2 (a component that is not there).
    static int GetCompletePath(CStdStr base, CStdStr argument, CStdStr& complete);
    int ConvertPathToLocal(const CStdStr& current, const CStdStr& path, const CStdStr& user,
                           CDirectory& out);
    // As ConvertPathToLocal, and out.Home_Dir tells whether the path ends at the virtual root or
    // at a virtual directory itself: the deletions refuse those.
    int ConvertPathToLocal2(const CStdStr& current, const CStdStr& path, const CStdStr& user,
                            CDirectory& out);
    // The folder a new or renamed entry named name goes into, mapped from parent_text; -1 for
    // a name that is no plain entry name.
    int MapParentOf(const CStdStr& user, const CStdStr& current, const CStdStr& parent_text,
                    const CStdStr& name, CDirectory& parent);
    // The rights over a local path the user reached earlier through a mapping (the target of
    // a link he made): those of the home or mounted folder holding it, with the sub-directory
    // rules applied, as ConvertPathToLocal would give them. -1 when the path lies outside them,
    // or passes through a link the domain refuses.
    int MapLocalPath(const CStdStr& user, const CStdStr& local, CDirectory& out);
    // The home or mounted folder of the user's (or one of his groups') that holds the local
    // path, as a local path; empty when none does.
    CStdStr AccountFolderHolding(const CStdStr& user, const CStdStr& local);
    static bool FileExists(const CStdStr& local, bool want_directory);
    static bool IsFTPRootDir(const CStdStr& base, const CStdStr& argument);
    // Backslash before each of \ ^ . $ | ( ) [ ] * + ? / so the text matches itself.
    static void EscapeRegex(CStdStr& text);

    // Directory operations.
    int ChangeDirectory(const CStdStr& user, CStdStr& current, const CStdStr& path);
    int MkDir(const CStdStr& user, CStdStr path, const CStdStr& current);
    int DeleteDir(const CStdStr& user, CStdStr path, const CStdStr& current);
    int DeleteDirWeb(const CStdStr& user, CStdStr path, const CStdStr& current);
    static int64_t GetDirSize(const CStdStr& local);

    // File operations.
    int GetFile(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& local);
    int DownLoadFile(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& local);
    // An append is tested like a store: File_Write on the parent.
    int StoreFile(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& local,
                  bool append);
    int FileSize(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& size);
    // As above, with the mapping of the path, whose rights decide who may see the size.
    int FileSize(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& size,
                 CDirectory& mapped);
    int GetTime(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& time);
    // time is "YYYYMMDDhhmmss" in local time.
    int ChangeTime(const CStdStr& user, CStdStr path, const CStdStr& time, const CStdStr& current);
    int ChangeTime(const CStdStr& user, CStdStr path, int64_t seconds, const CStdStr& current);
    // Sets the modification time: the host keeps no creation time.
    int SetCreationTime(const CStdStr& user, CStdStr path, const CStdStr& time,
                        const CStdStr& current);
    int DeleteFile(const CStdStr& user, CStdStr path, const CStdStr& current);
    // The web editor. encoding 0 is UTF-8 (or raw bytes), 1 UTF-16LE on disk.
    int GetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& text,
                       bool& writable, int& encoding);
    // As above; version is the SHA-256 (hexadecimal) of the bytes read, which a save of the
    // text carries so that it never replaces a file that changed meanwhile.
    int GetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& text,
                       bool& writable, int& encoding, CStdStr& version);
    int SetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& text,
                       int encoding);
    // As above, but ERROR_CHANGED_SINCE (nothing written) unless the file's bytes still have the
    // version started_from, and no other transfer holds the file; saved_version is the version
    // of the bytes written.
    int SetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& text,
                       int encoding, const CStdStr& started_from, CStdStr& saved_version);
    // CRC-32 of the bytes from start to end (end 0: the file's end) in upper-case hexadecimal;
    // ERROR_NORMAL for a range the limits refuse, or a read they stopped.
    int GetFileCRC32(const CStdStr& user, CStdStr path, int64_t start, int64_t end,
                     const CStdStr& current, CStdStr& checksum,
                     const ChecksumLimits& limits = ChecksumLimits());

    // Renaming and copying.
    int RenameFrom(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& local);
    int RenameTo(const CStdStr& user, CStdStr source, CStdStr target, const CStdStr& current,
                 CStdStr& old_local, CStdStr& new_local, bool copy);
    int RenameSSH(const CStdStr& user, CStdStr old_path, CStdStr new_path, const CStdStr& current,
                  CStdStr& old_local, CStdStr& new_local);
    int Rename(const CStdStr& user, CStdStr old_path, CStdStr new_path, const CStdStr& current,
               CStdStr& old_local, CStdStr& new_local);

    // Web and upload links of a local path: the identifier, and their removal when the path goes
    // away (upload links only with with_upload_link).
    CStdStr GetLinkId(const CStdStr& user, const CStdStr& local) const;
    // Upload links get ids of their own, so that holding a folder's download link never lets
    // anyone upload into it. Link files made before carry GetLinkId's id.
    CStdStr GetUploadLinkId(const CStdStr& user, const CStdStr& local) const;
    void RemoveLinks(const CStdStr& user, const CStdStr& local, bool with_upload_link);

    // Listing helpers.
    bool CheckuserFileMask(const CStdStr& user, const CStdStr& file_name);
    static bool IsHiddenFile(const CStdStr& path);
    // Whether the entry at path (below the folder current) is one the user is not told of: a
    // hidden name, as his listings leave it out, in a folder he may not list. A question about
    // such a name is answered the same whether anything is there or not.
    bool WithholdsEntry(const CStdStr& user, const CStdStr& current, const CStdStr& path);
    CStdStr GetFileDate(const CStdStr& path);
    CStdStr GetFileFullDate(const CStdStr& path);
    CStdStr GetFileFullDateStandard(const CStdStr& path);

    // The time-zone choice and the present time of one listing, read once for all its entries.
    struct ListingClock {
        bool options = false;
        bool utc = false;
        struct tm now {};
    };
    ListingClock MakeListingClock(bool utc_allowed);
    // The dates above for an entry already stat()ed; status null when stat failed.
    static CStdStr FileDate(const struct stat* status, const ListingClock& clock);
    static CStdStr FileFullDate(const struct stat* status, const ListingClock& clock);
    static CStdStr FileFullDateStandard(const struct stat* status, const ListingClock& clock);
    // FileDate and FileFullDate appended to out; false (nothing appended) when none can be made.
    static bool AppendFileDate(const struct stat* status, const ListingClock& clock, CStdStr& out);
    static bool AppendFileFullDate(const struct stat* status, const ListingClock& clock,
                                   CStdStr& out);
    void AddToDomainLog(const CStdStr& message, int category);

    // Listings of the directory an argument names, followed by the virtual directories placed
    // there. The argument may start with an option word ("-la /pub"), which is skipped. The
    // physical part is cached per local directory with every entry, and hidden entries and
    // the name filter are applied after the lookup, so users and patterns never share a cut.
    // LIST lines; the flag is not used.
    int GetDirectoryList(const CStdStr& user, const CStdStr& current, const CStdStr& argument,
                         CStdStr& out, bool flag);
    // NLST names; the flag is not used.
    int GetShortDirectoryList(const CStdStr& user, const CStdStr& current, const CStdStr& argument,
                              CStdStr& out, bool flag);
    // The MLST fact line of one path, named as the client wrote it; the flag is not used.
    int GetFileFullList(const CStdStr& user, const CStdStr& current, const CStdStr& path,
                        CStdStr& out, bool utf8);
    // MLSD fact lines; the flag is not used.
    int GetDirectoryFullList(const CStdStr& user, const CStdStr& current, const CStdStr& argument,
                             CStdStr& out, bool utf8);
    // The same listings handed out a piece at a time, for kind LIST_CACHE_LIST, LIST_CACHE_NLST
    // or LIST_CACHE_MLSD; out is set on OK_RETURN.
    int OpenListing(int kind, const CStdStr& user, const CStdStr& current, const CStdStr& argument,
                    std::unique_ptr<ListingSource>& out);
    // The web client's XML document of a directory; url_encode encodes the current-path text.
    int GetDirectoryListXML(const CStdStr& user, const CStdStr& current, const CStdStr& path,
                            CStdStr& out, bool url_encode);

    // Zip archives: false with the reason in message when nothing or only part was done.
    // sources are names of the current directory joined by "||".
    bool ZipFile(const CStdStr& user, const CStdStr& current, CStdStr archive, CStdStr sources,
                 CStdStr& message);
    // Unpacks into a new folder beside the archive, named after it without ".zip".
    bool UnzipFile(const CStdStr& user, const CStdStr& current, CStdStr archive, CStdStr& message);
    // Appends the files and folders (with a trailing "/") below folder, depth first; symbolic
    // links are neither listed nor entered.
    static void TravelDirectory(const CStdStr& folder, std::vector<CStdStr>& list,
                                bool show_hidden);

    // FTP time setting: the text is read in the zone GetTime answers in (UTC while
    // LIST_TIME_GMT is 1), so a time that is set reads back unchanged.
    int ChangeTimeAsListed(const CStdStr& user, CStdStr path, const CStdStr& time,
                           const CStdStr& current);

    // Whether a folder of the user or of one of his groups grants the right to write files, so
    // that a copy has somewhere to go; false when the account cannot be read.
    bool WritesSomewhere(const CStdStr& user);

    // Names in the domain log a home folder of the user that is no folder on disk (an account
    // restored from another path names its old one): each file request is then refused, and
    // nothing else would say why. It may block; logins call g_CheckHomeFolderSoon.
    void CheckHomeFolder(const CStdStr& user);

private:
    // The records a mapping reads: the user and those of his groups that could be copied, in
    // the user's order.
    struct AccountCopy {
        CUser User;
        std::vector<CGroup> Groups;
    };

    int MapPath(const CStdStr& current, const CStdStr& path, const CStdStr& user, CDirectory& out,
                bool mark_roots);
    bool CopyAccount(const CStdStr& user, AccountCopy& account);
    // The folder a mapping starts from: the user's home, else the first home of his groups.
    static const CDirectory* HomeOf(const AccountCopy& account);
    // The record of the home or mounted folder that holds the local path (the longest, the
    // user's before his groups'), read into account; collapsed is the path without doubled
    // "/", root_path the folder's. Null for a path with a control byte or a "." or ".." step.
    const CDirectory* FolderHolding(const CStdStr& user, const CStdStr& local, AccountCopy& account,
                                    CStdStr& collapsed, CStdStr& root_path);
    // Whether a sub-directory rule of the user or of one of his groups governs the local folder
    // itself or something below it. Moving or copying such a folder would carry its contents
    // out of the rule (or into another one); true also when the account cannot be read.
    bool RuleAtOrBelow(const CStdStr& user, const CStdStr& local);
    // Domain option Max_Path_Depth.
    int MaxPathDepth();
    // Domain option Max_Unzip_Size, in megabytes.
    int MaxUnzipMegabytes();
    // Whether levels more components below the folder parent_text names stay within
    // MaxPathDepth: every later lookup walks each component of a path.
    bool DepthAllowed(const CStdStr& current, const CStdStr& parent_text, int levels);
    // Domain option 159; a domain without option store refuses links.
    bool LinksAllowed();
    // O_NOFOLLOW while the domain refuses links, so a link put in place of a checked path
    // between the check and the open is not followed; 0 otherwise.
    int NoFollowFlag();
    bool HasOptionManager();
    // The broken-down time of a listing date; false when none can be made.
    static bool ListingTime(const struct stat* status, const ListingClock& clock, struct tm& out);
    // The checks of DeleteFile on a prepared path: mask, mapping and File_Delete.
    int CheckDeletable(const CStdStr& user, const CStdStr& prepared, const CStdStr& current,
                       CDirectory& mapped);
    // The time text is read as UTC or local time.
    int SetFileTime(const CStdStr& user, CStdStr path, const CStdStr& time_text,
                    const CStdStr& current, bool utc);
    // Moving or copying a folder neither takes anything out of a sub-directory rule nor into one.
    bool StaysUnderItsRules(const CStdStr& user, const CStdStr& source, const CStdStr& destination,
                            bool directory);
    // The entry and everything below it stay within MaxPathDepth at the destination.
    bool DepthAllowedFor(const CStdStr& current, const CStdStr& parent_text, const CStdStr& source,
                         const CStdStr& destination, bool directory, bool copy);
    int RenameBoth(const CStdStr& user, CStdStr old_path, CStdStr new_path, const CStdStr& current,
                   CStdStr& old_local, CStdStr& new_local);
    // The whole text of an OpenListing listing.
    int ListingText(int kind, const CStdStr& user, const CStdStr& current, const CStdStr& argument,
                    CStdStr& out);
    // How the lines of LIST, NLST and MLSD are made.
    ListingFormat ListFormat();
    ListingFormat NlstFormat();
    ListingFormat MlsdFormat();
    // With apply, a booking is written soon (see CUserManager::StoreBookings).
    bool CheckQuota(const CStdStr& user, int64_t bytes, bool apply);
    // What adds to the user's files books quota as an upload does, so it waits as one does:
    // true, with kGrowthHeld in message, while the user's uploads are held (see
    // CUserManager::TransferHeld).
    bool GrowthHeld(const CStdStr& user, CStdStr& message);
    static constexpr char kGrowthHeld[] =
        "the server could not record your earlier uploads yet, so nothing that adds to your "
        "files starts until it does; try again in a minute.";
    // SetFileContent; started_from null: no test of the version.
    int SaveFileContent(const CStdStr& user, CStdStr path, const CStdStr& current, CStdStr& text,
                        int encoding, const CStdStr* started_from, CStdStr& saved_version);
    // The booking is written soon, as CheckQuota's.
    void GiveBackQuota(const CStdStr& user, int64_t bytes);

    // Created with the object; the operations take no lock of their own.
    std::recursive_mutex m_mutex;
};

// Copies a file or a directory tree from one local path to another, booking each file against
// the user's quota. Never follows symbolic links while the domain refuses them.
int recursive_copy(const CStdStr& source, const CStdStr& target, const CStdStr& domain,
                   const CStdStr& user);

// O_NOFOLLOW unless the domain's options allow symbolic links: the open flag for a mapped path,
// so a link put in its place after the mapping checked it is not followed.
int g_NoFollowFlag(const CStdStr& domain);

// After a login: CheckHomeFolder of the domain's user, on the blocking threads.
void g_CheckHomeFolderSoon(const CStdStr& domain, const CStdStr& user);
