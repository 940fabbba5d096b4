/*
 * Turns the administration site's configured listen address into what the listener is given. The
 * trimmed text is tried first as a wildcard choice, then as an IP address looked up among the
 * host's own. Whatever fails a step ends in the loopback fallback, whose reason text quotes the
 * option and says what was wrong with it.
 */
#include "domain/admin_listen_address.h"

#include <algorithm>

namespace {

const char* const kEveryAddress = "*";
const char* const kAllIpv4 = "All IPv4 addresses";
const char* const kAllIpv6 = "All IPv6 addresses";
const char* const kFallback = "127.0.0.1";

// Link-local addresses carry their interface: the text may name it or not.
bool SameAddress(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
    if (a.is_v6() && b.is_v6()) {
        // The bytes leave out the scope, so fe80::1 matches fe80::1%eth0.
        return a.to_v6().to_bytes() == b.to_v6().to_bytes();
    }
    return a == b;
}

AdminListenAddress Fallback(const CStdStr& wanted, const char* why) {
    CStdStr reason;
    reason.Format("Administration server: ListenerAddress \"%s\" %s; listening on %s only.", wanted,
                  why, kFallback);
    return {kFallback, reason};
}

}  // namespace

AdminListenAddress g_ResolveAdminListenAddress(const CStdStr& wanted,
                                               const std::vector<boost::asio::ip::address>& host) {
    CStdStr text = wanted;
    text.Trim();
    if (text.empty() || text == kEveryAddress) {
        return {kEveryAddress, CStdStr()};
    }
    if (text == kAllIpv4) {
        return {text, CStdStr()};
    }
    if (text == kAllIpv6) {
        // Needs at least one IPv6 address in the host's list; the IPv4 choice above is taken
        // unchecked.
        const bool has_v6 = std::any_of(host.begin(), host.end(),
                                        [](const auto& address) { return address.is_v6(); });
        if (!has_v6) {
            return Fallback(text, "asks for IPv6, which this host does not have");
        }
        return {text, CStdStr()};
    }
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text.c_str(), error);
    if (error) {
        return Fallback(text, "is not an IP address");
    }
    if (address.is_unspecified()) {
        return {CStdStr(address.to_string()), CStdStr()};
    }
    const auto own = std::find_if(host.begin(), host.end(), [&address](const auto& candidate) {
        return SameAddress(candidate, address);
    });
    if (own == host.end()) {
        return Fallback(text, "is not an address of this host");
    }
    // The host's own form keeps the interface of a link-local address.
    return {CStdStr(own->to_string()), CStdStr()};
}
