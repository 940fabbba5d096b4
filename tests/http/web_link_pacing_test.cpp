/*
 * Checks how CWebLinkPacing spreads out the password checks of a web link after wrong guesses.
 * CountFailure starts the pacing for a link and an address, and each ReserveCheck then takes a
 * slot and returns the wait until it. The time is an argument of both calls, so the tests cover a
 * minute without sleeping.
 */
#include "http/web_link_pacing.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const CWebLinkPacing::Clock::time_point kStart{seconds(100000)};
const std::string kGuesser = "203.0.113.9";

TEST(WebLinkPacing, ChecksAfterAWrongPasswordComeASecondApartAndWaitAtMostTheLongest) {
    CWebLinkPacing pacing;
    EXPECT_EQ(pacing.ReserveCheck("link", kGuesser, kStart), milliseconds(0)) << "no failure yet";
    pacing.CountFailure("link", kGuesser, kStart);

    // Twelve guesses arriving together take the slots one after the other.
    std::vector<milliseconds> waits;
    for (int i = 0; i < 12; ++i) {
        waits.push_back(pacing.ReserveCheck("link", kGuesser, kStart));
    }
    // Slot i lies i + 1 seconds after the failure: the first guess waits 1 second, the tenth 10.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(waits[i], seconds(i + 1));
    }
    EXPECT_EQ(waits[10], CWebLinkPacing::kLongestWait);
    EXPECT_EQ(waits[11], CWebLinkPacing::kLongestWait);

    // The same address has no failure on this link, so it does not wait.
    EXPECT_EQ(pacing.ReserveCheck("other link", kGuesser, kStart), milliseconds(0));
}

// A crowd of guesses delays only the checks of the address (an IPv6 client's /64) they come
// from: whoever knows the password, elsewhere, is not kept waiting.
TEST(WebLinkPacing, GuessesFromOneAddressDelayNoOtherAddress) {
    struct Row {
        const char* name;
        std::string guesser;
        std::string other;
        bool delayed;
    };
    const Row rows[] = {
        {"another IPv4 address", "203.0.113.9", "203.0.113.10", false},
        {"another IPv6 network", "2001:db8:1:2::9", "2001:db8:1:3::9", false},
        {"the same IPv6 network", "2001:db8:1:2::9", "2001:db8:1:2::77", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWebLinkPacing pacing;
        pacing.CountFailure("link", row.guesser, kStart);
        // Sixty reservations build a long queue, so an address sharing it would plainly have to
        // wait.
        for (int i = 0; i < 60; ++i) {
            pacing.ReserveCheck("link", row.guesser, kStart);
        }
        EXPECT_EQ(pacing.ReserveCheck("link", row.other, kStart) > milliseconds(0), row.delayed);
    }
}

TEST(WebLinkPacing, ALinkIsForgottenAMinuteAfterItsLastFailure) {
    CWebLinkPacing pacing;
    pacing.CountFailure("link", kGuesser, kStart);
    EXPECT_EQ(pacing.ReserveCheck("link", kGuesser, kStart + seconds(30)), milliseconds(0))
        << "its slot passed long ago";
    // The call before took the slot at 30 seconds, so a second one at the same instant gets the
    // next, a second later.
    EXPECT_EQ(pacing.ReserveCheck("link", kGuesser, kStart + seconds(30)), seconds(1));
    // The memory runs from the failure: the two reservations at 30 seconds did not prolong it.
    EXPECT_EQ(pacing.ReserveCheck("link", kGuesser, kStart + CWebLinkPacing::kMemory),
              milliseconds(0));
    EXPECT_EQ(pacing.LinkCount(), 0u);
}

TEST(WebLinkPacing, TheLinksRememberedAreBounded) {
    CWebLinkPacing pacing;
    // The bound is inclusive, so one link too many is counted. Failures a millisecond apart make
    // link0 the oldest.
    for (size_t i = 0; i <= CWebLinkPacing::kMaxLinks; ++i) {
        pacing.CountFailure("link" + std::to_string(i), kGuesser, kStart + milliseconds(i));
    }
    EXPECT_EQ(pacing.LinkCount(), CWebLinkPacing::kMaxLinks);
    EXPECT_EQ(pacing.ReserveCheck("link0", kGuesser, kStart + seconds(5)), milliseconds(0))
        << "the oldest went first";
    // Asked at the very instant of its own failure, a link still remembered must give a wait.
    EXPECT_GT(pacing.ReserveCheck("link1", kGuesser, kStart + milliseconds(1)), milliseconds(0));
}

}  // namespace
