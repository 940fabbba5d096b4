#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

// Every descriptor of the server is close-on-exec, so that a program an event or a script starts
// holds none of it: not a listening port over a restart, not a client's connection, not a file
// lock. Boost.Asio opens and accepts sockets without the flag; these helpers give it to them.

// Sets close-on-exec on a descriptor that a library opened without it; false when it could not.
bool g_SetCloseOnExec(int fd);

// Opens the socket or acceptor for the protocol with close-on-exec from the start, as open()
// would without it.
template <typename Socket, typename Protocol>
void g_OpenCloseOnExec(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
    }
}

// The same, throwing as open() does.
template <typename Socket, typename Protocol>
void g_OpenCloseOnExec(Socket& socket, const Protocol& protocol) {
    boost::system::error_code error;
    g_OpenCloseOnExec(socket, protocol, error);
    if (error) {
        throw boost::system::system_error(error, "open");
    }
}
