/*
 * Exercises the handle table alone, without a session or files. Opening a name takes the lowest
 * free entry and returns its index, a space and the name; that text is the key for parsing, state
 * changes and closing. A state of 0 marks a free entry, 1 a newly opened one and 2 one whose
 * listing has been sent, and the table counts an entry as open until it is closed.
 */
#include "sftp/sftp_handle.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SftpHandle, HandleTextsNameExactlyOneEntry) {
    sftp_handle table("d", "u", 1);
    for (int i = 0; i < 8; ++i) {
        table.OpenSftpHandle("/f" + std::to_string(i));
    }
    struct Row {
        const char* name;
        const char* handle;
        int index;
    };
    // A text is accepted only if it equals the one the table would produce for that entry, hence
    // the refusal of "007 /f7" and "+7 /f7". A free entry has an empty name, so "9 " is its exact
    // text.
    const Row rows[] = {
        {"plain", "7 /f7", 7},
        {"leading zero", "007 /f7", -1},
        {"name differs", "7 /f6", -1},
        {"no space", "7", -1},
        {"negative", "-1 /f1", -1},
        {"past the table", "500 ", -1},
        {"free entry and a single space", "9 ", 9},
        {"not a number", "x /f1", -1},
        {"sign", "+7 /f7", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(table.ParseSftpHandle(row.handle), row.index);
    }
}

TEST(SftpHandle, FullTableAndLongNamesGetNoHandle) {
    sftp_handle table("d", "u", 1);
    EXPECT_EQ(table.OpenSftpHandle(CStdStr(2001, 'n')), "");
    EXPECT_FALSE(table.OpenSftpHandle(CStdStr(2000, 'n')).empty());
    // Starts at 1 because the name of 2000 characters, the longest allowed, already holds entry 0.
    for (int i = 1; i < sftp_handle::kEntries; ++i) {
        ASSERT_EQ(table.OpenSftpHandle("/a b"), std::to_string(i) + " /a b");
    }
    EXPECT_EQ(table.OpenSftpHandle("/more"), "");
    EXPECT_EQ(table.GetSftpHandle("/a b"), "1 /a b");
    table.SetSftpHandleState("1 /a b", 2);
    // Lookup by name returns the first entry still in state 1, so it moves on once entry 1 is in
    // state 2.
    EXPECT_EQ(table.GetSftpHandle("/a b"), "2 /a b");

    table.CloseAllSftpHandle();
    EXPECT_EQ(table.OpenSftpHandle("/again"), "0 /again");
    EXPECT_EQ(table.GetSftpHandleState("0 /again"), 1);
    EXPECT_EQ(table.GetSftpHandleState("3 /a b"), 0);
}

// Every open handle, a directory's as a file's, counts as work of the session until it is
// closed; closing one twice, or a free entry, counts nothing.
TEST(SftpHandle, EveryOpenHandleCountsUntilItIsClosed) {
    sftp_handle table("d", "u", 1);
    EXPECT_EQ(table.OpenHandles(), 0);
    const CStdStr file = table.OpenSftpHandle("/f");
    const CStdStr directory = table.OpenSftpHandle("/dir", true);
    EXPECT_EQ(table.OpenHandles(), 2);
    // A listing sent in full leaves its handle open.
    table.SetSftpHandleState(directory, 2);
    EXPECT_EQ(table.OpenHandles(), 2);
    EXPECT_TRUE(table.CloseSftpHandle(file));
    EXPECT_TRUE(table.CloseSftpHandle(file));
    EXPECT_TRUE(table.CloseSftpHandle("5 "));
    // Only the directory remains: the second close of the file and the close of free entry 5
    // succeed without lowering the count.
    EXPECT_EQ(table.OpenHandles(), 1);
    table.OpenSftpHandle("/g");
    table.CloseAllSftpHandle();
    EXPECT_EQ(table.OpenHandles(), 0);
}

}  // namespace
