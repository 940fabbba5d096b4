/*
 * Keeps one process-wide sink pointer, atomic so that threads may set and read it concurrently.
 */
#include "sftp/ssh_event_sink.h"

#include <atomic>

namespace {

std::atomic<ISshEventSink*> g_sshEventSink{nullptr};

}  // namespace

void g_SetSshEventSink(ISshEventSink* sink) { g_sshEventSink = sink; }

ISshEventSink* g_GetSshEventSink() { return g_sshEventSink; }
