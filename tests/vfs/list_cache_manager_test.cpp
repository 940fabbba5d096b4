/*
 * Exercises the directory listing cache without the listing code above it. The first test builds
 * managers over differently prepared Data directories and checks when caching counts as possible.
 * The others start with caching on and an empty cache, store text or SFTP entries under a kind and
 * a directory, and read them back. An entry is only served while the directory's modification time
 * is unchanged, so the tests age their directories first and then change them. The cache is
 * reached through static calls, which is why setup and teardown must clear shared state.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "support/installation_dir.h"
#include "vfs/list_cache_manager.h"

namespace fs = boost::filesystem;

using ListCacheProbe = InstallationDirTest;

// Rows differ in what the manager finds in Data when it is built. Caching counts as possible only
// if creating the probe file visibly moves the directory time, because stale entries could not be
// noticed otherwise.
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
        {"changed within this second",
         [this] {
             // Early in a second (past the lag of the file system's coarse clock), so that the
             // probe runs before the next second begins.
             const auto now = std::chrono::system_clock::now().time_since_epoch();
             const auto into_second =
                 std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
             // Lands about 100 ms into the next second: at 250 ms into the current one it sleeps
             // 850 ms, at 999 ms it sleeps 101 ms.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100 - into_second));
             fs::last_write_time(Path("Data"), std::time(nullptr));
         },
         false, false},
        {"probe left over by an earlier run",
         [&] {
             // With the file already there, writing it adds no directory entry. The settling must
             // come second, since creating the file moves the directory time itself.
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
        // Data is rebuilt for each row, so a leftover probe or folder cannot affect the next one.
        fs::remove_all(Path("Data"));
        fs::create_directories(Path("Data"));
        row.prepare();
        // Built only after prepare, so that it meets the state the row describes.
        CListCacheManager manager;
        EXPECT_EQ(CListCacheManager::IsCacheable(), row.cacheable);
        EXPECT_EQ(fs::exists(Path("Data/listcache")), row.probe_left);
    }
}

// The cache with caching proven possible and the server-wide switch on; each test works on
// directories of its own installation directory.
class ListCache : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        // Ageing Data must come before the manager is built, or its probe could fall in the same
        // second and caching would be ruled out.
        fs::last_write_time(Path("Data"), std::time(nullptr) - 60);
        manager_ = std::make_unique<CListCacheManager>();
        ASSERT_TRUE(CListCacheManager::IsCacheable());
        CGlobalOptionManager::instance()->SetOption(GlobalOption::EnableListCache, 1);
        // Cached entries can outlive a single test, so each one starts by emptying the cache.
        CListCacheManager::RemoveAllCache();
    }

    void TearDown() override {
        manager_.reset();
        // Destroys the shared options object so that switches set by one test do not reach the
        // next.
        CSingletonBase<CGlobalOptionManager>::uninstance();
        InstallationDirTest::TearDown();
    }

    // A directory whose time lies in the past, so a change in this second shows.
    std::string Directory(const std::string& name) {
        fs::create_directories(Path(name));
        // Set after creation, because creating the directory gives it the current time.
        fs::last_write_time(Path(name), std::time(nullptr) - 100);
        return Path(name).string();
    }

    static FILE_ATTRS Entry(const char* name) {
        FILE_ATTRS entry{};
        entry.file_name = name;
        entry.long_name = std::string("-rw-r--r-- 1 u g 0 Jan 01 00:00 ") + name;
        entry.attrs.flags = 1;
        entry.attrs.size = 42;
        return entry;
    }

    std::unique_ptr<CListCacheManager> manager_;
};

TEST_F(ListCache, SwitchedOffStoresAndFindsNothing) {
    const std::string dir = Directory("a");
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir, "kept while on");
    CGlobalOptionManager::instance()->SetOption(GlobalOption::EnableListCache, 0);
    // While the switch is off, storing, reading and DelCache must all have no effect.
    CListCacheManager::AddCache(LIST_CACHE_NLST, dir, "never stored");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "");
    CListCacheManager::DelCache(LIST_CACHE_ALL, dir);
    CGlobalOptionManager::instance()->SetOption(GlobalOption::EnableListCache, 1);
    // The entry stored before survived both the switch and DelCache while off.
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "kept while on");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_NLST, dir), "");
    // RemoveAllCache is the exception: it empties the cache even while the switch is off, as the
    // miss after switching on again shows.
    CGlobalOptionManager::instance()->SetOption(GlobalOption::EnableListCache, 0);
    CListCacheManager::RemoveAllCache();
    CGlobalOptionManager::instance()->SetOption(GlobalOption::EnableListCache, 1);
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "");
}

TEST_F(ListCache, KeysIgnoreTrailingSlashesAndBackslashes) {
    const std::string dir = Directory("srv/a");
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir + "/", "lines");
    std::string backslashed = dir;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    for (const std::string& key : {dir, dir + "//", backslashed}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, key), "lines");
    }
    // The kind is part of the key, so LIST text is never found under NLST.
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_NLST, dir), "");

    struct Row {
        const char* in;
        const char* out;
    };
    // A lone slash is kept because stripping it would leave an empty path, while "c:\x\" loses its
    // last separator and becomes "c:/x".
    for (const Row& row :
         {Row{"/", "/"}, Row{"\\", "/"}, Row{"/srv/a///", "/srv/a"}, Row{"c:\\x\\", "c:/x"}}) {
        CStdStr text = row.in;
        CListCacheManager::NormalizeDir(text);
        EXPECT_EQ(text, row.out);
    }
    EXPECT_EQ(CListCacheManager::GetHashCode(1, "/"), 48u);
    EXPECT_EQ(CListCacheManager::GetHashCode(1, "/srv/a"), 4434u);
    // A byte above 127 pins the result for input where plain char may be signed or unsigned.
    EXPECT_EQ(CListCacheManager::GetHashCode(0, "\xFF"), 3855u);
}

TEST_F(ListCache, AChangedDirectoryIsMissedAndTheFirstTextStays) {
    const std::string dir = Directory("d");
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir, "first");
    // The directory has not changed since "first" was stored, so that entry is still valid and is
    // not overwritten.
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir, "second");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "first");
    // A new file moves the directory time from 100 seconds ago to now, which makes the stored
    // entry a miss. The next AddCache can then replace it.
    WriteFile("d/new.txt", "x");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "");
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir, "third");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "third");
    fs::remove_all(Path("d"));
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "");
    // A directory that no longer exists has no time to compare, so nothing stored for it can be
    // read back.
    CListCacheManager::AddCache(LIST_CACHE_LIST, dir, "gone");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, dir), "");
}

TEST_F(ListCache, DropsOneKindOrAllFive) {
    const std::string dir = Directory("k");
    const auto fill = [&dir] {
        for (int kind = LIST_CACHE_WEB_XML; kind <= LIST_CACHE_MLSD; ++kind) {
            CListCacheManager::AddCache(kind, dir, "kind " + std::to_string(kind));
        }
        CListCacheManager::AddCacheSSH(LIST_CACHE_SFTP, dir, {Entry("a"), Entry("b")});
    };
    // Summarises the cache as one character per kind: its digit if an entry is found, a dash if
    // not. After only LIST is dropped, "01234" becomes "0-234".
    const auto held = [&dir] {
        std::string kinds;
        for (int kind = LIST_CACHE_WEB_XML; kind <= LIST_CACHE_MLSD; ++kind) {
            kinds += CListCacheManager::GetCache(kind, dir).empty() ? '-' : '0' + kind;
        }
        std::vector<FILE_ATTRS> entries;
        kinds += CListCacheManager::GetCacheSSH(LIST_CACHE_SFTP, dir, entries) ? '4' : '-';
        return kinds;
    };
    fill();
    EXPECT_EQ(held(), "01234");
    std::vector<FILE_ATTRS> entries;
    ASSERT_TRUE(CListCacheManager::GetCacheSSH(LIST_CACHE_SFTP, dir, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].file_name, "b");
    EXPECT_EQ(entries[1].attrs.size, 42u);
    CListCacheManager::DelCache(LIST_CACHE_LIST, dir);
    EXPECT_EQ(held(), "0-234");
    CListCacheManager::DelCache(LIST_CACHE_ALL, dir);
    EXPECT_EQ(held(), "-----");
    // A miss must leave the caller's vector alone, so it starts with one entry that has to
    // survive.
    std::vector<FILE_ATTRS> untouched = {Entry("z")};
    EXPECT_FALSE(CListCacheManager::GetCacheSSH(LIST_CACHE_SFTP, dir, untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST_F(ListCache, KeysMeetingInASlotEvictEachOther) {
    std::map<unsigned, std::string> seen;
    std::string first;
    std::string second;
    // Tries c0, c1, c2 and so on until two names share a slot for LIST. Slots repeat sooner or
    // later, so the loop ends without relying on hand-picked names.
    for (int i = 0; first.empty(); ++i) {
        const std::string name = Path("c").string() + std::to_string(i);
        const unsigned slot = CListCacheManager::GetHashCode(LIST_CACHE_LIST, name);
        const auto found = seen.find(slot);
        if (found != seen.end()) {
            first = found->second;
            second = name;
        }
        seen.emplace(slot, name);
    }
    fs::create_directories(first);
    fs::create_directories(second);
    CListCacheManager::AddCache(LIST_CACHE_LIST, first, "one");
    // A slot holds one entry, so storing the second directory pushes out the first.
    CListCacheManager::AddCache(LIST_CACHE_LIST, second, "two");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, first), "");
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, second), "two");
    // Deletion goes by slot and not by directory: dropping the first name also clears the entry
    // that belongs to the second.
    CListCacheManager::DelCache(LIST_CACHE_LIST, first);
    EXPECT_EQ(CListCacheManager::GetCache(LIST_CACHE_LIST, second), "");
}
