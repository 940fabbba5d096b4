#include "vfs/listing_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"

bool TextListing::Next(CStdStr& out, size_t bound) {
    const size_t room = bound > out.size() ? bound - out.size() : 0;
    const size_t size = std::min(room, m_text.size() - m_position);
    out.append(m_text, m_position, size);
    m_position += size;
    return m_position < m_text.size();
}

bool DirectoryListing::Next(CStdStr& out, size_t bound) {
    if (m_stage == Stage::Start) {
        Start();
    }
    if (m_stage == Stage::Cached) {
        NextCached(out, bound);
    } else if (m_stage == Stage::Reading) {
        NextRead(out, bound);
    }
    if (m_stage == Stage::Virtual && out.size() < bound) {
        AppendVirtual(out);
    }
    return m_stage != Stage::Done;
}

void DirectoryListing::Start() {
    const ListingFormat& format = m_setup.format;
    if (m_setup.listed.directory.empty()) {
        m_stage = Stage::Virtual;
        return;
    }
    if (!m_reader.Open(m_setup.listed.directory, format.needs_status)) {
        // Without its directory a listing shows nothing, not even its virtual directories.
        m_openFailed = true;
        m_stage = Stage::Done;
        return;
    }
    CStdStr cached = CListCacheManager::GetCache(format.kind, m_setup.listed.directory);
    m_wasCached = !cached.empty();
    if (m_lines.Adopt(std::move(cached), format.context)) {
        m_reader.Close();
        m_cachedAt = m_lines.First();
        m_stage = Stage::Cached;
        return;
    }
    m_caching = CListCacheManager::EnableCache(m_setup.listed.directory);
    if (m_caching) {
        m_lines.Reset(format.context);
    }
    m_stage = Stage::Reading;
}

bool DirectoryListing::Shown(const CStdStr& name) const {
    // A bare entry name: hidden when it starts with a dot, as IsHiddenFile decides for paths.
    return (m_setup.show_hidden || name.empty() || name[0] != '.') &&
           m_setup.listed.filter.Admits(name);
}

void DirectoryListing::NextCached(CStdStr& out, size_t bound) {
    std::string_view line;
    while (out.size() < bound) {
        if (!m_lines.NextEntry(m_cachedAt, m_name, line)) {
            m_stage = Stage::Virtual;
            return;
        }
        if (Shown(m_name)) {
            out.append(line.data(), line.size());
            m_physicalShown = true;
        }
    }
}

void DirectoryListing::NextRead(CStdStr& out, size_t bound) {
    const auto& render = m_setup.format.physical_line;
    while (out.size() < bound) {
        if (!m_reader.Next(m_entry)) {
            EndPhysical(m_reader.Interrupted());
            return;
        }
        const bool shown = Shown(m_entry.name);
        m_physicalShown = m_physicalShown || shown;
        if (!m_caching) {
            if (shown) {
                render(m_entry, out);
            }
            continue;
        }
        // The cached copy keeps every entry, whoever asked and whatever the filter.
        m_line.clear();
        render(m_entry, m_line);
        m_lines.Add(m_entry.name, m_line);
        if (shown) {
            out += m_line;
        }
    }
}

void DirectoryListing::EndPhysical(bool interrupted) {
    const bool cache = m_caching && m_reader.SafeToCache();
    m_reader.Close();
    if (cache) {
        // A copy made under other time settings is still valid for the directory's time, and
        // the cache keeps the copy it holds for that time.
        if (m_wasCached) {
            CListCacheManager::DelCache(m_setup.format.kind, m_setup.listed.directory);
        }
        CListCacheManager::AddCache(m_setup.format.kind, m_setup.listed.directory, m_lines.Text());
    }
    m_lines = PhysicalLines();
    // A read that failed part-way gives the lines so far and no virtual directories.
    m_stage = interrupted ? Stage::Done : Stage::Virtual;
}

void DirectoryListing::AppendVirtual(CStdStr& out) {
    // A physical entry of the same name wins in the mapping, so it hides the virtual one.
    for (const auto& [name, line] : m_setup.virtual_lines) {
        struct stat status {};
        if (m_physicalShown && LstatPath(JoinLocal(m_setup.listed.directory, name), status)) {
            continue;
        }
        out += line;
    }
    m_stage = Stage::Done;
}
