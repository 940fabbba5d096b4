#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Loopback ports that are free now, for a server a test starts a little later. They are drawn
// from 20000 up to the kernel's ephemeral range (or above it when too little lies below), so
// that in the meantime no other process's outgoing connection or bind to port 0 can take them;
// the benches keep below 20000. A drawn port is reserved for this process
// by an exclusive lock on a file named after it in a folder that every test process of the
// machine shares (the e2e harness's tests/support/port_reservation.py too): another process
// skips it until this one ends.
inline bool LoopbackPortIsFree(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(boost::asio::ip::tcp::v4(), error);
    if (!error) {
        probe.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                   error);
    }
    return !error;
}

// True when this process now holds the port's lock; the descriptor stays open until exit.
inline bool ReserveLoopbackPort(int port) {
    static std::set<int> reserved;
    if (reserved.count(port)) {
        return false;
    }
    const char* configured = std::getenv("TULF_PORT_LOCK_DIR");
    const std::string folder = configured ? configured : "/tmp/tulf-port-locks";
    ::mkdir(folder.c_str(), 0777);
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    reserved.insert(port);
    return true;
}

// The lowest and highest port tests draw; the same rule as tests/support/port_reservation.py.
inline std::pair<int, int> TestPortRange() {
    constexpr int kLowest = 20000;
    constexpr int kNarrowest = 4000;
    int ephemeral_low = 32768;
    int ephemeral_high = 60999;
    std::ifstream setting("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(setting >> ephemeral_low >> ephemeral_high)) {
        ephemeral_low = 32768;
        ephemeral_high = 60999;
    }
    const std::pair<int, int> below{kLowest, ephemeral_low - 1};
    const std::pair<int, int> above{std::max(kLowest, ephemeral_high + 1), 65535};
    for (const auto& range : {below, above}) {
        if (range.second - range.first + 1 >= kNarrowest) {
            return range;
        }
    }
    const auto& widest = below.second - below.first >= above.second - above.first ? below : above;
    return widest.second - widest.first > 0 ? widest : std::pair<int, int>{kLowest, 65535};
}

// The first of count consecutive free ports, or 0 when none were found. The range is walked
// from a random port, since the free stretches of a busy machine are scattered. Ports of a
// stretch that turns out too short stay reserved: a few lost ports cost nothing.
inline int FreeLoopbackPortRange(int count) {
    static const std::pair<int, int> range = TestPortRange();
    static std::mt19937 generator{std::random_device{}()};
    const int span = range.second - range.first + 1;
    const int start = std::uniform_int_distribution<int>(0, span - 1)(generator);
    int first = 0;
    int free = 0;
    for (int step = 0; step < span + count; ++step) {
        const int port = range.first + (start + step) % span;
        if (free > 0 && port != first + free) {
            free = 0;  // wrapped around: a range must not
        }
        if (ReserveLoopbackPort(port) && LoopbackPortIsFree(port)) {
            if (free++ == 0) {
                first = port;
            }
            if (free == count) {
                return first;
            }
        } else {
            free = 0;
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
