#include "core/checksum_line.h"

#include <algorithm>
#include <chrono>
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

// With every place taken, a job waiting for one takes the place that the domain, then the
// account, holding the most has held longest (among equal holders, one of the owner that began
// to hold first, also for an owner holding none); that job keeps its read and waits in line for
// a place again. An owner at an equal part waits.
TEST(ChecksumLine, WhosePlaceGoesToAJobWaitingForOne) {
    struct Row {
        const char* name;
        // Jobs under way, in the order they took their places.
        std::vector<std::pair<CShareOwner, size_t>> under_way;
        CShareOwner asker;
        CShareLevel refused;
        // Whose job yields its place.
        CShareOwner giver;
    };
    const CShareLevel none = CShareLevel::None;
    const Row rows[] = {
        {"another account of the domain",
         {{LineOwner("d", "a"), 3}, {LineOwner("d", "b"), 3}, {LineOwner("d", "c"), 2}},
         LineOwner("d", "new"),
         none,
         LineOwner("d", "a")},
        {"another domain: the heaviest domain's heaviest account, though it began later",
         {{LineOwner("d", "a"), 1}, {LineOwner("e", "c"), 4}, {LineOwner("d", "b"), 3}},
         LineOwner("f", "new"),
         none,
         LineOwner("d", "b")},
        {"an account already holding its equal part",
         {{LineOwner("d", "a"), 2},
          {LineOwner("d", "b"), 2},
          {LineOwner("d", "c"), 2},
          {LineOwner("d", "d"), 2}},
         LineOwner("d", "a"),
         CShareLevel::Server,
         {}},
        {"equal holders, and an account of a domain holding its part",
         {{LineOwner("d", "a"), 1},
          {LineOwner("d", "b"), 1},
          {LineOwner("d", "c"), 1},
          {LineOwner("d", "d"), 1},
          {LineOwner("e", "e"), 1},
          {LineOwner("e", "f"), 1},
          {LineOwner("f", "g"), 1},
          {LineOwner("f", "h"), 1}},
         LineOwner("f", "new"),
         none,
         LineOwner("f", "g")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CChecksumLine::Limits limits;
        limits.capacity = 8;
        limits.place_turn = std::chrono::milliseconds(0);
        CChecksumLine line(limits);
        std::vector<CChecksumLine::JobPtr> moved;
        std::vector<std::pair<CShareOwner, CChecksumLine::JobPtr>> jobs;
        for (const auto& holder : row.under_way) {
            for (size_t i = 0; i < holder.second; ++i) {
                const CChecksumLine::JobPtr job = JobOf(holder.first);
                ASSERT_EQ(line.Enter(job, moved), CShareLevel::None);
                ASSERT_EQ(line.TakePlace(job, moved), CShareLevel::None);
                // Between two turns, back in line.
                jobs.emplace_back(holder.first, job);
            }
        }
        ASSERT_TRUE(moved.empty());
        const CChecksumLine::JobPtr asking = JobOf(row.asker);
        ASSERT_EQ(line.Enter(asking, moved), CShareLevel::None);
        EXPECT_EQ(line.TakePlace(asking, moved), row.refused);
        EXPECT_EQ(line.Places().Held(), limits.capacity);
        if (row.refused != none) {
            EXPECT_TRUE(moved.empty());
            continue;
        }
        ASSERT_EQ(moved.size(), 1u);
        const auto first_of_giver = std::find_if(
            jobs.begin(), jobs.end(), [&](const auto& job) { return job.first == row.giver; });
        EXPECT_EQ(moved[0], first_of_giver->second) << "not the one that held its place longest";
        EXPECT_FALSE(moved[0]->placed);
        // Not reading: nothing to finish first, and it keeps its place in line.
        EXPECT_FALSE(moved[0]->giving_way);
        EXPECT_TRUE(InLine(line, moved[0]));
        EXPECT_EQ(line.Jobs().Held(), limits.capacity + 1);
        EXPECT_EQ(line.Places().Held(moved[0]->owner) + 1,
                  static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(), [&](const auto& job) {
                      return job.first == row.giver;
                  })));
    }
}

// A place held for less than a turn stays, and a read under way whose place goes yields at its
// next piece: it gives its reader back and waits in line, while the taker reads.
TEST(ChecksumLine, APlaceGoesOnlyAfterATurnAndAReadYieldsAtItsNextPiece) {
    CChecksumLine::Limits limits;
    limits.capacity = 1;
    limits.readers = 2;
    limits.place_turn = std::chrono::hours(1);
    std::vector<CChecksumLine::JobPtr> moved;
    {
        CChecksumLine line(limits);
        const CChecksumLine::JobPtr first = JobOf(LineOwner("d", "a"));
        const CChecksumLine::JobPtr second = JobOf(LineOwner("d", "b"));
        ASSERT_EQ(line.Enter(first, moved), CShareLevel::None);
        ASSERT_EQ(line.Next(), first);
        ASSERT_TRUE(line.Read(first, moved));
        ASSERT_EQ(line.Enter(second, moved), CShareLevel::None);
        EXPECT_FALSE(line.Waits()) << "the place was held for less than a turn";
        EXPECT_EQ(line.TakePlace(second, moved), CShareLevel::Server);
    }
    limits.place_turn = std::chrono::milliseconds(0);
    CChecksumLine line(limits);
    const CChecksumLine::JobPtr first = JobOf(LineOwner("d", "a"));
    const CChecksumLine::JobPtr second = JobOf(LineOwner("d", "b"));
    ASSERT_EQ(line.Enter(first, moved), CShareLevel::None);
    ASSERT_TRUE(line.Read(line.Next(), moved));
    ASSERT_EQ(line.Enter(second, moved), CShareLevel::None);
    ASSERT_TRUE(line.Waits());
    ASSERT_EQ(line.Next(), second);
    ASSERT_TRUE(line.Read(second, moved));
    ASSERT_EQ(moved, std::vector<CChecksumLine::JobPtr>{first});
    EXPECT_TRUE(first->giving_way);
    EXPECT_TRUE(first->reading) << "until its next piece";
    line.Yield(first);
    EXPECT_FALSE(first->reading);
    EXPECT_FALSE(first->giving_way);
    EXPECT_TRUE(InLine(line, first));
    EXPECT_TRUE(first->started);
    EXPECT_EQ(line.Places().Held(LineOwner("d", "b")), 1u);
    EXPECT_EQ(line.Jobs().Held(), 2u);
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
