#pragma once

#include <chrono>
#include <optional>

// When the peer's data last reached a TCP socket, by the kernel's own count, so that a
// connection's progress is known without reading it (the SSH library reads the socket itself):
// none when no data has come yet, or the socket cannot tell.
std::optional<std::chrono::steady_clock::time_point> g_LastArrival(int socket);
