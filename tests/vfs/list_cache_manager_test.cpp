#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/installation_dir.h"
#include "vfs/list_cache_manager.h"

namespace fs = boost::filesystem;

using ListCacheProbe = InstallationDirTest;

TEST_F(ListCacheProbe, CachingNeedsTheProbeToMoveTheDataDirectoryTime) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool cacheable;
        bool probe_left;
    };
    // Directory times count in seconds: an installation that was not touched this second.
    const auto settle = [this] { fs::last_write_time(Path("Data"), std::time(nullptr) - 60); };
    const std::vector<Row> rows = {
        {"settled directory", settle, true, false},
        {"changed within this second", [] {}, false, false},
        {"probe left over by an earlier run",
         [&] {
             WriteFile("Data/listcache", "old");
             settle();
         },
         false, false},
        {"no Data directory", [this] { fs::remove_all(Path("Data")); }, false, false},
        {"probe name taken by a folder",
         [&] {
             fs::create_directories(Path("Data/listcache"));
             settle();
         },
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(Path("Data"));
        fs::create_directories(Path("Data"));
        row.prepare();
        CListCacheManager manager;
        EXPECT_EQ(CListCacheManager::IsCacheable(), row.cacheable);
        EXPECT_EQ(fs::exists(Path("Data/listcache")), row.probe_left);
    }
}
