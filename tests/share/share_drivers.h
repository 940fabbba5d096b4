#pragma once

#include "share/share_properties.h"

// The share itself, as every pool uses it: one where units give way, one where they cannot.
CSharePool g_FairShareGivingWayPool();
CSharePool g_FairShareKeptRoomPool();
CSharePool g_FileHandlePool();
CSharePool g_PassivePortPool();
CSharePool g_HttpConnectionPool();
