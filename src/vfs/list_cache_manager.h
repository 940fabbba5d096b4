#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/std_string.h"
#include "vfs/file_attrs.h"

// Kinds of cached listings; LIST_CACHE_ALL is accepted by DelCache only.
enum ListCacheKind : int {
    LIST_CACHE_WEB_XML = 0,
    LIST_CACHE_LIST = 1,
    LIST_CACHE_NLST = 2,
    LIST_CACHE_MLSD = 3,
    LIST_CACHE_SFTP = 4,
    LIST_CACHE_ALL = 100,
};

// One cached listing: the text for kinds 0 to 3, the entries for kind 4.
struct CListCache {
    unsigned char kind = 0;
    int32_t modified = 0;
    CStdStr directory;
    CStdStr text;
    std::vector<FILE_ATTRS> entries;
};

// Process-wide cache of directory listings. Listings are keyed by the directory's modification
// time, so the cache is only usable where the file system updates directory times; the one
// instance, created at start-up, finds that out once. One entry per slot: keys that meet in a
// slot evict each other.
class CListCacheManager {
public:
    static constexpr int kSlots = 10240;

    CListCacheManager();
    ~CListCacheManager();
    CListCacheManager(const CListCacheManager&) = delete;
    CListCacheManager& operator=(const CListCacheManager&) = delete;

    // True only when the start-up probe saw the file system update the time of "Data/".
    static bool IsCacheable() { return m_cacheable; }

    static bool EnableCache(const CStdStr& directory);
    // The key holds neither a user nor a name filter: store only what every user and every
    // filter may be served, and cut it down after the lookup.
    static void AddCache(int kind, CStdStr directory, const CStdStr& text);
    static void AddCacheSSH(int kind, CStdStr directory, std::vector<FILE_ATTRS> entries);
    // Empty when nothing valid is cached; an empty listing is never served.
    static CStdStr GetCache(int kind, CStdStr directory);
    // Leaves entries unchanged on a miss.
    static bool GetCacheSSH(int kind, CStdStr directory, std::vector<FILE_ATTRS>& entries);
    static void DelCache(int kind, CStdStr directory);
    static void RemoveAllCache();

    static unsigned GetHashCode(int kind, const CStdStr& directory);
    static void NormalizeDir(CStdStr& directory);

private:
    static void Store(int kind, CStdStr directory, CListCache entry);
    static const CListCache* Lookup(int kind, const CStdStr& directory);

    static inline std::atomic<bool> m_cacheable{false};
    static inline std::array<std::unique_ptr<CListCache>, kSlots> m_cacheArray;
    static inline std::recursive_mutex m_mutex;
};
