/*
 * Keeps one process-wide sink pointer, atomic so threads can swap and read it.
 */
#include "ftp/ftp_event_sink.h"

#include <atomic>

namespace {

std::atomic<IFtpEventSink*> g_ftpEventSink{nullptr};

}  // namespace

void g_SetFtpEventSink(IFtpEventSink* sink) { g_ftpEventSink = sink; }

IFtpEventSink* g_GetFtpEventSink() { return g_ftpEventSink; }
