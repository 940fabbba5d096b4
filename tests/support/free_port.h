#pragma once

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Loopback ports that are free now, for a server a test starts a little later. They are drawn
// below the kernel's ephemeral range (32768 and up), so that in the meantime no other process's
// outgoing connection or bind to port 0 can take them; parallel test processes draw at random.
inline bool LoopbackPortIsFree(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(boost::asio::ip::tcp::v4(), error);
    if (!error) {
        probe.bind(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
            error);
    }
    return !error;
}

// The first of count consecutive free ports, or 0 when none were found.
inline int FreeLoopbackPortRange(int count) {
    constexpr int kLowest = 20000;
    constexpr int kHighest = 32000;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, kHighest - count + 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = pick(generator);
        int free = 0;
        while (free < count && LoopbackPortIsFree(first + free)) {
            ++free;
        }
        if (free == count) {
            return first;
        }
    }
    return 0;
}

inline int FreeLoopbackPort() {
    if (const int port = FreeLoopbackPortRange(1)) {
        return port;
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}
