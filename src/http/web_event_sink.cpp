/*
 * Shares one event sink pointer between threads without a lock.
 */
#include "http/web_event_sink.h"

#include <atomic>

namespace {

// Atomicity covers the pointer, not the sink's lifetime.
std::atomic<IWebEventSink*> g_sink{nullptr};

}  // namespace

void g_SetWebEventSink(IWebEventSink* sink) { g_sink.store(sink); }

IWebEventSink* g_GetWebEventSink() { return g_sink.load(); }
