#include "core/checksum_line.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

CShareOwner LineOwner(const std::string& domain, const std::string& user) {
    return g_ShareOwnerOfAccount(domain, user);
}

CChecksumLine::JobPtr JobOf(const CShareOwner& owner) {
    auto job = std::make_shared<CChecksumLine::Job>();
    job->owner = owner;
    return job;
}

bool InLine(const CChecksumLine& line, const CChecksumLine::JobPtr& job) {
    const auto& waiting = line.Waiting();
    return std::find(waiting.begin(), waiting.end(), job) != waiting.end();
}

}  // namespace

// With every place taken, a newcomer's job takes the place of the newest job of the domain,
// then the account, holding the most (among equals the one that began first), which leaves the
// line to stop at its next piece; an owner at an equal part, and equal holders, keep theirs.
TEST(ChecksumLine, WhoseJobGivesWayToANewcomersPlace) {
    struct Row {
        const char* name;
        // Jobs under way, in the order they began.
        std::vector<std::pair<CShareOwner, size_t>> under_way;
        CShareOwner asker;
        CShareLevel refused;
        // Whose job gives way, the how-manieth of that owner's, and the level it is told.
        CShareOwner giver;
        size_t giver_job;
        CShareLevel told;
    };
    const CShareLevel none = CShareLevel::None;
    const Row rows[] = {
        {"another account of the domain",
         {{LineOwner("d", "a"), 3}, {LineOwner("d", "b"), 3}, {LineOwner("d", "c"), 2}},
         LineOwner("d", "new"),
         none,
         LineOwner("d", "a"),
         2,
         CShareLevel::Group},
        {"another domain: the heaviest domain's heaviest account, though it began later",
         {{LineOwner("d", "a"), 1}, {LineOwner("e", "c"), 4}, {LineOwner("d", "b"), 3}},
         LineOwner("f", "new"),
         none,
         LineOwner("d", "b"),
         2,
         CShareLevel::Server},
        {"an account already holding its equal part",
         {{LineOwner("d", "a"), 2},
          {LineOwner("d", "b"), 2},
          {LineOwner("d", "c"), 2},
          {LineOwner("d", "d"), 2}},
         LineOwner("d", "a"),
         CShareLevel::Server,
         {},
         0,
         none},
        {"equal holders",
         {{LineOwner("d", "a"), 1},
          {LineOwner("d", "b"), 1},
          {LineOwner("d", "c"), 1},
          {LineOwner("d", "d"), 1},
          {LineOwner("e", "e"), 1},
          {LineOwner("e", "f"), 1},
          {LineOwner("f", "g"), 1},
          {LineOwner("f", "h"), 1}},
         LineOwner("f", "new"),
         CShareLevel::Server,
         {},
         0,
         none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CChecksumLine::Limits limits;
        limits.capacity = 8;
        CChecksumLine line(limits);
        std::vector<CChecksumLine::JobPtr> gave_way;
        std::vector<std::pair<CShareOwner, CChecksumLine::JobPtr>> jobs;
        for (const auto& holder : row.under_way) {
            for (size_t i = 0; i < holder.second; ++i) {
                const CChecksumLine::JobPtr job = JobOf(holder.first);
                ASSERT_EQ(line.Enter(job, gave_way), CShareLevel::None);
                ASSERT_EQ(line.TakePlace(job, gave_way), CShareLevel::None);
                // Between two turns, back in line.
                jobs.emplace_back(holder.first, job);
            }
        }
        ASSERT_TRUE(gave_way.empty());
        const CChecksumLine::JobPtr asking = JobOf(row.asker);
        ASSERT_EQ(line.Enter(asking, gave_way), CShareLevel::None);
        EXPECT_EQ(line.TakePlace(asking, gave_way), row.refused);
        if (row.refused != none) {
            EXPECT_TRUE(gave_way.empty());
            EXPECT_EQ(line.Places().Held(), limits.capacity);
            continue;
        }
        ASSERT_EQ(gave_way.size(), 1u);
        size_t nth = 0;
        for (const auto& job : jobs) {
            nth += job.first == row.giver ? 1 : 0;
            if (job.second == gave_way[0]) {
                break;
            }
        }
        EXPECT_EQ(gave_way[0]->owner, row.giver);
        EXPECT_EQ(nth, row.giver_job + 1);
        EXPECT_TRUE(gave_way[0]->giving_way);
        EXPECT_EQ(gave_way[0]->full, row.told);
        EXPECT_FALSE(InLine(line, gave_way[0]));
        EXPECT_EQ(line.Places().Held(), limits.capacity);
        // Until its thread leaves, it still counts among the jobs held.
        EXPECT_EQ(line.Jobs().Held(), limits.capacity + 1);
        line.Leave(gave_way[0]);
        EXPECT_EQ(line.Jobs().Held(), limits.capacity);
        EXPECT_EQ(line.Places().Held(), limits.capacity);
    }
}

// The next free reader goes to the domain, then the account, reading least; among equals to the
// job first in line.
TEST(ChecksumLine, TheReadersGoToTheDomainThenTheAccountReadingLeast) {
    CChecksumLine::Limits limits;
    limits.readers = 2;
    CChecksumLine line(limits);
    std::vector<CChecksumLine::JobPtr> gave_way;
    const CChecksumLine::JobPtr a1 = JobOf(LineOwner("d", "a"));
    const CChecksumLine::JobPtr a2 = JobOf(LineOwner("d", "a"));
    const CChecksumLine::JobPtr b = JobOf(LineOwner("d", "b"));
    const CChecksumLine::JobPtr c = JobOf(LineOwner("e", "c"));
    for (const auto& job : {a1, a2, b}) {
        ASSERT_EQ(line.Enter(job, gave_way), CShareLevel::None);
    }
    const auto reads = [&](const CChecksumLine::JobPtr& expected, const char* step) {
        SCOPED_TRACE(step);
        const CChecksumLine::JobPtr next = line.Next();
        ASSERT_EQ(next, expected);
        ASSERT_TRUE(line.Read(next, gave_way));
    };
    reads(a1, "all equal: the first in line");
    reads(b, "the account reading none, though later in line");
    EXPECT_EQ(line.Next(), nullptr) << "both readers taken";
    EXPECT_TRUE(line.Waits());
    ASSERT_EQ(line.Enter(c, gave_way), CShareLevel::None);
    line.HandBack(a1);
    reads(c, "the domain reading none, though later in line");
    line.HandBack(b);
    reads(a2, "equals again: the first in line");
    EXPECT_TRUE(gave_way.empty());
    EXPECT_EQ(line.Places().Held(), 4u);
}
