#include <gtest/gtest.h>

#include "share/share_drivers.h"

std::vector<CSharePool> g_SharedPools() {
    return {
        // One pool a line.
        g_FairShareGivingWayPool(),
        g_FairShareKeptRoomPool(),
        g_FileHandlePool(),
        g_PassivePortPool(),
        g_HttpConnectionPool(),
        g_WaitingLinePool(),
        g_ChecksumJobsPool(),
        g_ChecksumPlacesPool(),
        g_OwnerQueuePool(),
        g_ThumbnailQueuePool(),
        g_LogRoomPool(),
        g_AuditTrimPool(),
        g_SshThreadSlotsPool(),
        g_SshStartupsPool(),
    };
}

// Every pool whose owners share a bounded resource keeps the same promises: an owner alone gets
// everything (or all but the newcomers' room), a newcomer gets its first unit, many members of
// one group take no more than the group may, and ties go to age.
TEST(SharedPools, KeepTheShareProperties) {
    for (const CSharePool& pool : g_SharedPools()) {
        g_CheckShareProperties(pool);
    }
}
