#include "sftp/ssh_thread_slots.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SshThreadSlots, LimitsAllThreadsAndThoseOfOneAddress) {
    CSshThreadSlots slots(3, 2);
    std::vector<CSshThreadSlots::Slot> held;
    held.push_back(slots.Acquire("10.0.0.1"));
    held.push_back(slots.Acquire("10.0.0.1"));
    EXPECT_FALSE(slots.Acquire("10.0.0.1"));
    held.push_back(slots.Acquire("10.0.0.2"));
    EXPECT_FALSE(slots.Acquire("10.0.0.3"));
    EXPECT_EQ(slots.Running(), 3);

    held.front().Release();
    EXPECT_EQ(slots.Running(), 2);
    CSshThreadSlots::Slot moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(slots.Running(), 2);
    EXPECT_TRUE(slots.Acquire("10.0.0.1"));  // released at once again
    held.clear();
    moved = CSshThreadSlots::Slot();
    EXPECT_EQ(slots.Running(), 0);
}

TEST(SshThreadSlots, AnIPv6ClientHoldsOneShareForItsWholeSlash64) {
    CSshThreadSlots slots(10, 2);
    std::vector<CSshThreadSlots::Slot> held;
    held.push_back(slots.Acquire("2001:db8::1"));
    held.push_back(slots.Acquire("2001:db8::2"));
    EXPECT_FALSE(slots.Acquire("2001:db8::ffff:3"));
    EXPECT_TRUE(slots.Acquire("2001:db8:0:1::1"));
    held.front().Release();
    EXPECT_TRUE(slots.Acquire("2001:db8::3"));
}

}  // namespace
