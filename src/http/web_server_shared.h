#pragma once

// What the request handler's download and upload sides share inside the HTTP library.

#include <cstdint>
#include <string>

#include "core/registry.h"
#include "core/std_string.h"
#include "http/web_event_sink.h"

namespace web_server_shared {

// Transfers report their statistics after this many bytes.
constexpr int64_t kReportStep = 102399;
constexpr int kWebSessionMaxAgeSeconds = 599;
constexpr int kLogWebCommand = 5;

template <typename T>
using Instance = typename CMultiBase<T>::PTR;

template <typename T>
T* instance_of(const CStdStr& domain) {
    return CMultiBase<T>::getinstance(domain);
}

inline bool holds_parent_step(const CStdStr& text) {
    return text.find("../") != std::string::npos || text.find("..\\") != std::string::npos;
}

// The event sink when it serves the domain; null otherwise.
inline IWebEventSink* events_for(const CStdStr& domain) {
    IWebEventSink* sink = g_GetWebEventSink();
    return sink && sink->HasEventManager(domain) ? sink : nullptr;
}

}  // namespace web_server_shared
