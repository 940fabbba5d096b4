#include "core/waiting_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

CShareOwner Client(const std::string& address) { return g_ShareOwnerOfAddress(address); }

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
        EXPECT_TRUE(line.Join(id, Client("192.0.2." + std::to_string(id))).joined);
    }
    EXPECT_TRUE(line.Leave(5));
    EXPECT_FALSE(line.Leave(5));
    EXPECT_EQ(ServeSome(line, 1), std::vector<uint64_t>{3});
    EXPECT_TRUE(line.Join(11, Client("192.0.2.11")).joined);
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
        const CWaitingLine::Joined joined = line.Join(id++, Client(address));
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
        EXPECT_EQ(line.MayJoin(Client(row.address)), row.joined);
        const CWaitingLine::Joined joined = line.Join(id++, Client(row.address));
        EXPECT_EQ(joined.joined, row.joined);
        EXPECT_EQ(joined.pushed_out, row.pushed_out);
    }
    EXPECT_EQ(line.Size(), 4u);
    EXPECT_EQ(ServeSome(line, 4), (std::vector<uint64_t>{1, 2, 5, 6}));
}

// A waiter that asks again learns who came before it, of all or of its group.
TEST(WaitingLine, TellsWhoCameBefore) {
    CWaitingLine line(8);
    const CShareOwner joining[] = {{"d1", "a"}, {"d2", "x"}, {"d1", "b"}, {"d2", "y"}};
    uint64_t id = 1;
    for (const CShareOwner& owner : joining) {
        EXPECT_TRUE(line.Join(id, owner).joined);
        id += 2;
    }
    EXPECT_EQ(line.First(), 1u);
    EXPECT_EQ(line.First("d2"), 3u);
    EXPECT_EQ(line.First("d3"), 0u);
    EXPECT_EQ(line.Ahead("d1", 0), 2u);
    EXPECT_EQ(line.Ahead("d1", 5), 1u);
    EXPECT_EQ(line.Ahead("d2", 3), 0u);
    EXPECT_EQ(line.Ahead("d2", 7), 1u);
    EXPECT_TRUE(line.Leave(1));
    EXPECT_EQ(line.First(), 3u);
    EXPECT_EQ(line.First("d1"), 5u);
    EXPECT_EQ(line.Ahead("d1", 5), 0u);
}

// A line whose waiters never give way turns a newcomer away once its group has its part.
TEST(WaitingLine, ALineWithoutGivingWayRefusesInsteadOfPushingOut) {
    CFairShare::Limits limits;
    limits.capacity = 2;
    limits.member_room = {0, 1};
    limits.group_part = {1, 2};
    limits.member_cap = 1;
    CWaitingLine line(limits);
    EXPECT_TRUE(line.Join(1, {"d1", "a"}).joined);
    EXPECT_FALSE(line.MayJoin({"d1", "a"}));
    EXPECT_TRUE(line.Join(2, {"d2", "x"}).joined);
    EXPECT_FALSE(line.MayJoin({"d3", "z"}));
    const CWaitingLine::Joined joined = line.Join(3, {"d3", "z"});
    EXPECT_FALSE(joined.joined);
    EXPECT_EQ(joined.pushed_out, 0u);
    EXPECT_EQ(line.Size(), 2u);
}

// IPv6 clients come by the key of their /64, and share by their /48.
TEST(WaitingLine, IPv6ClientsShareByTheirBlock) {
    CWaitingLine line(2);
    EXPECT_TRUE(line.Join(1, Client("2001:db8:1:1::/64")).joined);
    EXPECT_TRUE(line.Join(2, Client("2001:db8:1:2::/64")).joined);
    const CWaitingLine::Joined joined = line.Join(3, Client("2001:db8:2:1::/64"));
    EXPECT_TRUE(joined.joined);
    EXPECT_EQ(joined.pushed_out, 2u);
}

}  // namespace
