#pragma once

#include "share/share_properties.h"

// The share itself, as every pool uses it: one where units give way, one where they cannot.
CSharePool g_FairShareGivingWayPool();
CSharePool g_FairShareKeptRoomPool();
// The domain log's room past its cap.
CSharePool g_LogRoomPool();
// The audit record's trim.
CSharePool g_AuditTrimPool();
