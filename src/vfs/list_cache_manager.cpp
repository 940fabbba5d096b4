/*
 * Keeps directory listings in a fixed table of slots and serves one only while its directory still
 * has the modification time recorded with it. Adds pass through Store and reads through Lookup,
 * both of which normalise the path, test EnableCache, lock the mutex, pick the slot by hash and
 * stat the directory. The constructor must have run first, since its probe is what turns caching
 * on. All state is static and shared by every caller.
 */
#include "vfs/list_cache_manager.h"

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <fstream>
#include <utility>

#include <boost/filesystem.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"

namespace fs = boost::filesystem;

namespace {

// The directory's modification time, or false when it is no directory that can be examined.
bool DirectoryTime(const CStdStr& directory, int32_t& modified) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    // Narrowed to 32 bits to match the stored field; the callers only test it for equality, never
    // for order.
    modified = static_cast<int32_t>(info.st_mtime);
    return true;
}

}  // namespace

CListCacheManager::CListCacheManager() {
    // Caching stays off unless the probe proves that directory times move; a probe that fails
    // halfway proves nothing.
    m_cacheable = false;
    try {
        const fs::path data(g_GetAppPath() + "Data");
        const fs::path probe = data / "listcache";
        const std::time_t before = fs::last_write_time(data);
        bool written = false;
        {
            std::ofstream out(probe.string(), std::ios::app);
            out << g_GetCurrentTimeGMT();
            out.flush();
            written = static_cast<bool>(out);
        }
        // Creating the probe adds a directory entry, which should move the time of "Data". The
        // comparison is in whole seconds, so a directory already changed within the same second
        // looks unmoved and leaves caching off.
        m_cacheable = written && fs::last_write_time(data) != before;
        // A leftover probe would only be appended to at the next start, which does not move the
        // directory's time.
        if (fs::is_regular_file(probe)) {
            fs::remove(probe);
        }
    } catch (const std::exception&) {
    }
}

// The slots are static, so their entries would otherwise outlive the instance.
CListCacheManager::~CListCacheManager() { RemoveAllCache(); }

bool CListCacheManager::EnableCache(const CStdStr& /*directory*/) {
    if (!m_cacheable || !CSingletonBase<CGlobalOptionManager>::exists()) {
        return false;
    }
    return CGlobalOptionManager::instance()->GetOptionVal(GlobalOption::EnableListCache) != 0;
}

// Gives one key per directory: "/a\b/" and "/a/b" both become "/a/b". The root keeps its slash, as
// trimming would leave it empty.
void CListCacheManager::NormalizeDir(CStdStr& directory) {
    directory.Replace('\\', '/');
    if (directory != "/") {
        directory.TrimRight('/');
    }
}

unsigned CListCacheManager::GetHashCode(int kind, const CStdStr& directory) {
    uint32_t hash = 0;
    for (const char c : directory) {
        hash =
            (hash << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift loses
        // nothing and adding the kind cannot overflow. For "/a" and kind 1: 47, then 47 * 16 + 97
        // = 849, giving slot 850.
        const uint32_t high = hash & 0xF0000000u;
        if (high != 0) {
            hash ^= high >> 24;
        }
        hash &= ~high;
    }
    return (static_cast<uint32_t>(kind) + hash) % static_cast<uint32_t>(kSlots);
}

void CListCacheManager::Store(int kind, CStdStr directory, CListCache entry) {
    NormalizeDir(directory);
    if (!EnableCache(directory)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int32_t modified = 0;
    if (!DirectoryTime(directory, modified)) {
        return;
    }
    auto& slot = m_cacheArray[GetHashCode(kind, directory)];
    // An entry with the same key and time is kept and the new one dropped; replacing it takes a
    // DelCache first.
    if (slot && slot->kind == static_cast<unsigned char>(kind) && slot->directory == directory &&
        slot->modified == modified) {
        return;
    }
    entry.kind = static_cast<unsigned char>(kind);
    entry.modified = modified;
    entry.directory = std::move(directory);
    slot = std::make_unique<CListCache>(std::move(entry));
}

void CListCacheManager::AddCache(int kind, CStdStr directory, const CStdStr& text) {
    CListCache entry;
    entry.text = text;
    Store(kind, std::move(directory), std::move(entry));
}

void CListCacheManager::AddCacheSSH(int kind, CStdStr directory, std::vector<FILE_ATTRS> entries) {
    CListCache entry;
    entry.entries = std::move(entries);
    Store(kind, std::move(directory), std::move(entry));
}

// Call with m_mutex held and a normalised directory.
const CListCache* CListCacheManager::Lookup(int kind, const CStdStr& directory) {
    // Different keys can share a slot, so kind and directory are compared as well. A stale entry
    // stays in place until a later Store or delete; the returned pointer is good only while the
    // lock is held.
    const auto& slot = m_cacheArray[GetHashCode(kind, directory)];
    if (!slot || slot->kind != static_cast<unsigned char>(kind) || slot->directory != directory) {
        return nullptr;
    }
    int32_t modified = 0;
    if (!DirectoryTime(directory, modified) || modified != slot->modified) {
        return nullptr;
    }
    return slot.get();
}

CStdStr CListCacheManager::GetCache(int kind, CStdStr directory) {
    NormalizeDir(directory);
    if (!EnableCache(directory)) {
        return CStdStr();
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CListCache* entry = Lookup(kind, directory);
    // The text is copied before the lock is released, as another thread may then free the entry.
    return entry ? entry->text : CStdStr();
}

bool CListCacheManager::GetCacheSSH(int kind, CStdStr directory, std::vector<FILE_ATTRS>& entries) {
    NormalizeDir(directory);
    if (!EnableCache(directory)) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CListCache* entry = Lookup(kind, directory);
    if (!entry) {
        return false;
    }
    entries = entry->entries;
    return true;
}

void CListCacheManager::DelCache(int kind, CStdStr directory) {
    NormalizeDir(directory);
    if (!EnableCache(directory)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Relies on the kinds from LIST_CACHE_WEB_XML to LIST_CACHE_SFTP being consecutive.
    const int first = kind == LIST_CACHE_ALL ? LIST_CACHE_WEB_XML : kind;
    const int last = kind == LIST_CACHE_ALL ? LIST_CACHE_SFTP : kind;
    for (int each = first; each <= last; ++each) {
        // Cleared without comparing the key, so another directory's entry in that slot may go too,
        // which costs only a later miss.
        m_cacheArray[GetHashCode(each, directory)].reset();
    }
}

void CListCacheManager::RemoveAllCache() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& slot : m_cacheArray) {
        slot.reset();
    }
}
