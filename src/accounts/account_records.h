#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "config/account_rules.h"
#include "config/ip_rule.h"
#include "core/std_string.h"

// Alias of a folder entry that mounts nothing: its rights replace those of another folder of the
// same account for everything below its Path.
inline const char SUBDIR_PERMISSION_ALIAS[] = "<<SUBDIR PERMISSION>>";

// One folder of a user or a group: the home folder (Home_Dir), a virtual folder shown under
// Alias, or a sub-directory permission entry. Also the result of mapping a virtual path.
struct CDirectory {
    CStdStr Path;
    CStdStr Alias;
    bool Home_Dir = false;
    bool File_Read = true;
    bool File_Write = false;
    bool File_Append = false;
    bool File_Delete = false;
    bool Directory_List = true;
    bool Directory_Make = false;
    bool Directory_Delete = false;
    bool Directory_Rename = false;
    bool File_Rename = false;
    bool Zip_File = false;
    bool Unzip_File = false;
};

// Live sessions of an account by client address key (g_ClientAddressKey). Only the account
// manager's cached user carries them: a copy of a user starts without counts, and assigning to a
// user (from a copy or from a temporary) keeps its own counts. Moving a record into a new one takes
// its counts along.
class CSessionsPerIp : public std::map<CStdStr, int> {
public:
    CSessionsPerIp() = default;
    CSessionsPerIp(const CSessionsPerIp&) : std::map<CStdStr, int>() {}
    CSessionsPerIp(CSessionsPerIp&&) = default;
    CSessionsPerIp& operator=(const CSessionsPerIp&) { return *this; }
    CSessionsPerIp& operator=(CSessionsPerIp&&) noexcept { return *this; }
    ~CSessionsPerIp() = default;
};

// Transfers under way by session id, each with its last reported speed in KB/s.
using CTransferSpeeds = std::map<int32_t, int>;

// The counters of a user that its limits read, as the account store last took or gave them.
// Known is false until the store did.
struct CStoredLimitCounters {
    bool Known = false;
    int64_t Quota = 0;
    int64_t UploadVolume = 0;
    int64_t DownloadVolume = 0;
    int64_t Credit = 0;
};

// The fields of a user that the server changes by itself as it books (what a write of the
// counters stores), as one value to compare and keep.
struct CBookedCounters {
    int64_t CurrentCredit = 0;
    int64_t CurrentQuota = 0;
    int64_t CurLimitUploadSize = 0;
    int64_t CurLimitDownloadLimit = 0;
    int64_t LimitResetTime = 0;
    int64_t TotalReceivedBytes = 0;
    int64_t TotalSentBytes = 0;
    int64_t LoginCount = 0;
    int64_t FileDownload = 0;
    int64_t FileUpload = 0;
    int64_t FailedDownload = 0;
    int64_t FailedUpload = 0;
    CStdStr LastLoginIp;
    CStdStr LastLoginTime;

    bool operator==(const CBookedCounters& other) const;
    bool operator!=(const CBookedCounters& other) const { return !(*this == other); }
    // Equal in what the user is charged and credited (bytes, files, quota, volumes, credit),
    // whatever its logins.
    bool SameBookings(const CBookedCounters& other) const;
};

// A user of one domain. Speeds are KB/s, time-outs minutes, sizes bytes; a limit of 0 is unset
// and the group's or the domain's value applies. Fields marked run-time are kept by the account
// manager's cached record only and never stored.
struct CUser {
    CStdStr UserName;
    bool EnableAccount = true;
    bool EnablePassword = true;
    CStdStr Password;  // lower-case hexadecimal digest
    int ProtocolType = 63;
    bool EnableExpire = false;
    CStdStr ExpireTime;
    std::vector<CStdStr> Group;
    int MaxDownloadSpeedPerSession = 0;
    int MaxUploadSpeedPerSession = 0;
    int MaxDownloadSpeedPerUser = 0;
    int MaxUploadSpeedPerUser = 0;
    int SessionNoCommandTimeOut = 0;
    int SessionNoTransferTimeOut = 0;
    int MaxConnection = 0;
    int ConnectionPerIp = 0;
    int PasswordLength = 0;
    bool ShowHiddenFile = false;
    bool CanChangePassword = false;
    bool CanSendMessageToServer = false;
    CStdStr SSHPublicKeyPath;
    int64_t CurrentCredit = 0;
    int PendingDownloadFiles = 0;    // run-time
    int UncreditedUploadFiles = 0;   // run-time
    int SessionCount = 0;            // run-time
    bool StatisticsChanged = false;  // run-time
    // run-time: the store refused the last write of the counters, which live only here until a
    // write succeeds
    bool CountersUnstored = false;
    // run-time: what the store holds of the counters that limits read
    CStoredLimitCounters StoredCounters;
    // run-time: the counters as the account store last gave or took them (Known false before),
    // and those of writes whose outcome the store could not tell, any of which it may hold
    bool StoredBookingsKnown = false;
    CBookedCounters StoredBookings;
    std::vector<CBookedCounters> UnsettledBookings;
    CSessionsPerIp SessionsPerIp;       // run-time
    CTransferSpeeds UploadTransfers;    // run-time
    CTransferSpeeds DownloadTransfers;  // run-time
    int RatioDownload = 1;
    int RatioUpload = 1;
    int RatioCountMethod = 0;  // 0 counts files, anything else bytes
    bool EnableRatio = false;
    std::vector<CStdStr> RatioUnlimitFile;
    int64_t CurrentQuota = 0;
    // run-time: the part of CurrentQuota booked for guests' uploads not yet whole in their
    // folders, which no write stores (see CUserManager::HoldUnplacedQuota)
    int64_t UnplacedQuota = 0;
    int64_t MaxQuota = 0;
    bool EnableQuota = false;
    CStdStr NotesName;
    CStdStr NotesAddress;
    CStdStr NotesZipCode;
    CStdStr NotesPhone;
    CStdStr NotesFax;
    CStdStr NotesEmail;
    CStdStr NotesMemo;
    bool EnableUploadLimit = false;
    int64_t CurLimitUploadSize = 0;
    int64_t MaxLimitUploadSize = 0;
    bool EnableDownloadLimit = false;
    int64_t CurLimitDownloadLimit = 0;
    int64_t MaxLimitDownloadLimit = 0;
    int LimitResetType = 0;      // 1 hour, 2 day, 3 week, 4 month
    int64_t LimitResetTime = 0;  // seconds since the epoch
    int64_t TotalReceivedBytes = 0;
    int64_t TotalSentBytes = 0;
    int LoginCount = 0;
    int FileDownload = 0;
    int FileUpload = 0;
    int FailedDownload = 0;
    int FailedUpload = 0;
    CStdStr LastLoginIp;
    CStdStr LastLoginTime;
    bool EnableSchedule = false;
    std::vector<CSchedule> Access_Schedule;
    std::vector<CDirectory> Folder;
    std::vector<CBlockedIp> Blocked_Ip;
    std::vector<CFileMask> File_Mask;
    bool LDAPUser = false;  // run-time
    bool EnableSSHPublicKeyAuth = false;
    int SSHAuthMethod = 0;  // 0 public key only, otherwise key and password
    bool EnableWeblink = false;
    bool EnableUplink = false;
};

// A group of one domain; units as for CUser.
struct CGroup {
    CStdStr Group_Name;
    std::vector<CStdStr> User;
    int Max_Download_Speed_Group = 0;
    int Max_Upload_Speed_Group = 0;
    int Max_Download_Speed_Per_Session = 0;
    int Max_Upload_Speed_Per_Session = 0;
    int Max_Download_Speed_Per_User = 0;
    int Max_Upload_Speed_Per_User = 0;
    int Connection_Timeout = 0;
    int NoDataTransfer_Timeout = 0;
    int Group_Max_Session = 0;
    int Group_Per_Ip_Max_Session = 0;
    int Max_Session_For_User = 0;
    int Max_Session_Per_Ip_For_User = 0;
    bool Hiden_File_Show = true;
    bool Send_Message = false;
    int64_t Total_Receive_Bytes = 0;
    int64_t Total_Send_Bytes = 0;
    int Login_Count = 0;
    int File_Download = 0;
    int File_Upload = 0;
    int Failed_Download = 0;
    int Failed_Upload = 0;
    std::vector<CDirectory> Folder;
    std::vector<CBlockedIp> Blocked_Ip;
    std::vector<CFileMask> File_Mask;
    int SessionCount = 0;                  // run-time
    std::map<CStdStr, int> SessionsPerIp;  // run-time; copied like every other field
    CTransferSpeeds UploadTransfers;       // run-time
    CTransferSpeeds DownloadTransfers;     // run-time
};

// An administrator of the administration site.
struct CAdmin {
    int Type = 0;
    bool Readonly = false;
    CStdStr Admin_Name;
    CStdStr Password;       // lower-case hexadecimal digest
    CStdStr LastLoginTime;  // run-time
    CStdStr LastLoginIp;    // run-time
    std::vector<CBlockedIp> Blocked_Ip;
    bool IsDomainAdmin = false;
    CStdStr DomainList;
    CStdStr MyDirectory;
};
