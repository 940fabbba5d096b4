#include "sftp/socket_arrivals.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

// The kernel's own header: the C library's lacks the count of bytes received.
#include <linux/tcp.h>

std::optional<std::chrono::steady_clock::time_point> g_LastArrival(int socket) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return std::nullopt;
    }
    if (info.tcpi_bytes_received == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() - std::chrono::milliseconds(info.tcpi_last_data_recv);
}
