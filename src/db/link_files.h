#pragma once

#include <cstdint>
#include <mutex>

#include "core/std_string.h"

// Link files: one small CR LF separated text file per web link or upload link, named by the
// link id, in the link directory of its kind. Readers never trust a file to be whole: a missing
// or unreadable count means no downloads left and a missing or unreadable expiry means expired,
// so a damaged file can only close a link, never open it wider.

// Files of this size or larger are never parsed.
constexpr int64_t kMaxLinkFileSize = 10240;

// 32 lower-case hexadecimal digits, the only form a link id takes.
bool g_IsLinkId(const CStdStr& id);

// The directory of a kind of link: the default name stands for Data/<name> below the
// installation directory; anything else is a directory path. No trailing slash.
CStdStr g_LinkDirectory(bool upload_link);
// Directory + "/" + id.
CStdStr g_LinkFilePath(bool upload_link, const CStdStr& id);
// The default directory of a kind under the installation directory.
CStdStr g_DefaultLinkDirectory(bool upload_link);

struct WebLinkFile {
    CStdStr path;        // local path of the shared file or folder
    int count = 0;       // downloads left; negative = unlimited
    int64_t expiry = 0;  // seconds since 1970; negative = never
    CStdStr password;    // empty = none
    bool Expired(int64_t now) const { return expiry >= 0 && now > expiry; }
    CStdStr Text() const;
};

struct UploadLinkFile {
    CStdStr user;
    CStdStr folder;
    int64_t expiry = 0;
    CStdStr password;
    CStdStr recipients;
    CStdStr address;
    bool Expired(int64_t now) const { return expiry >= 0 && now > expiry; }
};

WebLinkFile g_ParseWebLinkFile(const CStdStr& text);
UploadLinkFile g_ParseUploadLinkFile(const CStdStr& text);

// The whole file when it exists as a regular file below kMaxLinkFileSize; empty otherwise.
// too_large tells the two apart from an empty file.
bool g_ReadLinkFile(const CStdStr& file, CStdStr& text, bool& too_large);

// Writes the file owner-only through a temporary file and a rename, so a reader sees the old or
// the new contents and never a part. Creates the directory owner-only when it is missing. On
// false errno tells why (ENOSPC for a full disk).
bool g_WriteLinkFile(const CStdStr& file, const CStdStr& text);

// Serialises the changes of one link file within the process: downloads taking a count and
// makers rewriting the file.
class LinkFileLock {
public:
    explicit LinkFileLock(const CStdStr& file);
    LinkFileLock(const LinkFileLock&) = delete;
    LinkFileLock& operator=(const LinkFileLock&) = delete;

private:
    std::unique_lock<std::mutex> m_lock;
};

enum class LinkTake { Taken, Missing, Exhausted, Expired, WriteFailed };

// A download starting: under the link's lock, reads the file again and, when downloads are left
// and the link is current, lowers a positive count by one on disk. Two downloads that start
// together therefore see different counts. file_out gets the contents as read.
LinkTake g_TakeWebLinkDownload(const CStdStr& file, int64_t now, WebLinkFile& file_out);
