/*
 * Reads local directories entry by entry and supplies the rules that listings share: which
 * directory and filter a path means, which virtual directories belong in a folder, and when a
 * cached copy may be used or stored. PhysicalEntryReader fetches raw entries in blocks and yields
 * files and directories, while PhysicalLines keeps their rendered lines in one string that doubles
 * as the cache's format. ReadPhysicalLines joins the two: it opens the directory, tries the cached
 * copy, and otherwise reads, renders and perhaps stores. A reader must be opened before Next, and
 * SafeToCache has meaning only after the last entry.
 */
#include "vfs/listing_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <set>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"

namespace {

// As much as readdir asks for at once.
constexpr size_t kDirectoryReadSize = 32768;

// Nanoseconds are compared too, so a second change within the same second is noticed during a
// read.
bool SameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The cache tells directory versions apart by whole seconds, so a read is kept only when the
// directory did not change while it was read and its time lies a full second in the past: a
// change after the store then always moves the stored second.
bool UnchangedAndSettled(const CStdStr& directory, const struct stat& before) {
    // With a directory time of 100 the copy is kept from second 102 on; at 101 the test 100 < 100
    // fails.
    struct stat after {};
    return StatPath(directory, after) && SameTime(before, after) &&
           before.st_mtime < std::time(nullptr) - 1;
}

}  // namespace

// Only the first word is dropped, and only up to its first blank; an argument that does not begin
// with a dash comes back whole.
CStdStr StripOptionWord(const CStdStr& argument) {
    if (argument.empty() || argument[0] != '-') {
        return argument;
    }
    const size_t space = argument.find(' ');
    return space == std::string::npos ? CStdStr() : CStdStr(argument.substr(space + 1));
}

// The user and every group must allow it: one group that refuses is enough to hide dot names, and
// without groups the user's own setting decides.
bool ShowsHiddenEntries(const CUser& user, const std::vector<CGroup>& groups) {
    if (!user.ShowHiddenFile) {
        return false;
    }
    for (const auto& group : groups) {
        if (!group.Hiden_File_Show) {
            return false;
        }
    }
    return true;
}

// The root and the reserved subdirectory alias mark records that do not place a directory under a
// name of its own.
bool IsMountAlias(const CStdStr& alias) {
    return !alias.empty() && alias != "/" && alias != SUBDIR_PERMISSION_ALIAS;
}

// Brackets and backslashes are escaped so that fnmatch takes them literally, which leaves "*" and
// "?" as the only wildcards: "a[1]*" matches "a[1].txt" and not "a1.txt".
NameFilter NameFilter::Glob(const CStdStr& pattern) {
    CStdStr prepared;
    for (const char c : pattern) {
        if (c == '[' || c == ']' || c == '\\') {
            prepared += '\\';
        }
        prepared += c;
    }
    return NameFilter(Kind::Glob, prepared);
}

bool NameFilter::Admits(const CStdStr& name) const {
    switch (m_kind) {
        case Kind::All:
            return true;
        case Kind::Exact:
            return name == m_text;
        case Kind::Glob:
            // Without flags "*" also matches a leading dot; hiding such names is left to the
            // caller.
            return ::fnmatch(m_text.c_str(), name.c_str(), 0) == 0;
    }
    return false;
}

// An empty directory in the result means there is nothing physical to read. A path that does not
// exist is still returned as the directory, and the later open reports the failure.
ListedDirectory ResolveListedDirectory(const CStdStr& mapped_path) {
    ListedDirectory listed;
    if (mapped_path.empty()) {
        return listed;
    }
    if (mapped_path.find_first_of("*?") != std::string::npos) {
        CStdStr local = mapped_path;
        local.TrimRight('/');
        const int slash = local.ReverseFind('/');
        if (slash < 0) {
            return listed;
        }
        listed.directory = slash == 0 ? CStdStr("/") : local.Left(slash);
        listed.filter = NameFilter::Glob(local.Mid(slash + 1, local.GetLength()));
        return listed;
    }
    struct stat status {};
    // A single file is listed as its parent directory cut down to that one name.
    if (StatPath(mapped_path, status) && S_ISREG(status.st_mode)) {
        listed.directory = LocalParentOf(mapped_path);
        listed.filter = NameFilter::Exact(NameOf(mapped_path));
        return listed;
    }
    listed.directory = mapped_path;
    return listed;
}

// The text starts with the context and a NUL, then holds a name and a line for each entry, both
// ended by a NUL. m_first is where the first entry begins.
void PhysicalLines::Reset(const CStdStr& context) {
    m_text = context;
    m_text += '\0';
    m_first = m_text.size();
}

// Neither string may contain a NUL, since NextEntry finds the borders by it.
void PhysicalLines::Add(const CStdStr& name, const CStdStr& line) {
    m_text += name;
    m_text += '\0';
    m_text += line;
    m_text += '\0';
}

// Takes over a stored text only if it was made under the same context and is complete. On false
// the object keeps its old content, but the text passed in is gone.
bool PhysicalLines::Adopt(CStdStr text, const CStdStr& context) {
    const size_t end = text.find('\0');
    // An empty text has no NUL, so the first comparison already rejects it and back() is not
    // reached.
    if (end != context.size() || text.compare(0, end, context) != 0 || text.back() != '\0') {
        return false;
    }
    // Fields come in pairs: the context's NUL and an even number after it.
    size_t fields = 0;
    for (const char c : text) {
        fields += c == '\0';
    }
    // Two entries give 1 + 2 * 2 = 5 NULs; an even count means that half a pair is missing.
    if (fields % 2 == 0) {
        return false;
    }
    m_text = std::move(text);
    m_first = end + 1;
    return true;
}

// Start with at set to First(). With "a", NUL, "x", NUL at offset 5, the name ends at 6, the line
// at 8, and at moves to 9. The view points into m_text and is valid only until that text changes.
bool PhysicalLines::NextEntry(size_t& at, CStdStr& name, std::string_view& line) const {
    if (at >= m_text.size()) {
        return false;
    }
    const size_t name_end = m_text.find('\0', at);
    const size_t line_end = m_text.find('\0', name_end + 1);
    name.assign(m_text, at, name_end - at);
    line = std::string_view(m_text).substr(name_end + 1, line_end - name_end - 1);
    at = line_end + 1;
    return true;
}

PhysicalEntryReader::~PhysicalEntryReader() { Close(); }

// May be called repeatedly. Dropping the buffer position matters on reuse, because leftover
// entries would belong to the previous directory.
void PhysicalEntryReader::Close() {
    if (m_handle >= 0) {
        ::close(m_handle);
        m_handle = -1;
    }
    m_filled = 0;
    m_position = 0;
}

bool PhysicalEntryReader::Open(const CStdStr& directory, bool needs_status) {
    Close();
    // O_DIRECTORY makes the open fail for anything else, and O_CLOEXEC keeps the handle out of
    // programs started meanwhile.
    m_handle = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (m_handle < 0) {
        return false;
    }
    if (m_buffer.empty()) {
        m_buffer.resize(kDirectoryReadSize);
    }
    m_directory = directory;
    m_needsStatus = needs_status;
    m_interrupted = false;
    // Taken before the first entry is read, so that SafeToCache can notice a change during the
    // reading.
    m_timed = StatPath(directory, m_before);
    // Paths of the "//host/share" form may hold entries that are neither files nor directories
    // to this host but still be served as files.
    m_anyFile = directory.compare(0, 2, "//") == 0;
    return true;
}

// The returned pointer lies inside m_buffer and is valid only until the next call, which may
// refill it. Null means the end or an error, and m_interrupted tells which.
const dirent64* PhysicalEntryReader::NextRaw() {
    if (m_position >= m_filled) {
        ssize_t got = 0;
        do {
            // A signal can break the call off before anything is read, so it is repeated.
            got = ::getdents64(m_handle, m_buffer.data(), m_buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            m_interrupted = got < 0;
            m_filled = 0;
            m_position = 0;
            return nullptr;
        }
        m_filled = static_cast<size_t>(got);
        m_position = 0;
    }
    const auto* item = reinterpret_cast<const dirent64*>(m_buffer.data() + m_position);
    // Records differ in length with their names; d_reclen leads to the next one.
    m_position += item->d_reclen;
    return item;
}

bool PhysicalEntryReader::Next(PhysicalEntry& entry) {
    if (m_handle < 0) {
        return false;
    }
    for (;;) {
        const dirent64* item = NextRaw();
        if (!item) {
            return false;
        }
        const char* name = item->d_name;
        // A slot without an inode holds no entry (readdir passes over it too).
        if (item->d_ino == 0 ||
            (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
            continue;
        }
        // The cheap path without a stat call leaves link_status and status as they were, so a
        // caller that passed needs_status as false must not read them. Links and entries of
        // unknown type still go on to fstatat.
        if (!m_needsStatus && (item->d_type == DT_REG || item->d_type == DT_DIR)) {
            entry.name = name;
            entry.directory = item->d_type == DT_DIR;
            return true;
        }
        // Relative to the open directory, and a second call only for links.
        if (::fstatat(m_handle, name, &entry.link_status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed since it was read is passed over, not treated as an error.
            continue;
        }
        if (!S_ISLNK(entry.link_status.st_mode)) {
            // For anything but a link both views are the same, which saves the second call.
            entry.status = entry.link_status;
        } else if (::fstatat(m_handle, name, &entry.status, 0) != 0) {
            // A link whose target cannot be reached is left out.
            continue;
        }
        entry.directory = S_ISDIR(entry.status.st_mode);
        // Devices, sockets and pipes are left out, except below a "//" path.
        if (!entry.directory && !m_anyFile && !S_ISREG(entry.status.st_mode)) {
            continue;
        }
        entry.name = name;
        return true;
    }
}

// m_timed guards m_before, which holds no usable time when the stat in Open failed.
bool PhysicalEntryReader::SafeToCache() const {
    return m_timed && !m_interrupted && UnchangedAndSettled(m_directory, m_before);
}

// After Interrupted, lines holds the entries read so far and nothing is stored; after OpenFailed
// it is untouched.
ReadOutcome ReadPhysicalLines(int kind, const CStdStr& directory, const CStdStr& context,
                              const std::function<CStdStr(const PhysicalEntry&)>& render,
                              PhysicalLines& lines, bool needs_status) {
    PhysicalEntryReader reader;
    // Opened even if a cached copy would do, so a directory that can no longer be opened is not
    // answered from the cache.
    if (!reader.Open(directory, needs_status)) {
        return ReadOutcome::OpenFailed;
    }
    CStdStr cached = CListCacheManager::GetCache(kind, directory);
    // Must be noted before the move below, which takes the text away.
    const bool was_cached = !cached.empty();
    if (lines.Adopt(std::move(cached), context)) {
        return ReadOutcome::Complete;
    }
    lines.Reset(context);
    PhysicalEntry entry;
    while (reader.Next(entry)) {
        // Next does not fill in the path, so it is set here for the renderer.
        entry.path = JoinLocal(directory, entry.name);
        lines.Add(entry.name, render(entry));
    }
    if (reader.Interrupted()) {
        return ReadOutcome::Interrupted;
    }
    if (reader.SafeToCache()) {
        // A copy made under other time settings is still valid for the directory's time, and
        // the cache keeps the copy it holds for that time.
        if (was_cached) {
            CListCacheManager::DelCache(kind, directory);
        }
        CListCacheManager::AddCache(kind, directory, lines.Text());
    }
    return ReadOutcome::Complete;
}

// User records are visited before group records, so on equal names the user's directory wins. A
// name counts as listed only after emit returned true.
void ForEachPlacedVirtual(const CUser& user, const std::vector<CGroup>& groups,
                          const CStdStr& complete,
                          const std::function<bool(const CStdStr& name)>& taken,
                          const std::function<bool(const CDirectory&, const CStdStr&)>& emit) {
    std::set<CStdStr> listed;
    const auto visit = [&](const CDirectory& record, bool own) {
        // Only the user's own home record is skipped for being a home; a group record with that
        // mark can still appear.
        if ((own && record.Home_Dir) || !IsMountAlias(record.Alias)) {
            return;
        }
        CStdStr alias = record.Alias;
        alias.TrimRight('/');
        CStdStr parent;
        CStdStr name = alias;
        const int slash = alias.ReverseFind('/');
        if (slash >= 0) {
            parent = alias.Left(slash);
            // Aliases may lack the leading slash: "a/b" gets the parent "/a" and the name "b",
            // just as "/a/b" does.
            if (parent.empty() || parent[0] != '/') {
                parent.insert(0, "/");
            }
            name = alias.Mid(slash + 1, alias.GetLength());
        }
        // An alias made only of slashes, such as "//", passes IsMountAlias but has no name left
        // after the trim.
        if (name.empty()) {
            return;
        }
        bool placed = false;
        // At the root an alias may be "pub" or "/pub". The former has an empty parent that would
        // not equal "/", so here the test is that no slash remains inside.
        if (complete == "/") {
            CStdStr top = alias;
            top.TrimLeft("/");
            placed = top.Find('/') < 0;
        } else {
            // Parents are compared without regard to case, while the names in listed are told
            // apart by case.
            placed = parent.CompareNoCase(complete.c_str()) == 0;
        }
        if (!placed || listed.count(name) != 0 || taken(name)) {
            return;
        }
        struct stat status {};
        // Comes after the tests in memory, so only records that belong in this folder cost a stat
        // call.
        if (!StatPath(record.Path, status) || !S_ISDIR(status.st_mode)) {
            return;
        }
        if (emit(record, name)) {
            listed.insert(name);
        }
    };
    for (const auto& record : user.Folder) {
        visit(record, true);
    }
    for (const auto& group : groups) {
        for (const auto& record : group.Folder) {
            visit(record, false);
        }
    }
}

// Names everything besides the directory that shapes the dates, for instance "LIST gmt=1
// year=2019". Copies with another context are refused by Adopt.
CStdStr ListingDateContext(const CStdStr& domain, const char* format, bool with_year) {
    // Stays -1 without options, so lines made then, which carry the present time, do not match
    // once the options are there.
    int gmt = -1;
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (options.valid()) {
            gmt = options->GetOptionVal(DomainOption::LIST_TIME_GMT);
        }
    }
    CStdStr context;
    context.Format("%s gmt=%d", format, gmt);
    if (with_year) {
        const std::time_t now = std::time(nullptr);
        struct tm local {};
        ::localtime_r(&now, &local);
        CStdStr year;
        year.Format(" year=%d", local.tm_year + 1900);
        context += year;
    }
    return context;
}

// For text placed inside a CDATA section. Each closing mark in it is split over two sections, so a
// parser reads the original characters back; other text is returned unchanged.
CStdStr CdataText(const CStdStr& text) {
    CStdStr safe;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("]]>", start);
        if (end == std::string::npos) {
            safe += text.substr(start);
            return safe;
        }
        // "]]" closes this section, ">" opens the next.
        safe += text.substr(start, end - start);
        safe += "]]]]><![CDATA[>";
        start = end + 3;
    }
}

// Follows links, so a broken link counts as missing.
bool StatPath(const CStdStr& path, struct stat& status) {
    return ::stat(path.c_str(), &status) == 0;
}

// Looks at the link itself, so a broken link still counts as an existing entry.
bool LstatPath(const CStdStr& path, struct stat& status) {
    return ::lstat(path.c_str(), &status) == 0;
}
