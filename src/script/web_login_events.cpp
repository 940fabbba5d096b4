/*
 * Holds the one registered web login event handler; reads and swaps are atomic.
 */
#include "script/web_login_events.h"

#include <atomic>

namespace {

std::atomic<IWebLoginEvents*> web_login_events{nullptr};

}  // namespace

void g_SetWebLoginEvents(IWebLoginEvents* events) { web_login_events = events; }

IWebLoginEvents* g_GetWebLoginEvents() { return web_login_events; }
