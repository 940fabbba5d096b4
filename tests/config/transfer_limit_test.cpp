/*
 * Checks the table that ties field names to members of CTransferLimit, and the copying and
 * comparing of those records. The order of the table is part of its contract: three general rows
 * come first, then six rows for each of five periods. One test walks the table by position and
 * then sets members through its member pointers; the other copies values too large for 32 bits.
 */
#include "config/transfer_limit.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TransferLimit, FieldTableFollowsStorageOrder) {
    const char* const periods[] = {"Never", "Hourly", "Daily", "Weekly", "Monthly"};
    std::set<std::string> members;
    ASSERT_STREQ(g_TransferLimitFields[0].Name, "Transfer_Limit_Enable");
    ASSERT_STREQ(g_TransferLimitFields[1].Name, "Transfer_Limit_Reset");
    ASSERT_STREQ(g_TransferLimitFields[2].Name, "Transfer_Limit_Reset_Time");
    for (int period = 0; period < 5; ++period) {
        SCOPED_TRACE(periods[period]);
        // Daily is period 2 and starts at row 15; Monthly starts at row 27 and ends at row 32.
        const t_TransferLimitField* group = &g_TransferLimitFields[3 + 6 * period];
        const std::string suffix = std::string("_") + periods[period];
        // The std::string suffix makes this a comparison of characters, not of pointers.
        EXPECT_EQ(group[0].Name, "Enable_Upload_Limit" + suffix);
        EXPECT_EQ(group[0].FieldKind, t_TransferLimitField::Flag);
        EXPECT_EQ(group[1].Name, "Current_Upload_Size" + suffix);
        EXPECT_EQ(group[1].FieldKind, t_TransferLimitField::Counter);
        EXPECT_EQ(group[2].Name, "Max_Upload_Size" + suffix);
        EXPECT_EQ(group[2].FieldKind, t_TransferLimitField::Number);
        EXPECT_EQ(group[3].Name, "Enable_Download_Limit" + suffix);
        EXPECT_EQ(group[4].Name, "Current_Download_Size" + suffix);
        EXPECT_EQ(group[4].FieldKind, t_TransferLimitField::Counter);
        EXPECT_EQ(group[5].Name, "Max_Download_Size" + suffix);
    }
    // Each row reaches a member of its own.
    CTransferLimit limit;
    int index = 0;
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        SCOPED_TRACE(field.Name);
        // Exactly one of the two member pointers is set, and the next line ties that choice to
        // FieldKind.
        ASSERT_TRUE((field.FlagMember != nullptr) != (field.NumberMember != nullptr));
        ASSERT_EQ(field.FlagMember != nullptr, field.FieldKind == t_TransferLimitField::Flag);
        CTransferLimit changed;
        if (field.FlagMember) {
            changed.*field.FlagMember = true;
        } else {
            // The value differs from the default, so the inequality below also proves that the
            // comparison looks at this member.
            changed.*field.NumberMember = 1000 + index;
        }
        EXPECT_NE(changed, limit);
        ++index;
    }
}

TEST(TransferLimit, CopiesCarryLargeCounters) {
    CTransferLimit limit;
    EXPECT_EQ(limit, CTransferLimit());
    limit.Transfer_Limit_Enable = true;
    // This is 12884901905; a 32-bit member would keep only 17.
    limit.Current_Download_Size_Monthly = 4294967296LL * 3 + 17;
    limit.Max_Upload_Size_Never = 9223372036854775807LL;
    limit.Transfer_Limit_Reset_Time = -1;

    const CTransferLimit copy(limit);
    EXPECT_EQ(copy, limit);
    EXPECT_EQ(copy.Current_Download_Size_Monthly, 4294967296LL * 3 + 17);

    CTransferLimit assigned;
    assigned = limit;
    // Self-assignment must leave the values intact.
    assigned = static_cast<const CTransferLimit&>(assigned);
    EXPECT_EQ(assigned, limit);
    EXPECT_EQ(assigned.Max_Upload_Size_Never, 9223372036854775807LL);
}

}  // namespace
