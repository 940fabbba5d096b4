#pragma once

#include <cstdint>

// The domain transfer limit: how many bytes all users of a domain together may move in total and
// per hour, day, week and calendar month, with what has been moved so far. Sizes are bytes; the
// reset time is seconds since the epoch. The period Never is never reset automatically.
class CTransferLimit {
public:
    bool Transfer_Limit_Enable = false;
    bool Transfer_Limit_Reset = false;
    int64_t Transfer_Limit_Reset_Time = 0;

    bool Enable_Upload_Limit_Never = false;
    int64_t Current_Upload_Size_Never = 0;
    int64_t Max_Upload_Size_Never = 0;
    bool Enable_Download_Limit_Never = false;
    int64_t Current_Download_Size_Never = 0;
    int64_t Max_Download_Size_Never = 0;

    bool Enable_Upload_Limit_Hourly = false;
    int64_t Current_Upload_Size_Hourly = 0;
    int64_t Max_Upload_Size_Hourly = 0;
    bool Enable_Download_Limit_Hourly = false;
    int64_t Current_Download_Size_Hourly = 0;
    int64_t Max_Download_Size_Hourly = 0;

    bool Enable_Upload_Limit_Daily = false;
    int64_t Current_Upload_Size_Daily = 0;
    int64_t Max_Upload_Size_Daily = 0;
    bool Enable_Download_Limit_Daily = false;
    int64_t Current_Download_Size_Daily = 0;
    int64_t Max_Download_Size_Daily = 0;

    bool Enable_Upload_Limit_Weekly = false;
    int64_t Current_Upload_Size_Weekly = 0;
    int64_t Max_Upload_Size_Weekly = 0;
    bool Enable_Download_Limit_Weekly = false;
    int64_t Current_Download_Size_Weekly = 0;
    int64_t Max_Download_Size_Weekly = 0;

    bool Enable_Upload_Limit_Monthly = false;
    int64_t Current_Upload_Size_Monthly = 0;
    int64_t Max_Upload_Size_Monthly = 0;
    bool Enable_Download_Limit_Monthly = false;
    int64_t Current_Download_Size_Monthly = 0;
    int64_t Max_Download_Size_Monthly = 0;

    bool operator==(const CTransferLimit& other) const;
    bool operator!=(const CTransferLimit& other) const { return !(*this == other); }
};

// One field of the record as the settings file stores it. A counter is what the accounting adds
// to; an administration edit replaces it only when the page changed it (see COptionManager).
struct t_TransferLimitField {
    enum Kind { Flag, Number, Counter };

    const char* Name;
    Kind FieldKind;
    bool CTransferLimit::*FlagMember;
    int64_t CTransferLimit::*NumberMember;
};

constexpr int TRANSFER_LIMIT_FIELDS_NUM = 33;

// The 33 fields in storage order: the two switches and the reset time, then the periods Never,
// Hourly, Daily, Weekly and Monthly with upload and download each as enabled, current, maximum.
extern const t_TransferLimitField g_TransferLimitFields[TRANSFER_LIMIT_FIELDS_NUM];
