/*
 * Checks two kinds of session identifier: the numbers a CSessionIdPool lends out and takes back,
 * and the web session strings that become file names. Each pool case builds its own pool, so no
 * held numbers carry over. The web cases check validity and file path together, because a refused
 * string must also yield an empty path.
 */
#include "domain/session_registry.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(SessionIdPoolTest, HandsOutIdsFromOneInOrder) {
    CSessionIdPool pool;
    EXPECT_EQ(pool.Acquire(), 1);
    EXPECT_EQ(pool.Acquire(), 2);
    EXPECT_EQ(pool.Acquire(), 3);
}

TEST(SessionIdPoolTest, WrapsAfterTheHighestIdToOne) {
    // The first argument is the last number handed out, not the next one.
    CSessionIdPool pool(kMaxSessionId - 1);
    EXPECT_EQ(pool.Acquire(), kMaxSessionId);
    EXPECT_EQ(pool.Acquire(), 1);
    EXPECT_EQ(pool.Acquire(), 2);
}

TEST(SessionIdPoolTest, SkipsIdsStillHeldAfterTheWrap) {
    CSessionIdPool pool(0, 4);
    ASSERT_EQ(pool.Acquire(), 1);
    ASSERT_EQ(pool.Acquire(), 2);
    ASSERT_EQ(pool.Acquire(), 3);
    ASSERT_EQ(pool.Acquire(), 4);
    pool.Release(3);
    EXPECT_EQ(pool.Acquire(), 3);  // 1 and 2 are still held
    EXPECT_TRUE(pool.IsHeld(1));
    // All four ids are held again, so the result is -1 rather than a number lent twice.
    EXPECT_EQ(pool.Acquire(), -1);
    pool.Release(2);
    EXPECT_FALSE(pool.IsHeld(2));
    EXPECT_EQ(pool.Acquire(), 2);
}

TEST(WebSessionIdTest, IssuedIdsAreValidAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const CStdStr id = g_CreateWebSessionId();
        EXPECT_TRUE(g_IsValidWebSessionId(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(WebSessionIdTest, OnlyTheIssuedFormIsAccepted) {
    const std::string valid(64, 'a');
    struct Row {
        const char* name;
        std::string id;
        bool accepted;
    };
    // The rows with a path, slash or NUL are also 64 characters long (19 + 45, 32 + 1 + 31), so
    // their characters, not their length, must get them refused.
    const std::vector<Row> rows = {
        {"issued form", std::string(32, '0') + std::string(32, 'f'), true},
        {"empty", "", false},
        {"one short", std::string(63, 'a'), false},
        {"one long", std::string(65, 'a'), false},
        {"upper case", std::string(63, 'a') + "A", false},
        {"not hex", std::string(63, 'a') + "g", false},
        {"climbs out", "../../Data/settings" + std::string(45, 'a'), false},
        {"slash", std::string(32, 'a') + "/" + std::string(31, 'a'), false},
        {"NUL inside", std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsValidWebSessionId(row.id), row.accepted);
        EXPECT_EQ(g_WebSessionFilePath(row.id).empty(), !row.accepted);
    }
    EXPECT_EQ(g_WebSessionFilePath(valid).Right(8 + 64 + 4), "session/" + valid + ".lua");
}
