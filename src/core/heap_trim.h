#pragma once

// Gives the heap's free pages back to the system a moment after the last call: after a flood of
// connections has gone, the memory they held would otherwise stay with the process.
void g_TrimHeapSoon();
