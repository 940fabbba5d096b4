#pragma once

#include <vector>

#include "core/std_string.h"

// Follows the notes of guest uploads that a kill cut (see g_RemoveLeftPartialUploads) for the
// loaded domains: the folders a note may name are those of its owner's account, and every
// removal and every note not followed gets its line in the domain's log (the server's log for a
// folder of Data that is no domain). Runs at the start, once the domains are loaded.
void g_SweepLeftPartialUploads(const std::vector<CStdStr>& domains);
