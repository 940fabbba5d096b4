#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/ssh_startups.h"
#include "sftp/ssh_startups_budget.h"

namespace {

using Stage = CSshStartups::Stage;

CSshArrival At(const std::string& domain, bool identified = true) {
    CSshArrival arrival;
    arrival.domain = domain;
    arrival.identified = identified;
    return arrival;
}

// A connection that made a step just now: at work until the deadline of its next.
void MakeStep(Budget& budget, Stage stage = Stage::Identified) {
    budget.held.back().Reached(stage);
}

// A full pool at work: a newcomer that has sent its identification waits in its domain's line,
// one that has not gets no place there however many come, and the first to identify itself gets
// the place that frees.
TEST(SshStartupsFairness, OnlyANewcomerThatIdentifiedItselfWaitsInLine) {
    Budget budget({0, 30, 2, 10}, CSshStartups::kDefaultStaleAge);
    for (const char* address : {"10.1.0.1", "10.2.0.1"}) {
        ASSERT_TRUE(budget.Admit(address, "talker"));
        MakeStep(budget);
    }
    std::vector<CSshStartups::Turn> silent(20);
    for (size_t n = 0; n < silent.size(); ++n) {
        EXPECT_FALSE(budget.Admit("10.3." + std::to_string(n) + ".1", "silent", {}, At("", false),
                                  &silent[n]));
        EXPECT_EQ(budget.refused, StartupRefusal::Unidentified);
        EXPECT_FALSE(silent[n]);
    }
    EXPECT_EQ(budget.startups.Waiting(), 0);
    CSshStartups::Turn talker;
    EXPECT_FALSE(budget.Admit("10.4.0.1", "late talker", {}, At(""), &talker));
    EXPECT_EQ(budget.refused, StartupRefusal::Waiting);
    EXPECT_EQ(budget.startups.Waiting(), 1);
    budget.held.front().Release();
    EXPECT_TRUE(budget.Admit("10.4.0.1", "late talker", {}, At(""), &talker));
    EXPECT_FALSE(talker);
}

// Strangers on one domain's port hold every place, each from a block of its own: a newcomer of
// another domain gets a place at once, in place of that domain's connection moving least (a
// stuck one first), while a newcomer of the strangers' own domain waits in its line.
TEST(SshStartupsFairness, OneDomainsStrangersLeaveAnotherDomainItsPart) {
    struct Row {
        const char* name;
        // The stranger that is stuck (past its deadline), or -1.
        int stuck;
        std::string dropped;
    };
    const Row rows[] = {
        {"all at work: of equal blocks, the first to hold", -1, "0"},
        {"one stuck: that one", 2, "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        constexpr int kFull = 4;
        Budget budget({0, 30, kFull, 10}, CSshStartups::kDefaultStaleAge);
        for (int n = 0; n < kFull; ++n) {
            ASSERT_TRUE(budget.Admit("10." + std::to_string(n) + ".0.1", std::to_string(n), {},
                                     At("other")));
            if (n != row.stuck) {
                MakeStep(budget);
            }
            budget.Advance(milliseconds(100));
        }
        if (row.stuck >= 0) {
            budget.Advance(CSshStartups::kDefaultStaleAge);
        }
        EXPECT_TRUE(budget.Admit("10.20.0.1", "user", {}, At("example")));
        EXPECT_EQ(*budget.dropped, std::vector<std::string>{row.dropped});
        EXPECT_EQ(*budget.reasons, std::vector<GiveWay>{GiveWay::BusiestDomain});
        EXPECT_EQ(budget.startups.Pending(), kFull);
        CSshStartups::Turn own;
        EXPECT_FALSE(budget.Admit("10.9.0.1", "stranger", {}, At("other"), &own));
        EXPECT_EQ(budget.refused, StartupRefusal::Waiting);
    }
}

// The places of a domain whose every connection is at work are shared by address block, then by
// address: a newcomer under an equal part takes the place of the connection moving least of a
// block (or address) holding more than an equal part and more than the newcomer would; owners of
// one place each, or within an equal part, keep theirs.
TEST(SshStartupsFairness, AnOwnerAboveItsEqualPartGivesWayAtWork) {
    struct Row {
        const char* name;
        std::vector<std::string> holders;
        const char* newcomer;
        // The holder that gives way (its place in holders), or -1 for none.
        int dropped;
        GiveWay reason;
    };
    const Row rows[] = {
        {"a block holding three of four",
         {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.2.0.1"},
         "10.3.0.1",
         0,
         GiveWay::BlockOverEqualPart},
        {"an address holding three of its block's four",
         {"10.1.0.1", "10.1.0.1", "10.1.0.1", "10.1.0.2"},
         "10.1.0.3",
         0,
         GiveWay::AddressOverEqualPart},
        {"blocks of one place each",
         {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"},
         "10.5.0.1",
         -1,
         GiveWay::BusiestDomain},
        {"two blocks of two, the newcomer's one of them",
         {"10.1.0.1", "10.1.0.2", "10.2.0.1", "10.2.0.2"},
         "10.1.0.3",
         -1,
         GiveWay::BusiestDomain},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int full = static_cast<int>(row.holders.size());
        Budget budget({0, 30, full, 10}, CSshStartups::kDefaultStaleAge);
        for (size_t n = 0; n < row.holders.size(); ++n) {
            ASSERT_TRUE(budget.Admit(row.holders[n], std::to_string(n)));
            MakeStep(budget);
            budget.Advance(milliseconds(100));
        }
        CSshStartups::Turn turn;
        const bool admitted = budget.Admit(row.newcomer, "newcomer", {}, At(""), &turn);
        EXPECT_EQ(admitted, row.dropped >= 0);
        if (row.dropped >= 0) {
            EXPECT_EQ(*budget.dropped, std::vector<std::string>{std::to_string(row.dropped)});
            EXPECT_EQ(*budget.reasons, std::vector<GiveWay>{row.reason});
        } else {
            EXPECT_EQ(budget.refused, StartupRefusal::Waiting);
            EXPECT_TRUE(budget.dropped->empty());
        }
    }
}

// Each domain waits in a line of its own: strangers of one domain that fill theirs leave another
// domain's newcomer a place in its line.
TEST(SshStartupsFairness, EachDomainHasALineOfItsOwn) {
    constexpr int kFull = 2;
    Budget budget({0, 30, kFull, 10}, CSshStartups::kDefaultStaleAge);
    for (const char* domain : {"other", "example"}) {
        ASSERT_TRUE(budget.Admit(std::string("10.") + (domain[0] == 'o' ? "1" : "2") + ".0.1",
                                 domain, {}, At(domain)));
        MakeStep(budget);
    }
    std::vector<CSshStartups::Turn> strangers(3 * kFull);
    for (size_t n = 0; n < strangers.size(); ++n) {
        EXPECT_FALSE(budget.Admit("10.3." + std::to_string(n) + ".1", "stranger", {}, At("other"),
                                  &strangers[n]));
    }
    EXPECT_EQ(budget.startups.Waiting(), 2 * kFull);
    CSshStartups::Turn user;
    EXPECT_FALSE(budget.Admit("10.4.0.1", "user", {}, At("example"), &user));
    EXPECT_EQ(budget.refused, StartupRefusal::Waiting);
    EXPECT_EQ(budget.startups.Waiting(), 2 * kFull + 1);
}

// The places follow the files the process may open, an eighth of them, from the limits of 1,024
// files up to a thousand places; the pool is busy from half of them on.
TEST(SshStartupsFairness, ThePlacesFollowTheOpenFileLimit) {
    struct Row {
        const char* name;
        size_t open_files;
        int full;
    };
    const Row rows[] = {
        {"a process of 1,024 files", 1024, 128},
        {"of 4,096", 4096, 512},
        {"of 8,192 and more", 8192, CSshStartups::kMostPlaces},
        {"a default Debian service", 524288, CSshStartups::kMostPlaces},
        {"fewer than 1,024", 256, 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CSshStartups::Limits limits = CSshStartups::LimitsFor(row.open_files);
        EXPECT_EQ(limits.full, row.full);
        EXPECT_EQ(limits.start, row.full / 2);
        EXPECT_EQ(limits.rate, CSshStartups::kDefaultLimits.rate);
        EXPECT_EQ(limits.per_address, CSshStartups::kDefaultLimits.per_address);
    }
}

}  // namespace
