#include "http/web_link_pacing.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const CWebLinkPacing::Clock::time_point kStart{seconds(100000)};

TEST(WebLinkPacing, ChecksAfterAWrongPasswordComeASecondApartAndWaitAtMostTheLongest) {
    CWebLinkPacing pacing;
    EXPECT_EQ(pacing.ReserveCheck("link", kStart), milliseconds(0)) << "no failure yet";
    pacing.CountFailure("link", kStart);

    // Twelve guesses arriving together take the slots one after the other.
    std::vector<milliseconds> waits;
    for (int i = 0; i < 12; ++i) {
        waits.push_back(pacing.ReserveCheck("link", kStart));
    }
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(waits[i], seconds(i + 1));
    }
    EXPECT_EQ(waits[10], CWebLinkPacing::kLongestWait);
    EXPECT_EQ(waits[11], CWebLinkPacing::kLongestWait);

    EXPECT_EQ(pacing.ReserveCheck("other link", kStart), milliseconds(0));
}

TEST(WebLinkPacing, ALinkIsForgottenAMinuteAfterItsLastFailure) {
    CWebLinkPacing pacing;
    pacing.CountFailure("link", kStart);
    EXPECT_EQ(pacing.ReserveCheck("link", kStart + seconds(30)), milliseconds(0))
        << "its slot passed long ago";
    EXPECT_EQ(pacing.ReserveCheck("link", kStart + seconds(30)), seconds(1));
    EXPECT_EQ(pacing.ReserveCheck("link", kStart + CWebLinkPacing::kMemory), milliseconds(0));
    EXPECT_EQ(pacing.LinkCount(), 0u);
}

TEST(WebLinkPacing, TheLinksRememberedAreBounded) {
    CWebLinkPacing pacing;
    for (size_t i = 0; i <= CWebLinkPacing::kMaxLinks; ++i) {
        pacing.CountFailure("link" + std::to_string(i), kStart + milliseconds(i));
    }
    EXPECT_EQ(pacing.LinkCount(), CWebLinkPacing::kMaxLinks);
    EXPECT_EQ(pacing.ReserveCheck("link0", kStart + seconds(5)), milliseconds(0))
        << "the oldest went first";
    EXPECT_GT(pacing.ReserveCheck("link1", kStart + milliseconds(1)), milliseconds(0));
}

}  // namespace
