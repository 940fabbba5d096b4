/*
 * Pins the date texts used by listings, the rule for hidden names and the per-user file masks. The
 * date tests fix the process's time zone first, because both the expected times and the formatted
 * texts depend on it; they then stamp a file and compare the text under both values of the GMT
 * option. The last test needs neither zone nor tree: it asks about names as plain strings.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// Runs a test in a fixed time zone east of UTC and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv changes the variable.
        old_ = old ? old : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        // A variable that was unset is removed again instead of being set to empty text, which the
        // C library treats differently.
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

class ListingRules : public VfsTest {
protected:
    // Reads the fields in the zone in force, so a ZoneGuard must already be alive: under JST-9,
    // 14:07 becomes 05:07 UTC.
    static std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        // A negative value lets mktime work out whether daylight saving time applies.
        fields.tm_isdst = -1;
        return std::mktime(&fields);
    }

    static int ThisYear() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year + 1900;
    }
};

TEST_F(ListingRules, ListDatesShowTimeThisYearAndTheYearOtherwise) {
    ZoneGuard zone("JST-9");
    const std::string file = Home("f.txt");
    WriteFile(file, "f");
    const int year = ThisYear();
    struct Row {
        const char* name;
        int gmt;
        std::time_t modified;
        std::string date;
    };
    // Under JST-9, 00:30 on 1 January is 15:30 UTC on 31 December, so the GMT row expects the year
    // before; 12:00 on 10 June becomes 03:00.
    const Row rows[] = {
        {"this year, local", 0, Local(year, 3, 5, 14, 7, 0), " Mar 05 14:07 "},
        {"an earlier year", 0, Local(2023, 3, 5, 14, 7, 0), " Mar 05  2023 "},
        {"new year's night in UTC is last year", 1, Local(year, 1, 1, 0, 30, 0),
         " Dec 31  " + std::to_string(year - 1) + " "},
        {"this year in UTC", 1, Local(year, 6, 10, 12, 0, 0), " Jun 10 03:00 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::LIST_TIME_GMT, row.gmt);
        fs::last_write_time(file, row.modified);
        EXPECT_EQ(Files().GetFileDate(file), row.date);
    }
}

TEST_F(ListingRules, FullDatesOfMlsdAndTheWebListing) {
    ZoneGuard zone("JST-9");
    const std::string file = Home("f.txt");
    WriteFile(file, "f");
    fs::last_write_time(file, 1709647621);  // 2024-03-05 14:07:01 UTC
    SetOption(DomainOption::LIST_TIME_GMT, 1);
    EXPECT_EQ(Files().GetFileFullDate(file), "modify=20240305140701;");
    // The web form keeps local time even with the GMT option on: 14:07:01 UTC plus nine hours is
    // 23:07:01.
    EXPECT_EQ(Files().GetFileFullDateStandard(file), "2024-03-05 23:07:01");
    SetOption(DomainOption::LIST_TIME_GMT, 0);
    EXPECT_EQ(Files().GetFileFullDate(file), "modify=20240305230701;");

    // A vanished path or a time before 1970 shows the current time.
    const std::string now_year = std::to_string(ThisYear());
    fs::last_write_time(file, -86400);
    EXPECT_EQ(Files().GetFileFullDateStandard(file).substr(0, 4), now_year);
    EXPECT_EQ(Files().GetFileFullDate(Home("gone")).substr(0, 11), "modify=" + now_year);
    // The current time can't be predicted, so only the fixed width is compared: " Mar 05 14:07 "
    // and " Mar 05  2023 " both have 14 characters.
    EXPECT_EQ(Files().GetFileDate(Home("gone")).size(), 14u);
}

TEST_F(ListingRules, HiddenNamesAndFileMasks) {
    struct Row {
        const char* path;
        bool hidden;
    };
    // Only the last component counts, with a trailing slash ignored; a dot on a parent or after a
    // leading blank hides nothing.
    const Row rows[] = {{".profile", true}, {"/srv/a/.git", true}, {"/srv/a/.git/", true},
                        {"a.txt", false},   {"/srv/.a/b", false},  {" .x", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(CUserFileManager::IsHiddenFile(row.path), row.hidden);
    }

    CUser user;
    user.UserName = "masked";
    user.File_Mask = {CFileMask{"*.exe", true}};
    Users().AddUser(user);
    // True means the name is refused; the mask matches although the case differs.
    EXPECT_TRUE(Files().CheckuserFileMask("masked", "Report.EXE"));
    EXPECT_FALSE(Files().CheckuserFileMask("masked", "report.txt"));

    // A domain without an account manager refuses every name.
    CMultiBase<CUserFileManager>::createinstance("lonely");
    {
        // The inner block ends this pointer's life before uninstance is called.
        CMultiBase<CUserFileManager>::PTR lonely(
            CMultiBase<CUserFileManager>::getinstance("lonely"));
        EXPECT_TRUE(lonely->CheckuserFileMask("masked", "report.txt"));
        lonely->AddToDomainLog("not written anywhere", 1);
    }
    CMultiBase<CUserFileManager>::uninstance("lonely");

    Files().AddToDomainLog("vfs line for the log", 13);
    EXPECT_NE(DomainLogText().find("vfs line for the log"), std::string::npos);
}

}  // namespace
