/*
 * Checks the plan that says how many audit rows each account loses when the table holds too many.
 * The plan is worked out from counts alone, so the tests pass in lists of accounts and need no
 * database. One table of cases fixes who pays and in which order, a sweep over many excess values
 * checks the arithmetic of levelling, and a last table settles ties by age. Results are matched by
 * index: entry i of the plan belongs to account i of the input.
 */
#include "db/audit_trim.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What one account is expected to lose, as numbers of rows to remove and not rows left over.
struct TrimExpected {
    int64_t sign_ins;
    int64_t others;
};

}  // namespace

// Who gives up rows when the table is trimmed: sign-in rows of every domain before any other
// rows, and of a kind the domains, then the accounts, with the most of it first.
TEST(AuditTrim, SignInsGoFirstAndTheBiggestDomainsAndAccountsGiveUpTheirRows) {
    struct Row {
        const char* name;
        std::vector<AuditAccountRows> accounts;
        int64_t excess;
        std::vector<TrimExpected> expected;
    };
    // In the accounts the two numbers after the names are sign-in rows and other rows. Levelling
    // cuts the highest counts down to a common level: 20, 5 and 5 with an excess of 21 leave 9
    // rows, 3 each, so 17, 2 and 2 go. Domains are levelled by their totals first: with 180 rows
    // in "d" against 100 in "other", an excess of 60 brings "d" to 120, still the larger, so
    // "other" loses none and the three accounts give 20 each.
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
        {"a sign-in flood of one domain never takes another domain's downloads",
         {{"flood", "demo", 300001, 0}, {"other", "alice", 0, 700000}},
         100001,
         {{100001, 0}, {0, 0}}},
        {"sign-ins of every domain go, levelled, before any domain's file actions",
         {{"a", "x", 50, 10}, {"b", "y", 30, 10}, {"c", "z", 10, 100}},
         50,
         {{35, 0}, {15, 0}, {0, 0}}},
        {"then file actions levelled across domains",
         {{"a", "x", 0, 50}, {"b", "y", 5, 10}, {"b", "w", 0, 10}},
         30,
         {{0, 25}, {5, 0}, {0, 0}}},
        {"an excess beyond every row takes all", {{"a", "x", 2, 3}}, 10, {{2, 3}}},
        {"no excess takes nothing", {{"a", "x", 2, 3}}, 0, {{0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<AuditRemoval> plan = g_PlanAuditTrim(row.accounts, row.excess);
        // Must hold before the loop, which uses one index for the plan, the expectations and the
        // accounts.
        ASSERT_EQ(plan.size(), row.expected.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].sign_ins, row.expected[i].sign_ins) << row.accounts[i].user;
            EXPECT_EQ(plan[i].others, row.expected[i].others) << row.accounts[i].user;
        }
    }
}

// Exactly the excess goes, however the counts tie, and only rows at the top are cut: of
// accounts of one domain, and of domains.
TEST(AuditTrim, LevellingRemovesExactlyTheExcess) {
    // The counts add up to 36, with a three-way tie, an empty account and one clear maximum. An
    // excess of 7 first takes 12 down to 7, which uses 5, and the last 2 come from the four
    // accounts now at 7, leaving two at 7 and two at 6.
    const std::vector<int64_t> counts = {7, 7, 7, 3, 0, 12};
    // The same counts run through both stages of levelling: first as six accounts of one domain,
    // then as six domains with one account each.
    for (const bool domains : {false, true}) {
        std::vector<AuditAccountRows> accounts;
        for (size_t i = 0; i < counts.size(); ++i) {
            const std::string name = "a" + std::to_string(i);
            accounts.push_back({domains ? name : "d", name, counts[i], 0});
        }
        // Goes 4 past the total of 36, to cover a plan that is asked for more rows than exist.
        for (int64_t excess = 0; excess <= 40; ++excess) {
            SCOPED_TRACE(std::string(domains ? "domains, " : "accounts, ") +
                         std::to_string(excess));
            const std::vector<AuditRemoval> plan = g_PlanAuditTrim(accounts, excess);
            int64_t removed = 0;
            int64_t highest_left = 0;
            // Stays at INT64_MAX when no account is cut, as with an excess of 0. The check below
            // is skipped then, since adding 1 to it would overflow.
            int64_t lowest_cut = INT64_MAX;
            for (size_t i = 0; i < counts.size(); ++i) {
                EXPECT_GE(plan[i].sign_ins, 0);
                EXPECT_LE(plan[i].sign_ins, counts[i]);
                removed += plan[i].sign_ins;
                highest_left = std::max(highest_left, counts[i] - plan[i].sign_ins);
                if (plan[i].sign_ins > 0) {
                    lowest_cut = std::min(lowest_cut, counts[i] - plan[i].sign_ins);
                }
            }
            // The template argument is spelled out because the literal 36 is an int and std::min
            // needs both arguments of one type.
            EXPECT_EQ(removed, std::min<int64_t>(excess, 36));
            // None left above a cut one by more than one row.
            if (lowest_cut != INT64_MAX) {
                EXPECT_LE(highest_left, lowest_cut + 1);
            }
        }
    }
}

// Among domains or accounts left with the same rows, the one whose rows began first gives the
// row more, whatever the names.
TEST(AuditTrim, TiesGoToTheOldestRows) {
    struct Row {
        const char* name;
        std::vector<AuditAccountRows> accounts;
        std::vector<TrimExpected> expected;
    };
    // The last two numbers tell when the account's sign-in rows and its other rows began, the
    // smaller being the older. Removing 3 from 10 and 10 leaves 17, so 9 and 8: the older side
    // gives 2. The older one comes second both in the list and by name, so a plan that breaks ties
    // by position or alphabet fails.
    const Row rows[] = {
        {"domains", {{"aa", "x", 10, 0, 200, 0}, {"zz", "y", 10, 0, 100, 0}}, {{1, 0}, {2, 0}}},
        {"accounts", {{"d", "aa", 10, 0, 200, 0}, {"d", "zz", 10, 0, 100, 0}}, {{1, 0}, {2, 0}}},
        {"file actions",
         {{"d", "aa", 0, 10, 0, 200}, {"d", "zz", 0, 10, 0, 100}},
         {{0, 1}, {0, 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<AuditRemoval> plan = g_PlanAuditTrim(row.accounts, 3);
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].sign_ins, row.expected[i].sign_ins) << row.accounts[i].user;
            EXPECT_EQ(plan[i].others, row.expected[i].others) << row.accounts[i].user;
        }
    }
}
