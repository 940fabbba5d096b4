#pragma once

#include <ostream>

#include "core/std_string.h"

// Gives the administrator a new random password while the daemon is stopped, for an installation
// whose administrators are locked out. An unknown name becomes a new full administrator. The
// password is written to out once; only its digest is stored. Returns the process exit status.
int g_ResetAdminPasswordOffline(const CStdStr& name, std::ostream& out, std::ostream& errors);
