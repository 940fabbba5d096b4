#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/std_string.h"

class GatewayClient;

// The address rules a new connection meets before its session starts, and what a relay gateway
// tells about the client behind it.

// True when the domain's and the server's lists refuse the address: a match in the domain's
// white list admits it at once; otherwise the domain's block list, followed by the server-wide
// one, decides (the first matching entry; with no match, refused only when a permitting entry
// exists). Without the domain's options only the server-wide list applies.
bool g_IsIpRefusedByLists(const CStdStr& domain, const CStdStr& address);

// True when the address is one of the comma-separated gateway addresses. Both sides are compared
// as parsed addresses, so 10.1.2.3 is not taken for 110.1.2.3; text that is no address matches
// nothing.
bool g_IsGatewayAddress(const CStdStr& gateway_addresses, const CStdStr& address);

// A gateway announces the client at the start of the relayed stream as an address text padded
// with NUL bytes to this size.
constexpr size_t kGatewayAnnouncementSize = 16;

// The address in the announcement bytes: the text up to the first NUL byte, when it is an IP
// address, in its canonical form.
bool g_ParseGatewayAnnouncement(const char* data, size_t size, CStdStr& address);

// Waits at most wait for the announcement at the start of the socket's stream. When it carries
// an address, its bytes are consumed and the address is given; otherwise nothing is consumed.
bool g_ReadGatewayAnnouncement(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait,
                               CStdStr& address);

// The addresses a logged-in gateway link reports, each followed by a comma; empty while the link
// is not logged in. The gateway client sets it; without it a link counts as not logged in.
using GatewayLinkAddresses = std::function<CStdStr(const std::shared_ptr<GatewayClient>& link)>;
void g_SetGatewayLinkAddresses(GatewayLinkAddresses lookup);

// The addresses connections of the gateway come from, each followed by a comma: those of its link
// when the server's record of the host is enabled and has one (empty while that link is not
// logged in, so the next connection asks again), otherwise the host itself.
CStdStr g_GetGatewayAddresses(const CStdStr& host);

// What a listener knows of its gateway's addresses. The list is asked for until a link answers,
// and again once the record runs another link; meanwhile the last answer stands, so a broken or
// replaced link does not turn the gateway's relayed clients into the gateway itself.
class CGatewayAddressCache {
public:
    const CStdStr& Get(const CStdStr& host);

private:
    CStdStr m_strAddresses;
    // The link the list came from; empty when it is the host itself.
    std::weak_ptr<GatewayClient> m_link;
};
