#pragma once

#include <lua.hpp>

// A blocking call passes the instruction count hook by, so the time limit alone cannot end a
// script that waits in os.execute or reads a pipe. os.execute and io.popen are replaced in the
// state: their programs run with the server's standard input, output and error only, in a
// process group of their own that is ended at the script's deadline, and the io library's reads,
// writes, opens and closes look at the deadline when they return. Without a deadline (a page)
// the programs run to their end as the library's would.
void g_GuardBlockingCalls(lua_State* state);
