/*
 * Holds the one registered web file event handler; reads and swaps are atomic.
 */
#include "script/web_file_events.h"

#include <atomic>

namespace {

std::atomic<IWebFileEvents*> web_file_events{nullptr};

}  // namespace

void g_SetWebFileEvents(IWebFileEvents* events) { web_file_events = events; }

IWebFileEvents* g_GetWebFileEvents() { return web_file_events; }
