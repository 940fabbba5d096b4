#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/std_string.h"
#include "vfs/listing_support.h"

// The text of a directory listing, handed out a piece at a time so that the first bytes leave
// before the last entries are read.
class ListingSource {
public:
    virtual ~ListingSource() = default;
    // Appends to out until it holds bound bytes or more (whole lines when a directory is read)
    // or the listing ends; false once it has ended and nothing follows.
    virtual bool Next(CStdStr& out, size_t bound) = 0;
    // After the end: the directory could not be opened and the format then leaves a text the
    // caller passed as it was.
    virtual bool LeavesTextOnFailure() const { return false; }
};

// A listing whose text was made beforehand.
class TextListing : public ListingSource {
public:
    explicit TextListing(CStdStr text) : m_text(std::move(text)) {}
    bool Next(CStdStr& out, size_t bound) override;

private:
    CStdStr m_text;
    size_t m_position = 0;
};

// The lines of one directory's listable entries (from the listing cache when it holds a valid
// copy), cut down to what the user may see, then the lines of the virtual directories placed
// there. The directory is opened with the first piece and closed once read; a fresh read is
// cached when the cache is on and the directory stayed unchanged.
class DirectoryListing : public ListingSource {
public:
    struct Setup {
        ListingFormat format;
        ListedDirectory listed;
        bool show_hidden = false;
        // Entries reach format.physical_line without their path. An empty listed.directory reads
        // no physical entries.
        // Lines of the virtual directories with their names; each is left out when a physical
        // entry of its name was shown.
        std::vector<std::pair<CStdStr, CStdStr>> virtual_lines;
    };

    explicit DirectoryListing(Setup setup) : m_setup(std::move(setup)) {}
    bool Next(CStdStr& out, size_t bound) override;
    bool LeavesTextOnFailure() const override {
        return m_openFailed && !m_setup.format.empty_on_open_failure;
    }

private:
    enum class Stage { Start, Cached, Reading, Virtual, Done };

    void Start();
    bool Shown(const CStdStr& name) const;
    void NextCached(CStdStr& out, size_t bound);
    void NextRead(CStdStr& out, size_t bound);
    void EndPhysical(bool interrupted);
    void AppendVirtual(CStdStr& out);

    Setup m_setup;
    Stage m_stage = Stage::Start;
    PhysicalEntryReader m_reader;
    PhysicalEntry m_entry;
    // The cached copy being served, or the copy being made for the cache.
    PhysicalLines m_lines;
    size_t m_cachedAt = 0;
    bool m_caching = false;
    bool m_wasCached = false;
    bool m_physicalShown = false;
    bool m_openFailed = false;
    CStdStr m_name;
    CStdStr m_line;
};
