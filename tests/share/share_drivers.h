#pragma once

#include "share/share_properties.h"

// The share itself, as every pool uses it: one where units give way, one where they cannot.
CSharePool g_FairShareGivingWayPool();
CSharePool g_FairShareKeptRoomPool();

// The SSH sessions of logged-in users, and the SSH connections logging in.
CSharePool g_SshThreadSlotsPool();
CSharePool g_SshStartupsPool();
