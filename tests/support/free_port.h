#pragma once

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// A loopback port that is free now, for a server a test starts a little later. It is drawn
// below the kernel's ephemeral range (32768 and up), so that in the meantime no other process's
// outgoing connection or bind to port 0 can take it; parallel test processes draw at random.
inline int FreeLoopbackPort() {
    constexpr int kLowest = 20000;
    constexpr int kHighest = 32000;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, kHighest);
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(generator);
        boost::asio::ip::tcp::acceptor probe(io);
        boost::system::error_code error;
        probe.open(boost::asio::ip::tcp::v4(), error);
        if (!error) {
            probe.bind(
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                error);
        }
        if (!error) {
            return port;
        }
    }
    boost::asio::ip::tcp::acceptor probe(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}
