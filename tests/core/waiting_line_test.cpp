#include "core/waiting_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whom the line admits, in order, when admit lets in the first `room` it is asked about.
std::vector<uint64_t> ServeSome(CWaitingLine& line, size_t room) {
    std::vector<uint64_t> admitted;
    line.Serve([&](uint64_t id) {
        if (admitted.size() == room) {
            return false;
        }
        admitted.push_back(id);
        return true;
    });
    return admitted;
}

TEST(WaitingLine, WaitersAreAskedInOrderOfArrivalAndLeaveWhenAdmitted) {
    CWaitingLine line(8);
    for (uint64_t id : {3u, 5u, 9u}) {
        EXPECT_TRUE(line.Join(id, "192.0.2." + std::to_string(id)).joined);
    }
    EXPECT_TRUE(line.Leave(5));
    EXPECT_FALSE(line.Leave(5));
    EXPECT_EQ(ServeSome(line, 1), std::vector<uint64_t>{3});
    EXPECT_TRUE(line.Join(11, "192.0.2.11").joined);
    EXPECT_EQ(ServeSome(line, 8), (std::vector<uint64_t>{9, 11}));
    EXPECT_TRUE(line.Empty());
}

// One block alone may fill the line; a newcomer of another block then takes the place of the
// latest arrival of the block (then address) waiting with the most, until the two wait with
// equal parts.
TEST(WaitingLine, TheLineIsSharedByAddressBlock) {
    CWaitingLine line(4);
    uint64_t id = 1;
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"}) {
        const CWaitingLine::Joined joined = line.Join(id++, address);
        EXPECT_TRUE(joined.joined);
        EXPECT_EQ(joined.pushed_out, 0u);
    }
    struct Row {
        const char* name;
        const char* address;
        bool joined;
        uint64_t pushed_out;
    };
    const Row rows[] = {
        {"a newcomer of another block: the latest of the crowded block's heaviest address goes",
         "198.51.100.1", true, 3},
        {"its block's second: the crowded block's latest goes", "198.51.100.2", true, 4},
        {"at an equal part, nobody trades places", "198.51.100.3", false, 0},
        {"nor for the crowded block's own", "10.0.0.9", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CWaitingLine::Joined joined = line.Join(id++, row.address);
        EXPECT_EQ(joined.joined, row.joined);
        EXPECT_EQ(joined.pushed_out, row.pushed_out);
    }
    EXPECT_EQ(line.Size(), 4u);
    EXPECT_EQ(ServeSome(line, 4), (std::vector<uint64_t>{1, 2, 5, 6}));
}

// IPv6 clients come by the key of their /64, and share by their /48.
TEST(WaitingLine, IPv6ClientsShareByTheirBlock) {
    CWaitingLine line(2);
    EXPECT_TRUE(line.Join(1, "2001:db8:1:1::/64").joined);
    EXPECT_TRUE(line.Join(2, "2001:db8:1:2::/64").joined);
    const CWaitingLine::Joined joined = line.Join(3, "2001:db8:2:1::/64");
    EXPECT_TRUE(joined.joined);
    EXPECT_EQ(joined.pushed_out, 2u);
}

}  // namespace
