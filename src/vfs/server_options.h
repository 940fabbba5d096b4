#pragma once

#include "core/std_string.h"

// Server-wide options as the virtual file system reads them: the table default while the
// server-wide store does not exist (it is made at start-up, before any domain works).
int ServerOptionVal(int index);
CStdStr ServerOptionStr(int index);
