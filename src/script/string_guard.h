#pragma once

#include <lua.hpp>

// The time limit cannot stop a C function midway. Of the string library, pattern matching can
// run for minutes in one call (a pattern that backtracks over a long subject), and string.rep
// can repeat an empty string without end: these are replaced in the state's string table by
// guards that refuse, with a Lua error, a call whose work is out of proportion, and otherwise
// call the library's own function.
void g_GuardStringLibrary(lua_State* state);
