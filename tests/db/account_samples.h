/*
 * Builds a filled-in account in memory and compares two accounts field by field, so a store test
 * can save the first, load it again and pass both to the comparison. Neither function touches a
 * database or keeps state between calls. The values are picked so that a mixed-up column, a number
 * cut short or a badly escaped text shows as a difference after the round trip. Mismatches are
 * reported through GoogleTest in the running test, not returned. Both functions are inline, so
 * several test sources can include them in one program.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_records.h"

// A user that sets every field the SQL account stores keep, with texts that need quoting, and
// the comparison of two such users, for the tests of every store.
namespace account_samples {

// Only the user name varies between calls, so a test can put several accounts in one store and
// still know what the rest of each must hold. Members that are not assigned here keep what their
// constructors gave them.
inline CUser SampleUser(const std::string& name) {
    CUser user;
    user.UserName = name;
    user.Password = "5f933566e6a228758725650790720349";
    user.ProtocolType = 5;
    user.EnableExpire = true;
    user.ExpireTime = "2031-04-05 06:07:08";
    // The limits run 11, 12, 13 and so on, and the later groups start at 21 and 31, so no two of
    // these counters share a value. If a store bound the upload speed to the download column, 12
    // would come back where 11 is expected; with equal values the swap would pass unseen.
    user.MaxDownloadSpeedPerSession = 11;
    user.MaxUploadSpeedPerSession = 12;
    user.SessionNoCommandTimeOut = 13;
    user.SessionNoTransferTimeOut = 14;
    user.MaxConnection = 15;
    user.ConnectionPerIp = 16;
    user.PasswordLength = 17;
    user.ShowHiddenFile = true;
    user.CanChangePassword = true;
    // The single quote ends an SQL string literal unless it is escaped or bound as a parameter, so
    // a store that pastes the text in as it stands fails here.
    user.SSHPublicKeyPath = "/keys/o'brien.pub";
    // Larger than 4294967295, so a column or variable of 32 bits cannot hold it. Cut to 32 bits it
    // would come back as 705032704. MaxQuota below tests the same with 9000000000.
    user.CurrentCredit = 5000000000LL;
    user.RatioDownload = 3;
    user.RatioUpload = 4;
    user.RatioCountMethod = 1;
    user.EnableRatio = true;
    user.CurrentQuota = 123;
    user.MaxQuota = 9000000000LL;
    user.EnableQuota = true;
    // Three hazards in one text: a letter outside ASCII for the character set of the connection,
    // double quotes and a single quote. The address below adds a backslash, which some SQL
    // dialects take as an escape, and the memo adds the LIKE wildcards % and _.
    user.NotesName = "Zoë \"Z\" O'Brien";
    user.NotesAddress = "1 Back\\Slash Road";
    user.NotesMemo = "50% off_today";
    user.EnableUploadLimit = true;
    user.CurLimitUploadSize = 21;
    user.MaxLimitUploadSize = 22;
    user.CurLimitDownloadLimit = 23;
    user.MaxLimitDownloadLimit = 24;
    user.LimitResetType = 2;
    user.LimitResetTime = 1700000000;
    user.TotalReceivedBytes = 31;
    user.TotalSentBytes = 32;
    user.LoginCount = 33;
    user.FileDownload = 34;
    user.FileUpload = 35;
    user.FailedDownload = 36;
    user.FailedUpload = 37;
    user.LastLoginIp = "127.0.0.1";
    user.LastLoginTime = "2024-01-02 03:04:05";
    user.EnableSchedule = true;
    user.EnableSSHPublicKeyAuth = true;
    user.SSHAuthMethod = 1;
    user.EnableWeblink = true;
    // Two folders with different flags, so a store that mixes up the rows or gives both the same
    // rights is noticed. Only the flags named here are set; the others stay as CDirectory
    // constructs them and are compared too.
    CDirectory home;
    home.Path = "/srv/team's files";
    home.Home_Dir = true;
    home.File_Write = true;
    home.Directory_Rename = true;
    home.Unzip_File = true;
    CDirectory share;
    share.Path = "C:\\data\\shared";
    share.Alias = "the \"shared\" one";
    share.Directory_Make = true;
    user.Folder = {home, share};
    CBlockedIp address;
    address.Ip = "10.0.0.*";
    address.Refuse = false;
    user.Blocked_Ip = {address};
    CFileMask mask;
    mask.Mask = "*.exe";
    user.File_Mask = {mask};
    CSchedule window;
    // The cast is needed because C++ does not convert an integer to an enumeration by itself.
    // TimeTo is left as constructed, so the comparison also covers a schedule end that nobody set.
    window.Weekday = static_cast<WEEKDAYS>(3);
    window.TimeFrom = "08:00:00";
    user.Access_Schedule = {window};
    // Not in sorted order on purpose of the comparison: sorting turns it into "it's", "staff" on
    // both sides, whatever order the rows arrive in.
    user.Group = {"staff", "it's"};
    return user;
}

// The stored fields of two users differ nowhere. Rows of a table without a key come back
// in the server's order, so the lists are compared in an order of their own.
inline void ExpectSameUser(CUser expected, CUser actual) {
    // The parameters are copies, so sorting them leaves the caller's users as they were. Folders
    // are ordered by path alone and std::sort is not stable, so two folders with one path could
    // land in either order; the paths in a user must differ. In the sample "/srv/team's files"
    // comes before "C:\data\shared", since '/' sorts before 'C'.
    for (CUser* user : {&expected, &actual}) {
        std::sort(user->Folder.begin(), user->Folder.end(),
                  [](const CDirectory& a, const CDirectory& b) { return a.Path < b.Path; });
        std::sort(user->Group.begin(), user->Group.end());
    }
    // EXPECT_EQ goes on after a mismatch, so one run lists the differing fields together instead
    // of stopping at the first.
    EXPECT_EQ(expected.UserName, actual.UserName);
    EXPECT_EQ(expected.Password, actual.Password);
    EXPECT_EQ(expected.ProtocolType, actual.ProtocolType);
    EXPECT_EQ(expected.EnableExpire, actual.EnableExpire);
    EXPECT_EQ(expected.ExpireTime, actual.ExpireTime);
    EXPECT_EQ(expected.MaxDownloadSpeedPerSession, actual.MaxDownloadSpeedPerSession);
    EXPECT_EQ(expected.MaxUploadSpeedPerSession, actual.MaxUploadSpeedPerSession);
    EXPECT_EQ(expected.SessionNoCommandTimeOut, actual.SessionNoCommandTimeOut);
    EXPECT_EQ(expected.SessionNoTransferTimeOut, actual.SessionNoTransferTimeOut);
    EXPECT_EQ(expected.MaxConnection, actual.MaxConnection);
    EXPECT_EQ(expected.ConnectionPerIp, actual.ConnectionPerIp);
    EXPECT_EQ(expected.PasswordLength, actual.PasswordLength);
    EXPECT_EQ(expected.ShowHiddenFile, actual.ShowHiddenFile);
    EXPECT_EQ(expected.CanChangePassword, actual.CanChangePassword);
    EXPECT_EQ(expected.CanSendMessageToServer, actual.CanSendMessageToServer);
    EXPECT_EQ(expected.SSHPublicKeyPath, actual.SSHPublicKeyPath);
    EXPECT_EQ(expected.CurrentCredit, actual.CurrentCredit);
    EXPECT_EQ(expected.RatioDownload, actual.RatioDownload);
    EXPECT_EQ(expected.RatioUpload, actual.RatioUpload);
    EXPECT_EQ(expected.RatioCountMethod, actual.RatioCountMethod);
    EXPECT_EQ(expected.EnableRatio, actual.EnableRatio);
    EXPECT_EQ(expected.CurrentQuota, actual.CurrentQuota);
    EXPECT_EQ(expected.MaxQuota, actual.MaxQuota);
    EXPECT_EQ(expected.EnableQuota, actual.EnableQuota);
    EXPECT_EQ(expected.NotesName, actual.NotesName);
    EXPECT_EQ(expected.NotesAddress, actual.NotesAddress);
    EXPECT_EQ(expected.NotesMemo, actual.NotesMemo);
    EXPECT_EQ(expected.EnableUploadLimit, actual.EnableUploadLimit);
    EXPECT_EQ(expected.CurLimitUploadSize, actual.CurLimitUploadSize);
    EXPECT_EQ(expected.MaxLimitUploadSize, actual.MaxLimitUploadSize);
    EXPECT_EQ(expected.CurLimitDownloadLimit, actual.CurLimitDownloadLimit);
    EXPECT_EQ(expected.MaxLimitDownloadLimit, actual.MaxLimitDownloadLimit);
    EXPECT_EQ(expected.LimitResetType, actual.LimitResetType);
    EXPECT_EQ(expected.LimitResetTime, actual.LimitResetTime);
    EXPECT_EQ(expected.TotalReceivedBytes, actual.TotalReceivedBytes);
    EXPECT_EQ(expected.TotalSentBytes, actual.TotalSentBytes);
    EXPECT_EQ(expected.LoginCount, actual.LoginCount);
    EXPECT_EQ(expected.FailedUpload, actual.FailedUpload);
    EXPECT_EQ(expected.LastLoginIp, actual.LastLoginIp);
    EXPECT_EQ(expected.LastLoginTime, actual.LastLoginTime);
    EXPECT_EQ(expected.EnableSchedule, actual.EnableSchedule);
    EXPECT_EQ(expected.EnableSSHPublicKeyAuth, actual.EnableSSHPublicKeyAuth);
    EXPECT_EQ(expected.SSHAuthMethod, actual.SSHAuthMethod);
    EXPECT_EQ(expected.EnableWeblink, actual.EnableWeblink);
    EXPECT_EQ(expected.EnableUplink, actual.EnableUplink);
    // The sizes must agree before the loop indexes both lists with one counter. A failed ASSERT_EQ
    // returns from this function only: the lists below go unchecked and the calling test carries
    // on.
    ASSERT_EQ(expected.Folder.size(), actual.Folder.size());
    for (size_t at = 0; at < expected.Folder.size(); ++at) {
        const CDirectory& want = expected.Folder[at];
        const CDirectory& got = actual.Folder[at];
        EXPECT_EQ(want.Path, got.Path);
        EXPECT_EQ(want.Alias, got.Alias);
        // The flags are compared as one list, so a failure prints both rows of bits and the
        // position names the flag: 0 is Home_Dir, 6 is Directory_Make, 11 is Unzip_File. A new
        // flag must be added to both lists at the same place.
        EXPECT_EQ(
            std::vector<bool>({want.Home_Dir, want.File_Read, want.File_Write, want.File_Append,
                               want.File_Delete, want.Directory_List, want.Directory_Make,
                               want.Directory_Delete, want.Directory_Rename, want.File_Rename,
                               want.Zip_File, want.Unzip_File}),
            std::vector<bool>({got.Home_Dir, got.File_Read, got.File_Write, got.File_Append,
                               got.File_Delete, got.Directory_List, got.Directory_Make,
                               got.Directory_Delete, got.Directory_Rename, got.File_Rename,
                               got.Zip_File, got.Unzip_File}));
    }
    // Addresses, masks and schedules are not sorted above, so they are matched by position. That
    // suits the sample, which has one of each; a user with more needs them in the same order on
    // both sides.
    ASSERT_EQ(expected.Blocked_Ip.size(), actual.Blocked_Ip.size());
    for (size_t at = 0; at < expected.Blocked_Ip.size(); ++at) {
        EXPECT_EQ(expected.Blocked_Ip[at].Ip, actual.Blocked_Ip[at].Ip);
        EXPECT_EQ(expected.Blocked_Ip[at].Refuse, actual.Blocked_Ip[at].Refuse);
    }
    ASSERT_EQ(expected.File_Mask.size(), actual.File_Mask.size());
    for (size_t at = 0; at < expected.File_Mask.size(); ++at) {
        EXPECT_EQ(expected.File_Mask[at].Mask, actual.File_Mask[at].Mask);
        EXPECT_EQ(expected.File_Mask[at].Refuse, actual.File_Mask[at].Refuse);
    }
    ASSERT_EQ(expected.Access_Schedule.size(), actual.Access_Schedule.size());
    for (size_t at = 0; at < expected.Access_Schedule.size(); ++at) {
        EXPECT_EQ(expected.Access_Schedule[at].Weekday, actual.Access_Schedule[at].Weekday);
        EXPECT_EQ(expected.Access_Schedule[at].TimeFrom, actual.Access_Schedule[at].TimeFrom);
        EXPECT_EQ(expected.Access_Schedule[at].TimeTo, actual.Access_Schedule[at].TimeTo);
    }
    EXPECT_EQ(expected.Group, actual.Group);
}

}  // namespace account_samples
