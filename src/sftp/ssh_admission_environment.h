#pragma once

// Tests shrink the SSH admission pools of the process through the environment:
// TULF_SSH_SESSION_LIMITS="total,per_address,reserve" (CSshThreadSlots) and
// TULF_SSH_STARTUP_LIMITS="start,rate,full,per_address" (CSshStartups). A variable that is not
// set, or does not read as such numbers, leaves the defaults.
void g_ApplySshAdmissionEnvironment();
