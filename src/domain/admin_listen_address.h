#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/std_string.h"

// Where the administration site listens for its ListenerAddress option.
struct AdminListenAddress {
    // What the listener is given: "*" (every address), "All IPv4 addresses",
    // "All IPv6 addresses" or one address.
    CStdStr address;
    // Why the site does not listen where the option asks; empty when it does.
    CStdStr reason;
};

// The option's value, trimmed: empty or "*" is every address; an address of the host (IPv4 or
// IPv6, given by host), an unspecified address or one of the "All IPv… addresses" choices is
// taken as it is. Anything else keeps the site on 127.0.0.1, never on every address: an operator
// who asked for one address must not find the site open on every interface.
AdminListenAddress g_ResolveAdminListenAddress(const CStdStr& wanted,
                                               const std::vector<boost::asio::ip::address>& host);
