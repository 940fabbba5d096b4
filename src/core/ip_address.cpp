/*
 * Turns address text into numbers to answer whether a client falls under an address rule, whether
 * a new rule says what it matches, whether an address is local, and which addresses the host has.
 * A rule with a dot is read as IPv4, else one with a colon as IPv6; it is expanded into a lowest
 * and a highest address, and the client is compared with both ends included. The matching
 * functions and g_AddressRuleProblem share the same bounds code, so a rule is explained just as it
 * is matched. No state is kept between calls. Malformed text counts as no match rather than as an
 * error.
 */
#include "core/ip_address.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace {

namespace ip = boost::asio::ip;

using Bytes16 = ip::address_v6::bytes_type;

// Both ends are inclusive and in host byte order, the form parse_v4 yields, so a plain integer
// comparison decides membership.
constexpr std::pair<uint32_t, uint32_t> kPrivateRanges[] = {
    {0x0A000000u, 0x0AFFFFFFu},  // 10.0.0.0 - 10.255.255.255
    {0xAC100000u, 0xAC1FFFFFu},  // 172.16.0.0 - 172.31.255.255
    {0xC0A80000u, 0xC0A8FFFFu},  // 192.168.0.0 - 192.168.255.255
};
constexpr uint32_t kLoopback = 0x7F000001u;

// Strict dotted form: four decimal parts and no blanks, so callers trim first where blanks are to
// be allowed. The value is in host byte order, which makes numeric order the address order, and it
// is left untouched on failure.
bool parse_v4(const std::string& text, uint32_t& value) {
    boost::system::error_code error;
    const ip::address_v4 address = ip::make_address_v4(text, error);
    if (error) {
        return false;
    }
    value = address.to_uint();
    return true;
}

// A client address: plain IPv4, or the IPv4 address inside an IPv4-mapped IPv6 address, so a
// dual-stack listener cannot carry an IPv4 client past the IPv4 rules.
bool parse_client_v4(const std::string& text, uint32_t& value) {
    if (parse_v4(text, value)) {
        return true;
    }
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(text, error);
    if (error || !address.is_v4_mapped()) {
        return false;
    }
    value = ip::make_address_v4(ip::v4_mapped, address).to_uint();
    return true;
}

// For the rule side, where a mapped address is not turned down. The bytes are in network order and
// leave out any zone, so fe80::1%eth0 and fe80::1 give the same result.
bool parse_v6(const std::string& text, Bytes16& bytes) {
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(text, error);
    if (error) {
        return false;
    }
    bytes = address.to_bytes();
    return true;
}

// An IPv4-mapped client is an IPv4 client and never meets an IPv6 rule.
bool parse_client_v6(const std::string& text, Bytes16& bytes) {
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(text, error);
    if (error || address.is_v4_mapped()) {
        return false;
    }
    bytes = address.to_bytes();
    return true;
}

// The whole text must be a number. On failure the value may already have been changed, since "12x"
// stores 12 before the leftover "x" is noticed; callers therefore set their default again after a
// false answer.
bool parse_int(const std::string& text, int& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
    if (first != last && *first == '+') {
        ++first;
    }
    if (first == last) {
        return false;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

// Pieces between separators; a run of separators yields empty pieces, a trailing one does not.
std::vector<CStdStr> split_pieces(const CStdStr& text, char separator) {
    std::vector<CStdStr> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(separator, start);
        // The last piece has no separator after it. Empty pieces in the middle must survive,
        // because they rebuild the "::" of an IPv6 rule: fd00::1-ff splits into "fd00", "" and
        // "1-ff".
        if (end == std::string::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The two ends of a rule while still text. A nonzero span means that high may be no valid address,
// and the top must be computed as low plus span.
struct RangeTexts {
    CStdStr low;
    CStdStr high;
    uint32_t span = 0;  // addresses above low covered by a "/n" piece
};

// Builds the low and high address texts of a per-part rule. Returns false when the rule can
// match nothing whatever the address (a "/" in the first three IPv4 parts).
bool build_range(const std::vector<CStdStr>& pieces, char joiner, bool with_prefix,
                 RangeTexts& range) {
    for (size_t index = 0; index < pieces.size(); ++index) {
        CStdStr piece = pieces[index];
        piece.Trim();
        const int dash = piece.Find('-');
        const int slash = piece.Find('/');
        if (dash >= 0) {
            range.low += piece.Left(dash);
            range.high += piece.Mid(dash + 1);
        } else if (with_prefix && slash >= 0) {
            if (index < 3) {
                return false;
            }
            int base = 0;
            if (!parse_int(piece.Left(slash), base)) {
                // Set again because a failed parse may have left leading digits in base.
                base = 0;
            }
            int prefix = 24;
            if (!parse_int(piece.Mid(slash + 1), prefix)) {
                prefix = 24;
            }
            // Keeps the shift between 0 and 28, so the count lies between 1 and 2^28 and its span
            // fits 32 bits.
            prefix = std::clamp(prefix, 4, 32);
            const int64_t count = int64_t{1} << (32 - prefix);
            range.low += std::to_string(base);
            range.high += std::to_string(base + count - 1);
            range.span = static_cast<uint32_t>(count - 1);
        } else {
            range.low += piece;
            range.high += piece;
        }
        if (index + 1 < pieces.size()) {
            range.low += joiner;
            range.high += joiner;
        }
    }
    return true;
}

bool v4_in_range(const CStdStr& low_text, const CStdStr& high_text, const CStdStr& address) {
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t client = 0;
    return parse_v4(low_text, low) && parse_v4(high_text, high) &&
           parse_client_v4(address, client) && low <= client && client <= high;
}

bool v4_equal(const CStdStr& rule, const CStdStr& address) {
    uint32_t wanted = 0;
    uint32_t client = 0;
    return parse_v4(rule, wanted) && parse_client_v4(address, client) && wanted == client;
}

bool has_any(const CStdStr& text, const char* characters) {
    return text.find_first_of(characters) != std::string::npos;
}

// The lowest and highest address an IPv4 rule covers; false when it covers none.
bool v4_rule_bounds(const CStdStr& pattern, uint32_t& low, uint32_t& high) {
    // A plain address is a range of one. It is not trimmed, so a blank around it makes the rule
    // cover nothing.
    if (!has_any(pattern, "*-/")) {
        if (!parse_v4(pattern, low)) {
            return false;
        }
        high = low;
        return true;
    }
    CStdStr expanded = pattern;
    // Once a "*" has become a range, build_range needs to know only dashes and slashes: 10.0.*.*
    // turns into 10.0.0-255.0-255.
    expanded.Replace("*", "0-255");
    const std::vector<CStdStr> pieces = split_pieces(expanded, '.');
    if (pieces.size() >= 7) {
        // a.b.c.d-e.f.g.h: a "*" here stands for the top of its part.
        CStdStr whole = pattern;
        // Starts again from the pattern as written, since the expanded text would have dashes
        // inside the parts and the first dash would no longer separate the two addresses.
        whole.Replace("*", "255");
        const int dash = whole.Find('-');
        return dash >= 0 && parse_v4(whole.Left(dash), low) &&
               parse_v4(whole.Mid(dash + 1), high) && low <= high;
    }
    RangeTexts range;
    if (!build_range(pieces, '.', true, range)) {
        return false;
    }
    if (range.span == 0) {
        return parse_v4(range.low, low) && parse_v4(range.high, high) && low <= high;
    }
    if (!parse_v4(range.low, low)) {
        return false;
    }
    // An unaligned base can push the top past 255.255.255.255; stop there instead of wrapping.
    high = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{low} + range.span, UINT32_MAX));
    return true;
}

bool check_v4_rule(const CStdStr& pattern, const CStdStr& address) {
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t client = 0;
    return v4_rule_bounds(pattern, low, high) && parse_client_v4(address, client) &&
           low <= client && client <= high;
}

// IPv6 rules and anti-hammer keys share one grammar: exact, or "*" and "a-b" per part.
bool v6_rule_bounds(const CStdStr& pattern, Bytes16& low, Bytes16& high) {
    // A "/" is not part of this grammar: a rule such as fd00::/64 goes to the exact parse and
    // fails there.
    if (!has_any(pattern, "*-")) {
        if (!parse_v6(pattern, low)) {
            return false;
        }
        high = low;
        return true;
    }
    CStdStr expanded = pattern;
    expanded.Replace("*", "0-ffff");
    RangeTexts range;
    // The result can be ignored because build_range answers false only when prefixes are allowed.
    // fd00::* becomes fd00::0 and fd00::ffff.
    build_range(split_pieces(expanded, ':'), ':', false, range);
    // Arrays compare byte by byte from the first, which for network order is the numeric order of
    // the addresses.
    return parse_v6(range.low, low) && parse_v6(range.high, high) && low <= high;
}

bool check_v6_rule(const CStdStr& pattern, const CStdStr& address) {
    Bytes16 low{};
    Bytes16 high{};
    Bytes16 client{};
    return v6_rule_bounds(pattern, low, high) && parse_client_v6(address, client) &&
           low <= client && client <= high;
}

// Why a rule is read otherwise than it is written, and how to write what was likely meant.
struct WrittenForm {
    CStdStr why;
    CStdStr advice;
};

// The matching reads some forms as something other than what they say: a "*" inside a part
// stands for "0-255" there (127.0.0.8* covers .80 to .255), a prefix length outside 4 to 32 or
// not a number is clamped or read as 24, a base that is no number is read as 0, and a "/n"
// counts its addresses from the address written rather than from the start of its block
// (127.0.23.5/24 covers 127.0.23.5 to 127.0.24.4). Stored rules keep matching as before; a rule
// written anew in such a form is refused with why. low and high are what an IPv4 rule covers.
// An empty why for a rule that says what it matches.
WrittenForm written_form_problem(const CStdStr& rule, bool v4, uint32_t low, uint32_t high) {
    // Works on the rule as written, before a "*" is expanded, since afterwards a partial "8*"
    // looks like an ordinary range, 80-255.
    for (const CStdStr& part : split_pieces(rule, v4 ? '.' : ':')) {
        for (const CStdStr& side : split_pieces(part, '-')) {
            CStdStr text = side;
            const int slash = text.Find('/');
            if (slash >= 0) {
                text = text.Left(slash);
            }
            text.Trim();
            if (text.Find('*') >= 0 && text != "*") {
                return {v4 ? "a \"*\" stands for a whole part, as in 10.0.0.*; for part of a part "
                             "write a range, as in 10.0.0.80-89."
                           : "a \"*\" stands for a whole part, as in fd00::*; for part of a part "
                             "write a range, as in fd00::80-8f.",
                        CStdStr()};
            }
        }
    }
    const std::vector<CStdStr> parts = split_pieces(rule, '.');
    CStdStr last = parts.empty() ? CStdStr() : parts.back();
    last.Trim();
    const int slash = last.Find('/');
    // Only the last part of an IPv4 rule can carry a length, because build_range turns down a
    // slash in the first three. Rules without one have nothing further to check.
    if (!v4 || slash < 0) {
        return {};
    }
    // Read as the matching reads it: a blank after the "/" makes no number.
    const CStdStr length = last.Mid(slash + 1);
    int prefix = 0;
    if (!parse_int(length, prefix) || prefix < 4 || prefix > 32) {
        // Repeats the reading of build_range so that the message names the length really used:
        // "/33" is reported as /32, "/2" as /4 and "/x" as /24.
        const int read = parse_int(length, prefix) ? std::clamp(prefix, 4, 32) : 24;
        return {
            "the length after \"/\" is a whole number from 4 to 32, as in 10.0.0.0/8; the "
            "server reads \"/" +
                length + "\" as /" + CStdStr(std::to_string(read)) + ".",
            CStdStr()};
    }
    CStdStr base = last.Left(slash);
    base.Trim();
    int base_number = 0;
    if (!parse_int(base, base_number)) {
        return {"the part before \"/\" is no number from 0 to 255; the server reads it as 0.",
                CStdStr()};
    }
    const uint32_t host_bits = prefix == 32 ? 0u : 0xFFFFFFFFu >> prefix;
    if ((low & host_bits) != 0) {
        const CStdStr block =
            ip::address_v4(low & ~host_bits).to_string() + "/" + std::to_string(prefix);
        const CStdStr range =
            ip::address_v4(low).to_string() + "-" + ip::address_v4(high).to_string();
        return {"the address before \"/\" is not the first of its block (" + block +
                    "), and the server counts the addresses from the one written.",
                "Write " + block + " for the whole block, or " + range +
                    " for the addresses counted from the one written."};
    }
    return {};
}

// Network mask by the leading bits of the address: first part 0 to 127 gives /8, 128 to 191 gives
// /16, 192 to 223 gives /24.
uint32_t classful_mask(uint32_t address) {
    if ((address & 0x80000000u) == 0) {
        return 0xFF000000u;
    }
    if ((address & 0xC0000000u) == 0x80000000u) {
        return 0xFFFF0000u;
    }
    if ((address & 0xE0000000u) == 0xC0000000u) {
        return 0xFFFFFF00u;
    }
    // From 224 upward there is no network part, so such an address shares a subnet only with
    // itself.
    return 0xFFFFFFFFu;
}

}  // namespace

namespace ip_address_detail {

CStdStr FormatAvailableIpList(const ifaddrs* interfaces) {
    CStdStr list = "All IPv4 addresses, 127.0.0.1";
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may report an interface without an address, and the family must be known
        // before the cast below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* socket_address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const ip::address_v4 address(ntohl(socket_address->sin_addr.s_addr));
        list += ", ";
        list += address.to_string();
    }
    return list;
}

// Unlike the list for display, this one keeps loopback and IPv6 addresses. Interfaces that are
// down are left out, and the addresses are copies that outlive the interface list.
std::vector<ip::address> HostAddressesOf(const ifaddrs* interfaces) {
    std::vector<ip::address> addresses;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* socket_address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.emplace_back(ip::address_v4(ntohl(socket_address->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* socket_address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            Bytes16 bytes;
            std::copy(std::begin(socket_address->sin6_addr.s6_addr),
                      std::end(socket_address->sin6_addr.s6_addr), bytes.begin());
            // The scope id tells apart equal link-local addresses on different interfaces. It also
            // takes part in comparison, so such an address differs from the same one parsed
            // without a zone.
            addresses.emplace_back(ip::address_v6(bytes, socket_address->sin6_scope_id));
        }
    }
    return addresses;
}

}  // namespace ip_address_detail

std::vector<ip::address> g_GetHostAddresses() {
    try {
        ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) != 0) {
            return {};
        }
        // Frees the list on every way out, also when building the result throws.
        const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(interfaces, &freeifaddrs);
        return ip_address_detail::HostAddressesOf(interfaces);
    } catch (const std::exception&) {
        return {};
    }
}

CStdStr g_GetAvailableIpList() {
    try {
        ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) != 0) {
            // When the interfaces cannot be read the fixed entries are still offered; only an
            // exception gives the empty text.
            return ip_address_detail::FormatAvailableIpList(nullptr);
        }
        const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(interfaces, &freeifaddrs);
        return ip_address_detail::FormatAvailableIpList(interfaces);
    } catch (const std::exception&) {
        return CStdStr();
    }
}

// Text that is no IPv4 or IPv4-mapped address is not local, and that includes every true IPv6
// address, ::1 among them.
bool g_IPIsLAN(const CStdStr& address) {
    try {
        uint32_t value = 0;
        if (!parse_client_v4(address, value)) {
            return false;
        }
        if (value == kLoopback) {
            return true;
        }
        return std::any_of(
            std::begin(kPrivateRanges), std::end(kPrivateRanges),
            [value](const auto& range) { return range.first <= value && value <= range.second; });
    } catch (const std::exception&) {
        return false;
    }
}

bool g_IsIPInSameSubNet(CStdStr first, CStdStr second) {
    try {
        uint32_t a = 0;
        uint32_t b = 0;
        if (!parse_client_v4(first, a) || !parse_client_v4(second, b)) {
            return false;
        }
        // Each side may use its own mask, because the bits that choose the class lie inside every
        // mask and addresses of different classes can never compare equal.
        return (a & classful_mask(a)) == (b & classful_mask(b));
    } catch (const std::exception&) {
        return false;
    }
}

// Answers 0 for no match, otherwise 1, or 2 when flag is set; the flag has no part in the matching
// itself. A pattern with neither dot nor colon matches nothing.
int g_CheckIpMask(const CStdStr& pattern, bool flag, const CStdStr& address) {
    try {
        bool matched = false;
        if (pattern.Find('.') >= 0) {
            matched = check_v4_rule(pattern, address);
        } else if (pattern.Find(':') >= 0) {
            matched = check_v6_rule(pattern, address);
        }
        if (!matched) {
            return 0;
        }
        return flag ? 2 : 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// The empty text means that the rule may be stored. Otherwise the answer is a full message: one
// kind for a rule that covers addresses but reads otherwise than written, another for a rule that
// covers none.
CStdStr g_AddressRuleProblem(const CStdStr& rule) {
    try {
        uint32_t low4 = 0;
        uint32_t high4 = 0;
        Bytes16 low6{};
        Bytes16 high6{};
        // Read as g_CheckIpMask reads it: a dot makes it an IPv4 rule.
        const bool v4 = rule.Find('.') >= 0;
        const bool covers = v4                    ? v4_rule_bounds(rule, low4, high4)
                            : rule.Find(':') >= 0 ? v6_rule_bounds(rule, low6, high6)
                                                  : false;
        if (covers) {
            const WrittenForm form = written_form_problem(rule, v4, low4, high4);
            if (form.why.empty()) {
                return CStdStr();
            }
            const CStdStr low(v4 ? ip::address_v4(low4).to_string()
                                 : ip::address_v6(low6).to_string());
            const CStdStr high(v4 ? ip::address_v4(high4).to_string()
                                  : ip::address_v6(high6).to_string());
            const CStdStr matched = low == high ? low + " only" : low + " to " + high;
            return "\"" + rule + "\" is not an address rule: " + form.why +
                   " As written it would match " + matched + "." +
                   (form.advice.empty() ? CStdStr() : " " + form.advice);
        }
    } catch (const std::exception&) {
    }
    // Reached when the rule covers nothing, and also after an exception, so a failure here never
    // passes a rule as good.
    return "\"" + rule +
           "\" is not an address rule, so it would match no client. Write an address "
           "(10.0.0.7), a range (10.0.0.1-99 or 10.0.0.1-10.0.3.255), a mask (10.0.0.0/8 or "
           "10.0.*.*), or an IPv6 address, range or wildcard (fd00::7, fd00::1-ff, fd00::*).";
}

// The address comes first here, the reverse of g_CheckIpMask. IPv4 keys know exact addresses, "*"
// and per-part ranges only: a "/n" key or a range between two full addresses fails to parse and
// answers 0.
int g_IsIpInRange(const CStdStr& address, const CStdStr& key) {
    try {
        if (key.Find('.') >= 0) {
            if (!has_any(key, "*-")) {
                return v4_equal(key, address) ? 1 : 0;
            }
            CStdStr expanded = key;
            expanded.Replace("*", "0-255");
            RangeTexts range;
            build_range(split_pieces(expanded, '.'), '.', false, range);
            return v4_in_range(range.low, range.high, address) ? 1 : 0;
        }
        if (key.Find(':') >= 0) {
            return check_v6_rule(key, address) ? 1 : 0;
        }
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Go by the return value alone: on failure address has already been overwritten with the library's
// default address, 0.0.0.0.
bool g_ParseIpAddress(const CStdStr& text, boost::asio::ip::address& address) {
    boost::system::error_code error;
    address = boost::asio::ip::make_address(text, error);
    if (error) {
        return false;
    }
    // Gives an IPv4 client one form whichever listener it came through, so comparisons and keys
    // agree.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return true;
}

// One key per client for counting or lookup. IPv4 clients are told apart one by one, IPv6 clients
// by their /64 network, since a single host can commonly use many addresses within it. Text that
// is no address is its own key.
CStdStr g_ClientAddressKey(const CStdStr& text) {
    ip::address address;
    if (!g_ParseIpAddress(text, address)) {
        return text;
    }
    if (address.is_v4()) {
        return CStdStr(address.to_string());
    }
    Bytes16 bytes = address.to_v6().to_bytes();
    // Clears the lower 64 bits, so fd00:1:2:3:4:5:6:7 becomes fd00:1:2:3::/64. Rebuilding the
    // address from bytes alone also drops any zone.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return CStdStr(ip::address_v6(bytes).to_string() + "/64");
}
