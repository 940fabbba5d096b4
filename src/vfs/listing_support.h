#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include <functional>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"
#include "core/uninitialized_allocator.h"

// Pieces that every directory listing shares: the option word, the hidden-entry rule, the name
// filter, reading the physical entries through the listing cache and placing virtual
// directories.

// "-la /pub" gives "/pub" and "-la" the empty path: only the first word counts as options.
CStdStr StripOptionWord(const CStdStr& argument);

// Hidden entries are shown only when the user and every group that could be loaded allow them.
bool ShowsHiddenEntries(const CUser& user, const std::vector<CGroup>& groups);

// The alias of a record that mounts a directory somewhere in the virtual tree.
bool IsMountAlias(const CStdStr& alias);

// Which entry names a listing shows. A glob knows only "*" and "?": every other character,
// brackets and backslashes included, means itself.
class NameFilter {
public:
    static NameFilter All() { return NameFilter(Kind::All, CStdStr()); }
    static NameFilter Glob(const CStdStr& pattern);
    static NameFilter Exact(const CStdStr& name) { return NameFilter(Kind::Exact, name); }

    bool Admits(const CStdStr& name) const;

private:
    enum class Kind { All, Glob, Exact };
    NameFilter(Kind kind, CStdStr text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    // The pattern prepared for fnmatch, or the exact name.
    CStdStr m_text;
};

// The local directory a listing reads and the filter on its entries. A last component with
// wildcards filters its parent; a path naming a regular file lists that file from its parent.
struct ListedDirectory {
    // Empty when the path maps to no local directory.
    CStdStr directory;
    NameFilter filter = NameFilter::All();
};
ListedDirectory ResolveListedDirectory(const CStdStr& mapped_path);

// One entry of a directory being listed: stat resolves links, link_status does not.
struct PhysicalEntry {
    CStdStr name;
    CStdStr path;
    struct stat status {};
    struct stat link_status {};
    bool directory = false;
};

// The physical entries of one listing as the cache keeps them: the context, then the name the
// filters look at and the line of each entry, every field ended by NUL, which no file name and
// no line can hold. One text, so a cached copy is used without a string per entry.
class PhysicalLines {
public:
    void Reset(const CStdStr& context);
    void Add(const CStdStr& name, const CStdStr& line);
    // Takes a cached text; false (and nothing taken) when it was made under another context or
    // is not whole.
    bool Adopt(CStdStr text, const CStdStr& context);
    const CStdStr& Text() const { return m_text; }

    // visit(const CStdStr& name, std::string_view line) for each entry, in order.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        size_t at = m_first;
        CStdStr name;
        std::string_view line;
        while (NextEntry(at, name, line)) {
            visit(name, line);
        }
    }
    // The entry at position at (start with First()), and at moved past it; false at the end.
    size_t First() const { return m_first; }
    bool NextEntry(size_t& at, CStdStr& name, std::string_view& line) const;

private:
    CStdStr m_text;
    size_t m_first = 0;
};

// What a listing format contributes to the shared steps.
struct ListingFormat {
    int kind = 0;
    // Everything the rendered lines depend on besides the directory (the time settings); a
    // cached copy made under another context is not used.
    CStdStr context;
    // Appends the line of an entry to the text passed.
    std::function<void(const PhysicalEntry&, CStdStr&)> physical_line;
    // The line of a virtual directory (its record and its name here); false skips the record.
    std::function<bool(const CDirectory&, const CStdStr&, CStdStr&)> virtual_line;
    // On a directory that cannot be opened: true answers an empty text, false leaves a text
    // the caller passed as it was.
    bool empty_on_open_failure = false;
    // False when the lines need only names and types: entries the directory itself types as
    // files or directories are then not stat()ed.
    bool needs_status = true;
};

enum class ReadOutcome { Complete, OpenFailed, Interrupted };

// The lines of every directory and regular file of the directory, hidden ones included and
// unfiltered, in the order the file system gives them: a valid cached copy of this kind and
// context, or a fresh read that is then cached. An entry whose type or status cannot be read is
// left out; a read that fails part-way gives the lines so far and is not cached.
ReadOutcome ReadPhysicalLines(int kind, const CStdStr& directory, const CStdStr& context,
                              const std::function<CStdStr(const PhysicalEntry&)>& render,
                              PhysicalLines& lines, bool needs_status = true);

// Reads the directories and regular files of a directory one at a time, in the order the file
// system gives them; an entry whose type or status cannot be read is passed over.
class PhysicalEntryReader {
public:
    PhysicalEntryReader() = default;
    PhysicalEntryReader(const PhysicalEntryReader&) = delete;
    PhysicalEntryReader& operator=(const PhysicalEntryReader&) = delete;
    ~PhysicalEntryReader();

    // False when the directory cannot be opened.
    bool Open(const CStdStr& directory, bool needs_status);
    // The next entry, its name and status filled in (path left as it is); false at the end or
    // when the read fails, which Interrupted() then tells.
    bool Next(PhysicalEntry& entry);
    bool Interrupted() const { return m_interrupted; }
    // Whether what was read may be cached: the directory did not change while it was read.
    bool SafeToCache() const;
    // Closes the directory early.
    void Close();

private:
    // The next raw entry, null at the end or on a failed read.
    const dirent64* NextRaw();

    // Read straight with getdents64: readdir's copy and lock per entry cost more than the
    // entries' own handling on large folders.
    int m_handle = -1;
    std::vector<char, UninitializedAllocator<char>> m_buffer;
    size_t m_filled = 0;
    size_t m_position = 0;
    CStdStr m_directory;
    struct stat m_before {};
    bool m_timed = false;
    bool m_needsStatus = true;
    bool m_anyFile = false;
    bool m_interrupted = false;
};

// Visits the virtual directories placed directly in the virtual directory complete: the user's
// own records (homes excepted), then each group's, in order. Records whose name taken returns
// true for, or whose local path is no directory, are passed over; a name that emit listed (emit
// returned true) is not offered again.
void ForEachPlacedVirtual(const CUser& user, const std::vector<CGroup>& groups,
                          const CStdStr& complete,
                          const std::function<bool(const CStdStr& name)>& taken,
                          const std::function<bool(const CDirectory&, const CStdStr&)>& emit);

// The text of listing dates depends on the domain's LIST_TIME_GMT and, for LIST, on the year.
CStdStr ListingDateContext(const CStdStr& domain, const char* format, bool with_year);

// Text for a CDATA section: a "]]>" inside is split over two sections.
CStdStr CdataText(const CStdStr& text);

// stat / lstat that answer false instead of failing.
bool StatPath(const CStdStr& path, struct stat& status);
bool LstatPath(const CStdStr& path, struct stat& status);
