/*
 * Runs the four listing kinds through the cache and checks that sharing one copy never shows a
 * user or a filter the wrong entries. The main trick is to list once, grow notes.txt without
 * moving its directory's time, and list again: the old size can then only come from the cache.
 * Further tests change the time setting, the path encoding and the directory's own time. Each
 * comparison needs a cache emptied beforehand, or an earlier copy would answer the first request.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/listing_fixture.h"

namespace {

// The listings with the listing cache on: a cached directory serves every user and every
// filter, each getting its own cut of it.
class ListingCache : public ListingTest {
protected:
    void SetUp() override {
        ListingTest::SetUp();
        EnableCache();
        AddListingUser("alice", true);
        AddListingUser("bob", false);
    }

    struct Kind {
        const char* name;
        // Gives the kinds one common signature, so the same checks can loop over them.
        std::function<int(const char* user, const std::string& argument, CStdStr& out)> list;
        // How notes.txt at its first size shows: proof that a listing came from the cache.
        const char* first_size;
    };

    static std::vector<Kind> Kinds() {
        return {
            {"LIST",
             [](const char* user, const std::string& argument, CStdStr& out) {
                 return Files().GetDirectoryList(user, "/", argument, out, false);
             },
             "12  Jun 10"},
            {"NLST",
             [](const char* user, const std::string& argument, CStdStr& out) {
                 return Files().GetShortDirectoryList(user, "/", argument, out, false);
             },
             nullptr},
            {"MLSD",
             [](const char* user, const std::string& argument, CStdStr& out) {
                 return Files().GetDirectoryFullList(user, "/", argument, out, false);
             },
             "size=12; notes.txt"},
            {"XML",
             [](const char* user, const std::string& argument, CStdStr& out) {
                 // The web listing is given an explicit path, so an empty argument becomes the
                 // root.
                 return Files().GetDirectoryListXML(user, "/", argument.empty() ? "/" : argument,
                                                    out, false);
             },
             "<size>12</size>"},
        };
    }

    // Grows notes.txt without changing its directory's time, so a cached listing shows the old
    // size.
    void GrowNotes() const {
        // Overwriting in place adds no directory entry. The size goes from 12 to 22 bytes, and the
        // file time is put back so that only the size differs.
        WriteFile(Home("notes.txt"), "hello world, and more\n");
        SetTime(Home("notes.txt"), Utc(ThisYear(), 6, 10, 12, 0, 0));
    }

    void ResetNotes() const {
        // The rewrite below leaves the directory time alone, so a copy from the previous round
        // would still look valid unless removed here.
        CListCacheManager::RemoveAllCache();
        WriteFile(Home("notes.txt"), "hello world\n");
        SetTime(Home("notes.txt"), Utc(ThisYear(), 6, 10, 12, 0, 0));
    }
};

TEST_F(ListingCache, UsersWithDifferentHiddenRightsGetTheirOwnCut) {
    for (const auto& kind : Kinds()) {
        // Both orders matter. If Alice fills the cache, her hidden entries must be cut for Bob; if
        // Bob fills it, the copy must still hold the entries he was not shown.
        for (const bool alice_first : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (alice_first ? ", alice first" : ", bob first"));
            ResetNotes();
            const char* first = alice_first ? "alice" : "bob";
            const char* second = alice_first ? "bob" : "alice";
            CStdStr first_out;
            CStdStr second_out;
            ASSERT_EQ(kind.list(first, "", first_out), 1);
            GrowNotes();
            ASSERT_EQ(kind.list(second, "", second_out), 1);
            const CStdStr& alice_out = alice_first ? first_out : second_out;
            const CStdStr& bob_out = alice_first ? second_out : first_out;
            EXPECT_NE(alice_out.find(".profile"), std::string::npos);
            EXPECT_EQ(bob_out.find(".profile"), std::string::npos);
            EXPECT_NE(bob_out.find("notes.txt"), std::string::npos);
            // NLST carries names only, so it has no size that could prove a cache hit.
            if (kind.first_size) {
                EXPECT_NE(second_out.find(kind.first_size), std::string::npos) << second_out;
            }
        }
    }
}

TEST_F(ListingCache, FilteredAndWholeListingsDoNotStandInForEachOther) {
    struct Order {
        const char* name;
        std::string first;
        std::string second;
        bool second_has_image;
    };
    // The image a.JPG does not match "*.txt", so its presence tells a whole listing from a
    // filtered one.
    const Order orders[] = {
        {"a pattern, then the whole directory", "*.txt", "", true},
        {"the whole directory, then a pattern", "", "*.txt", false},
        {"a file, then the whole directory", "notes.txt", "", true},
        {"the whole directory, then a file", "", "notes.txt", false},
    };
    for (const auto& kind : Kinds()) {
        if (std::string(kind.name) == "XML") {
            continue;  // the web listing has no name filter
        }
        for (const auto& order : orders) {
            SCOPED_TRACE(std::string(kind.name) + ", " + order.name);
            ResetNotes();
            CStdStr out;
            ASSERT_EQ(kind.list("alice", order.first, out), 1);
            GrowNotes();
            ASSERT_EQ(kind.list("alice", order.second, out), 1);
            EXPECT_EQ(out.find("a.JPG") != std::string::npos, order.second_has_image) << out;
            EXPECT_NE(out.find("notes.txt"), std::string::npos);
            // The old size must show even when the first request was filtered, so a filtered
            // request also has to leave a copy that can serve the whole directory.
            if (kind.first_size) {
                EXPECT_NE(out.find(kind.first_size), std::string::npos) << out;
            }
        }
    }
}

TEST_F(ListingCache, AChangedTimeSettingIsNotServedFromTheCache) {
    CStdStr out;
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "", out, false), 1);
    EXPECT_NE(out.find("Jun 10 12:00 notes.txt"), std::string::npos);
    // Cached LIST text contains formatted times, so the copy made in UTC must not be used after
    // the switch to local time.
    SetOption(DomainOption::LIST_TIME_GMT, 0);
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "", out, false), 1);
    EXPECT_NE(out.find("Jun 10 21:00 notes.txt"), std::string::npos) << out;
    // The copy made under the new setting replaced the old one.
    GrowNotes();
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "", out, false), 1);
    EXPECT_NE(out.find("12  Jun 10 21:00 notes.txt"), std::string::npos) << out;
    // No MLSD listing was requested before, so this one reads the disk and sees 22 bytes, while
    // the cached LIST above still shows 12. Its time ends in 0610210000, which is 10 June at
    // 21:00:00 local.
    ASSERT_EQ(Files().GetDirectoryFullList("alice", "/", "", out, false), 1);
    EXPECT_NE(out.find("0610210000;size=22; notes.txt"), std::string::npos) << out;
}

TEST_F(ListingCache, TheWebDocumentShowsEachRequestsCurrentPath) {
    CStdStr plain;
    CStdStr encoded;
    ASSERT_EQ(Files().GetDirectoryListXML("alice", "/", "/", plain, false), 1);
    ASSERT_EQ(Files().GetDirectoryListXML("alice", "/", "/", encoded, true), 1);
    EXPECT_NE(plain.find("<nowdir><![CDATA[/]]></nowdir>"), std::string::npos);
    EXPECT_NE(encoded.find("<nowdir><![CDATA[%2F]]></nowdir>"), std::string::npos);
    // Only the current path differs, "/" against "%2F"; from the directory data onwards both
    // documents must be identical.
    EXPECT_EQ(plain.substr(plain.find("<dirdata>")), encoded.substr(encoded.find("<dirdata>")));
}

// A directory that changed within the last second is not cached: a later change in that same
// second would not move its time and the copy would go stale.
TEST_F(ListingCache, ARecentlyChangedDirectoryIsReadAgain) {
    CStdStr out;
    // Puts the directory's last change in the current second, the case in which a copy must not be
    // kept.
    SetTime(Home(), std::time(nullptr));
    ASSERT_EQ(Files().GetShortDirectoryList("alice", "/", "", out, false), 1);
    WriteFile(Home("late.txt"), "");
    // Within the same second this gives the directory the time it had at the first listing, so a
    // stored copy would look valid and hide late.txt. If the second has already turned, the time
    // differs and the directory is read again anyway.
    SetTime(Home(), std::time(nullptr));
    ASSERT_EQ(Files().GetShortDirectoryList("alice", "/", "", out, false), 1);
    EXPECT_NE(out.find("late.txt"), std::string::npos);
}

}  // namespace
