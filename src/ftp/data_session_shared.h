#pragma once

// What the sources of the plain data connection (data_session) share.

#include <cstdint>

#include "core/registry.h"
#include "core/std_string.h"
#include "ftp/ftp_event_sink.h"

namespace data_session_shared {

// Quota, volume and statistics are brought up to date once per this many bytes.
constexpr int64_t kAccountingStep = 102400;

inline bool EventsPresent(const CStdStr& domain) {
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->HasEventManager(domain);
}

template <typename T>
bool Present(const CStdStr& domain) {
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(domain));
    return instance.valid();
}

}  // namespace data_session_shared
