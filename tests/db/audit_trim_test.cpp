#include "db/audit_trim.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TrimExpected {
    int64_t sign_ins;
    int64_t others;
};

}  // namespace

// Who gives up rows when the table is trimmed: the domain with the most rows before the others,
// within it sign-in rows before the rest, and the accounts with the most of a kind first.
TEST(AuditTrim, SignInsGoFirstAndTheBiggestDomainsAndAccountsGiveUpTheirRows) {
    struct Row {
        const char* name;
        std::vector<AuditAccountRows> accounts;
        int64_t excess;
        std::vector<TrimExpected> expected;
    };
    const Row rows[] = {
        {"an account's sign-in flood takes its sign-ins, not its download",
         {{"d", "demo", 600, 1}, {"d", "alice", 5, 4}},
         550,
         {{550, 0}, {0, 0}}},
        {"the flood levelled down to the others' sign-ins",
         {{"d", "demo", 20, 1}, {"d", "alice", 5, 4}, {"d", "bob", 5, 4}},
         21,
         {{17, 0}, {2, 0}, {2, 0}}},
        {"other rows only once no sign-in row is left in the domain",
         {{"d", "demo", 3, 10}, {"d", "alice", 2, 2}},
         9,
         {{3, 4}, {2, 0}}},
        {"many accounts of one domain leave another domain's big account alone",
         {{"other", "carol", 100, 0}, {"d", "u1", 60, 0}, {"d", "u2", 60, 0}, {"d", "u3", 60, 0}},
         60,
         {{0, 0}, {20, 0}, {20, 0}, {20, 0}}},
        {"domains levelled to the same number of rows",
         {{"a", "x", 50, 0}, {"b", "y", 30, 0}, {"c", "z", 10, 0}},
         50,
         {{35, 0}, {15, 0}, {0, 0}}},
        {"an excess beyond every row takes all", {{"a", "x", 2, 3}}, 10, {{2, 3}}},
        {"no excess takes nothing", {{"a", "x", 2, 3}}, 0, {{0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<AuditRemoval> plan = g_PlanAuditTrim(row.accounts, row.excess);
        ASSERT_EQ(plan.size(), row.expected.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].sign_ins, row.expected[i].sign_ins) << row.accounts[i].user;
            EXPECT_EQ(plan[i].others, row.expected[i].others) << row.accounts[i].user;
        }
    }
}

// Exactly the excess goes, however the counts tie.
TEST(AuditTrim, LevellingRemovesExactlyTheExcess) {
    const std::vector<int64_t> counts = {7, 7, 7, 3, 0, 12};
    for (int64_t excess = 0; excess <= 40; ++excess) {
        SCOPED_TRACE(excess);
        const std::vector<int64_t> removals = g_LevelDown(counts, excess);
        int64_t removed = 0;
        int64_t highest_left = 0;
        int64_t lowest_cut = INT64_MAX;
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_GE(removals[i], 0);
            EXPECT_LE(removals[i], counts[i]);
            removed += removals[i];
            highest_left = std::max(highest_left, counts[i] - removals[i]);
            if (removals[i] > 0) {
                lowest_cut = std::min(lowest_cut, counts[i] - removals[i]);
            }
        }
        EXPECT_EQ(removed, std::min<int64_t>(excess, 36));
        // Only counts at the top were cut: none left above a cut one by more than one row.
        if (lowest_cut != INT64_MAX) {
            EXPECT_LE(highest_left, lowest_cut + 1);
        }
    }
}
