/*
 * Describes the transfer limit's fields in one table of names, kinds and member pointers, which
 * the equality operator walks instead of naming each field.
 */
#include "config/transfer_limit.h"

#define TULF_FLAG(name) \
    { #name, t_TransferLimitField::Flag, &CTransferLimit::name, nullptr }
#define TULF_NUMBER(name) \
    { #name, t_TransferLimitField::Number, nullptr, &CTransferLimit::name }
#define TULF_COUNTER(name) \
    { #name, t_TransferLimitField::Counter, nullptr, &CTransferLimit::name }
// Pasting happens before the inner macros stringize, so Daily yields the name
// "Max_Upload_Size_Daily" and the matching member.
#define TULF_PERIOD(period)                                                               \
    TULF_FLAG(Enable_Upload_Limit_##period), TULF_COUNTER(Current_Upload_Size_##period),  \
        TULF_NUMBER(Max_Upload_Size_##period), TULF_FLAG(Enable_Download_Limit_##period), \
        TULF_COUNTER(Current_Download_Size_##period), TULF_NUMBER(Max_Download_Size_##period)

// Holds 3 + 5 * 6 = 33 entries; a larger array size would leave entries with both pointers null,
// which the comparison cannot read.
const t_TransferLimitField g_TransferLimitFields[TRANSFER_LIMIT_FIELDS_NUM] = {
    TULF_FLAG(Transfer_Limit_Enable),
    TULF_FLAG(Transfer_Limit_Reset),
    TULF_NUMBER(Transfer_Limit_Reset_Time),
    TULF_PERIOD(Never),
    TULF_PERIOD(Hourly),
    TULF_PERIOD(Daily),
    TULF_PERIOD(Weekly),
    TULF_PERIOD(Monthly),
};

#undef TULF_PERIOD
#undef TULF_COUNTER
#undef TULF_NUMBER
#undef TULF_FLAG

bool CTransferLimit::operator==(const CTransferLimit& other) const {
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        // Counters compare through NumberMember too, so limits differing only in a current size
        // are unequal.
        if (field.FlagMember ? this->*field.FlagMember != other.*field.FlagMember
                             : this->*field.NumberMember != other.*field.NumberMember) {
            return false;
        }
    }
    return true;
}
