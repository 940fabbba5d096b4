#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "core/std_string.h"
#include "vfs/file_attrs.h"

// What an SFTP client sees of a directory and of a file: the entries of a listing, each with a
// long name in the style of a long directory listing line, and the attribute blocks of the
// listings and of STAT. Nothing is kept between calls; the physical part of a listing lives in
// the listing cache.
class CSftpDirectoryList {
public:
    // From this age on a listing date shows the year instead of the time of day.
    static constexpr int64_t kHalfYearSeconds = 15768000;

    // The entries of the directory the argument names ("-la /pub" lists /pub), followed by the
    // virtual directories mounted there. 1 listed (also when the directory cannot be read, or
    // only partly); -1 without the account or the Directory_List right; the mapping's -1 or -2.
    // The physical entries are cached per local directory with hidden ones included and their
    // dates unrendered, so every user gets his own cut and a current date text.
    static int GetSshDirectoryList(const CStdStr& domain, const CStdStr& user,
                                   const CStdStr& current, const CStdStr& argument,
                                   std::vector<FILE_ATTRS>& out);

    static void attrs_clear(ATTRS* attrs);
    // Size (0 for a directory), modification time in both time fields, uid and gid 0, and the
    // fixed permissions 0100666 or 040777, all through symbolic links; flags 15. False when the
    // path cannot be examined: the block then holds size 0 and times 0.
    static bool attrs_set(ATTRS* attrs, CStdStr local_path);

    // "Mar 05 14:07" for times less than half a year old (or in the future), else
    // "Mar 05  2023", in local time.
    static CStdStr DateText(std::time_t when, std::time_t now);
    // "mode links owner group size", the link count in a field of 3 and the size in one of 8.
    static CStdStr LongNameHead(const struct stat& link_status, uint64_t size);
    static CStdStr LongName(const struct stat& link_status, uint64_t size, const CStdStr& date,
                            const CStdStr& name);
};
