#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/global_function.h"
#include "vfs/list_cache_manager.h"
#include "vfs/vfs_fixture.h"

// Runs a test in a fixed time zone and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = old ? old : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A fixed tree in the time zone JST (UTC+9), with LIST and MLSD times in UTC:
//
//   home/pub/            0755  2023-03-05 14:07:09 UTC
//   home/notes.txt       0644  12 bytes, this year 06-10 12:00:00 UTC
//   home/a.JPG           0600  3 bytes, 2023-03-05 14:07:09 UTC
//   home/my file.txt     0644  1 byte, 2021-07-04 01:02:03 UTC
//   home/.profile        0644  1 byte, 2021-07-04 01:02:03 UTC
//   home/link-to-pub     -> pub
//   home/dangling        -> nowhere (not listed)
//   home/pipe            a FIFO (not listed)
//   music/               0750  2022-12-31 23:59:59 UTC, holding track.mp3 (0644, 5 bytes)
//   docs/                0755  2020-02-29 10:20:30 UTC
//
// Golden texts name the owner {u}, the group {g} and the link count of an empty directory {d},
// which depend on the host.
class ListingTest : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        zone_ = std::make_unique<ZoneGuard>("JST-9");
        SetOption(DomainOption::LIST_TIME_GMT, 1);
        BuildTree();
    }

    void TearDown() override {
        cache_.reset();
        zone_.reset();
        VfsTest::TearDown();
    }

    static std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        return ::timegm(&fields);
    }

    static int ThisYear() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year + 1900;
    }

    static void SetTime(const std::string& path, std::time_t when) {
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
    }

    static void WriteWithMode(const std::string& path, const std::string& text, unsigned mode,
                              std::time_t when) {
        WriteFile(path, text);
        ::chmod(path.c_str(), mode);
        SetTime(path, when);
    }

    static void MakeDirWithMode(const std::string& path, unsigned mode, std::time_t when) {
        MakeDirs(path);
        ::chmod(path.c_str(), mode);
        SetTime(path, when);
    }

    void BuildTree() {
        const std::time_t older = Utc(2021, 7, 4, 1, 2, 3);
        WriteWithMode(Home("notes.txt"), "hello world\n", 0644, Utc(ThisYear(), 6, 10, 12, 0, 0));
        WriteWithMode(Home("a.JPG"), "jpg", 0600, Utc(2023, 3, 5, 14, 7, 9));
        WriteWithMode(Home("my file.txt"), "x", 0644, older);
        WriteWithMode(Home(".profile"), "p", 0644, older);
        Symlink("pub", Home("link-to-pub"));
        Symlink("nowhere", Home("dangling"));
        ASSERT_EQ(::mkfifo(Home("pipe").c_str(), 0644), 0);
        MakeDirWithMode(Home("pub"), 0755, Utc(2023, 3, 5, 14, 7, 9));
        WriteWithMode(Tree("music/track.mp3"), "track", 0644, older);
        MakeDirWithMode(Tree("music"), 0750, Utc(2022, 12, 31, 23, 59, 59));
        MakeDirWithMode(Tree("docs"), 0755, Utc(2020, 2, 29, 10, 20, 30));
        Settle(Home());
    }

    // Moves a directory's time a minute back: listings are cached only for directories that
    // did not change in the last second.
    static void Settle(const std::string& directory) {
        SetTime(directory, std::time(nullptr) - 60);
    }

    // The user with the home tree, the virtual directories "music" (twice, the second a
    // copy pointing elsewhere), "/pub" (hidden by the physical pub), "/music/deep" and the
    // group "team" that mounts "docs".
    void AddListingUser(const std::string& name, bool show_hidden,
                        const std::string& home_rights = "RL",
                        std::vector<CStdStr> groups = {"team"}) {
        AddGroup("team", {Folder(Tree("docs"), "docs/", false, "RL")});
        CUser user;
        user.UserName = name;
        user.ShowHiddenFile = show_hidden;
        user.Group = std::move(groups);
        user.Folder = {
            Folder(Home(), "", true, home_rights), Folder(Tree("music"), "/music", false, "RL"),
            Folder(Tree("docs"), "music/", false, "RL"), Folder(Tree("docs"), "/pub", false, "RL"),
            Folder(Tree("docs"), "/music/deep", false, "RL")};
        Users().AddUser(user);
    }

    // Turns the listing cache on for this test.
    void EnableCache() {
        namespace fs = boost::filesystem;
        fs::last_write_time(install_dir_ / "Data", std::time(nullptr) - 60);
        cache_ = std::make_unique<CListCacheManager>();
        ASSERT_TRUE(CListCacheManager::IsCacheable());
        SetServerOption(GlobalOption::EnableListCache, 1);
        CListCacheManager::RemoveAllCache();
    }

    // The golden text with {u}, {g} and {d} filled in.
    std::string Fill(std::string text) const {
        struct stat info {};
        ::lstat(Home("pub").c_str(), &info);
        const std::map<std::string, std::string> values = {
            {"{u}", g_GetUserNameByUID(::geteuid())},
            {"{g}", g_GetGroupNameByGID(::getegid())},
            {"{d}", std::to_string(info.st_nlink)}};
        for (const auto& value : values) {
            for (size_t at = text.find(value.first); at != std::string::npos;
                 at = text.find(value.first, at)) {
                text.replace(at, value.first.size(), value.second);
            }
        }
        return text;
    }

    // The lines of the entries of a directory in the order the file system gives them, as the
    // listings do; names without a line are left out.
    std::string InDirectoryOrder(const std::string& directory,
                                 const std::map<std::string, std::string>& lines) const {
        std::string text;
        for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
            const auto found = lines.find(it->path().filename().string());
            if (found != lines.end()) {
                text += found->second;
            }
        }
        return Fill(text);
    }

    static std::string Spaces(size_t count) { return std::string(count, ' '); }

    std::unique_ptr<ZoneGuard> zone_;
    std::unique_ptr<CListCacheManager> cache_;
};
