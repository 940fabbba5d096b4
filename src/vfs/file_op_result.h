#pragma once

// Results of the file and directory operations; the path mapping gives only the first three.
enum FileOpResult : int {
    OK_RETURN = 1,
    ERROR_NO_PERM = -1,
    ERROR_NO_FILE = -2,
    ERROR_BANNED_FILE = -3,
    ERROR_FILE_EXIST = -4,
    ERROR_SYNTAX = -5,
    ERROR_NORMAL = -6,
    ERROR_BIGFILE = -7,
    ERROR_NO_ONLINE_EDIT = -8,
    ERROR_EXCEED_QUOTA = -9,
    ERROR_CANNOT_OPERATE = -10,
    // A save of what the editor opened found the file changed since.
    ERROR_CHANGED_SINCE = -11,
    // The account's earlier bookings are not stored yet, so what would book more waits.
    ERROR_COUNTERS_HELD = -12,
    ERROR_SFTP_QUOTA_EXCEED = -51,
    ERROR_SFTP_UPLOAD_LIMIT = -52,
    ERROR_SFTP_DOWNLOAD_LIMIT = -53,
};
