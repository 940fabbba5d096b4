#include "vfs/list_cache_manager.h"

#include <ctime>
#include <exception>
#include <fstream>

#include <boost/filesystem.hpp>

#include "core/global_function.h"

namespace fs = boost::filesystem;

CListCacheManager::CListCacheManager() {
    // Caching stays off unless the probe proves that directory times move; a probe that fails
    // halfway proves nothing.
    m_cacheable = false;
    try {
        const fs::path data(g_GetAppPath() + "/Data");
        const fs::path probe = data / "listcache";
        const std::time_t before = fs::last_write_time(data);
        bool written = false;
        {
            std::ofstream out(probe.string(), std::ios::app);
            out << g_GetCurrentTimeGMT();
            out.flush();
            written = static_cast<bool>(out);
        }
        m_cacheable = written && fs::last_write_time(data) != before;
        if (fs::is_regular_file(probe)) {
            fs::remove(probe);
        }
    } catch (const std::exception&) {
    }
}

CListCacheManager::~CListCacheManager() = default;
