/*
 * Checks a peer's address against the block and white lists, tells whether it belongs to a relay
 * gateway, and reads the client address a gateway puts ahead of the relayed stream. The gateway
 * comparison and the announcement share one parser, so both treat IPv4-mapped addresses alike.
 * Gateway address lists start from the server's record of a host: an enabled record with a link is
 * asked through a process-wide lookup function, which yields nothing until it has been set. The
 * cache keeps the last non-empty answer between such questions.
 */
#include "domain/address_admission.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/global_option_manager.h"
#include "config/ip_rule.h"
#include "config/option_manager.h"
#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "core/registry.h"

namespace {

using boost::asio::ip::address;

// The gateway's bytes may arrive in pieces; this is how long to wait between looks.
constexpr auto kAnnouncementStep = std::chrono::milliseconds(5);

// An IPv4-mapped IPv6 address is the IPv4 address it carries.
bool parse_address(const CStdStr& text, address& parsed) {
    boost::system::error_code error;
    parsed = boost::asio::ip::make_address(text.c_str(), error);
    if (error) {
        return false;
    }
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    }
    return true;
}

// A function-local static is built on first use, so the lookup can be set even while other statics
// are still being initialised.
std::mutex& link_lookup_mutex() {
    static std::mutex mutex;
    return mutex;
}

GatewayLinkAddresses& link_lookup() {
    static GatewayLinkAddresses lookup;
    return lookup;
}

// Bytes waiting at the start of the stream, without taking them; -1 on a socket error.
ssize_t peek(int descriptor, char* buffer, size_t size) {
    // Zero stands both for "nothing yet" and for a stream the peer has closed; the caller tells
    // them apart by the hang-up flags of poll.
    for (;;) {
        const ssize_t count = ::recv(descriptor, buffer, size, MSG_PEEK | MSG_DONTWAIT);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

bool g_IsIpRefusedByLists(const CStdStr& domain, const CStdStr& address) {
    std::vector<CBlockedIp> domain_rules;
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (options.valid()) {
            std::vector<CWhitelistIp> white_list;
            options->GetWhiteList(white_list);
            // Returning here skips the server-wide list too, so a white-listed address gets in
            // even when the server blocks it.
            if (g_IsIpWhitelisted(white_list, address)) {
                return false;
            }
            options->GetBlockIpList(domain_rules);
        }
    }
    std::vector<CBlockedIp> server_rules;
    if (CSingletonBase<CGlobalOptionManager>::exists()) {
        CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
            .GetBlockIpList(server_rules);
    }
    return !g_IsIpAdmitted(domain_rules, server_rules, address);
}

bool g_IsGatewayAddress(const CStdStr& gateway_addresses, const CStdStr& text) {
    address peer;
    if (!parse_address(text, peer)) {
        return false;
    }
    size_t start = 0;
    while (start <= gateway_addresses.size()) {
        size_t end = gateway_addresses.find(',', start);
        if (end == CStdStr::npos) {
            end = gateway_addresses.size();
        }
        CStdStr item(gateway_addresses.substr(start, end - start));
        item.Trim();
        address gateway;
        if (!item.empty() && parse_address(item, gateway) && gateway == peer) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool g_ParseGatewayAnnouncement(const char* data, size_t size, CStdStr& result) {
    const void* nul = std::memchr(data, '\0', size);
    // Without a NUL the whole buffer is the text, as when an IPv6 address fills all 16 bytes.
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
    if (length == 0) {
        return false;
    }
    address parsed;
    if (!parse_address(CStdStr(std::string(data, length)), parsed)) {
        return false;
    }
    result = parsed.to_string();
    return true;
}

bool g_ReadGatewayAnnouncement(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait,
                               CStdStr& result) {
    const int descriptor = socket.native_handle();
    if (descriptor < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[kGatewayAnnouncementSize];
    ssize_t count = 0;
    for (;;) {
        count = peek(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            return false;
        }
        if (static_cast<size_t>(count) == sizeof buffer) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // Time is up: a shorter text that has arrived is still judged below, while zero bytes give
        // false.
        if (now >= deadline) {
            break;
        }
        if (count > 0) {
            // Readable already: poll would not wait for the rest.
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kAnnouncementStep, deadline - now));
            continue;
        }
        // Reached only with nothing to read, so poll really sleeps; POLLRDHUP also wakes it when
        // the peer stops sending.
        pollfd watch{descriptor, POLLIN | POLLRDHUP, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast drops fractions, so under a millisecond left becomes 0; waiting 1 instead keeps
        // the loop from spinning until the deadline.
        const int ready = ::poll(&watch, 1, static_cast<int>(left > 0 ? left : 1));
        // An interrupted poll goes round again, and the time left is recomputed from the fixed
        // deadline, so signals do not lengthen the wait.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        // Bytes may have come in between the first look and the hang-up, hence a second look
        // before giving up.
        if (ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            // Nothing more will come: judge what is there.
            count = peek(descriptor, buffer, sizeof buffer);
            break;
        }
    }
    // The sign is tested first because a count of -1 cast to size_t would become a huge length.
    if (count <= 0 || !g_ParseGatewayAnnouncement(buffer, static_cast<size_t>(count), result)) {
        return false;
    }
    // Exactly the bytes looked at: what follows them belongs to the protocol.
    size_t consumed = 0;
    // Reads without MSG_PEEK this time, which removes the bytes from the stream; a read may take
    // fewer than asked, so it repeats until count is reached.
    while (consumed < static_cast<size_t>(count)) {
        const ssize_t taken = ::recv(descriptor, buffer + consumed,
                                     static_cast<size_t>(count) - consumed, MSG_DONTWAIT);
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            break;
        }
        consumed += static_cast<size_t>(taken);
    }
    return true;
}

void g_SetGatewayLinkAddresses(GatewayLinkAddresses lookup) {
    std::lock_guard<std::mutex> lock(link_lookup_mutex());
    link_lookup() = std::move(lookup);
}

namespace {

bool find_gateway(const CStdStr& host, CGateway& record) {
    return CSingletonBase<CGlobalOptionManager>::exists() &&
           CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
               .GetGateway(host, record);
}

CStdStr ask_link(const std::shared_ptr<GatewayClient>& link) {
    GatewayLinkAddresses lookup;
    {
        // The function is copied under the lock but called outside it, so a slow lookup does not
        // hold up others and one that sets a new lookup does not deadlock.
        std::lock_guard<std::mutex> lock(link_lookup_mutex());
        lookup = link_lookup();
    }
    try {
        return lookup ? lookup(link) : CStdStr();
    } catch (const std::exception&) {
        // A lookup that throws counts the same as a link that is not logged in: an empty list.
        return CStdStr();
    }
}

}  // namespace

CStdStr g_GetGatewayAddresses(const CStdStr& host) {
    CGateway record;
    if (find_gateway(host, record) && record.EnableGateway && record.Client) {
        return ask_link(record.Client);
    }
    return host + ",";
}

const CStdStr& CGatewayAddressCache::Get(const CStdStr& host) {
    CGateway record;
    if (!find_gateway(host, record) || !record.EnableGateway || !record.Client) {
        m_strAddresses = host + ",";
        // Forgetting the link makes the next Get ask again if the record later gains one.
        m_link.reset();
        return m_strAddresses;
    }
    // An expired weak pointer locks to null and cannot equal the record's non-null link, so a
    // replaced link is asked anew.
    if (!m_strAddresses.empty() && m_link.lock() == record.Client) {
        return m_strAddresses;
    }
    const CStdStr addresses = ask_link(record.Client);
    if (!addresses.empty()) {
        m_strAddresses = addresses;
        m_link = record.Client;
    }
    return m_strAddresses;
}
