#pragma once

#include "share/share_properties.h"

// The share itself, as every pool uses it: one where units give way, one where they cannot.
CSharePool g_FairShareGivingWayPool();
CSharePool g_FairShareKeptRoomPool();
CSharePool g_FileHandlePool();
CSharePool g_PassivePortPool();
CSharePool g_HttpConnectionPool();
// Newcomers waiting for a place of a full pool, shared by address block.
CSharePool g_WaitingLinePool();

// The checksum queue's jobs (waiting or under way) and its places.
CSharePool g_ChecksumJobsPool();
CSharePool g_ChecksumPlacesPool();
// The owner queue, and the thumbnail queue built on it.
CSharePool g_OwnerQueuePool();
CSharePool g_ThumbnailQueuePool();
// The domain log's room past its cap.
CSharePool g_LogRoomPool();
// The audit record's trim.
CSharePool g_AuditTrimPool();

// The SSH sessions of logged-in users, and the SSH connections logging in.
CSharePool g_SshThreadSlotsPool();
CSharePool g_SshStartupsPool();
