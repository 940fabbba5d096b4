#pragma once

#include <lua.hpp>

// The time limit is looked at when a call returns, so a script that waits in os.execute or in a
// read of a pipe would wait for its program. os.execute and io.popen are replaced in the state:
// their programs run with the server's standard input, output and error only, in a process
// group of their own that is ended at the script's deadline, which ends the wait too. Without a
// deadline (a page) the programs run to their end as the library's would. The io library's
// opens (io.open, io.lines, io.input, io.output) and loadfile and dofile refuse a FIFO, whose
// open or read could wait past any deadline.
void g_GuardBlockingCalls(lua_State* state);
