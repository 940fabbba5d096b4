#pragma once

// What the parts of the request handler share inside the HTTP library.

#include <cstdint>
#include <string>

#include "core/global_function.h"
#include "core/registry.h"
#include "core/std_string.h"
#include "http/web_event_sink.h"

namespace web_server_shared {

// Transfers report their statistics after this many bytes.
constexpr int64_t kReportStep = 102399;
// A body or an answer longer than this is a long request: it may not take the places of a site
// kept for requests answered in one turn. Pages, sign-ins and calls of the scripting interface
// stay below it.
constexpr int64_t kLongRequestBytes = 64 * 1024;
constexpr int kWebSessionMaxAgeSeconds = 599;
constexpr int kLogWebCommand = 5;

template <typename T>
using Instance = typename CMultiBase<T>::PTR;

template <typename T>
T* instance_of(const CStdStr& domain) {
    return CMultiBase<T>::getinstance(domain);
}

// The folder of a site's own files: the administration site's or the web client's.
inline CStdStr site_root(bool admin_site) {
    return g_GetAppPath() + (admin_site ? "webadmin" : "webclient");
}

// The text after key up to the next "&" (or the end); empty when the text has no key.
inline CStdStr value_after(const CStdStr& text, const char* key) {
    const size_t found = text.find(key);
    if (found == std::string::npos) {
        return CStdStr();
    }
    const size_t start = found + std::char_traits<char>::length(key);
    const size_t end = text.find('&', start);
    return CStdStr(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// What follows the last "/" of the path (the whole path when it has none).
inline CStdStr file_name_of(const CStdStr& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : CStdStr(path.substr(slash + 1));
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
