#pragma once

#include <atomic>

// Process-wide cache of directory listings. Listings are keyed by the directory's modification
// time, so the cache is only usable where the file system updates directory times; the one
// instance, created at start-up, finds that out once.
class CListCacheManager {
public:
    CListCacheManager();
    ~CListCacheManager();
    CListCacheManager(const CListCacheManager&) = delete;
    CListCacheManager& operator=(const CListCacheManager&) = delete;

    // True only when the start-up probe saw the file system update the time of "Data/".
    static bool IsCacheable() { return m_cacheable; }

private:
    static inline std::atomic<bool> m_cacheable{false};
};
