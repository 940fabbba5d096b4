#pragma once

#include <vector>

#include "core/std_string.h"

// The names of a comma-separated SSH algorithm list that are no longer safe to offer: SHA-1 key
// exchanges, CBC ciphers and SHA-1 or MD5 MACs. In the order of the list.
std::vector<CStdStr> g_WeakSshAlgorithms(const CStdStr& list);

// Logs one warning in each named domain's log when the server-wide key exchange, cipher or MAC
// list still offers a weak algorithm; installations made before those were left out of the
// defaults keep them in their settings until an administrator removes them.
void g_WarnOfWeakSshAlgorithms(const std::vector<CStdStr>& domains);
