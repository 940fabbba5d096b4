#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/std_string.h"

struct ifaddrs;

// Address questions asked by listeners, address rules and the anti-hammer table. None of these
// functions throws; a text that does not parse never matches.
//
// A client reported as an IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack listener
// sees IPv4 peers) is taken as the IPv4 address it carries, so it meets the IPv4 rules and not
// the IPv6 ones.

// "All IPv4 addresses, 127.0.0.1" followed by ", <address>" for each IPv4 address of an interface
// that is up and not a loopback, in the platform's order.
CStdStr g_GetAvailableIpList();

// Every address of the host's interfaces that are up, loopback included, IPv4 and IPv6.
std::vector<boost::asio::ip::address> g_GetHostAddresses();

// True for 127.0.0.1 and for IPv4 addresses in 10/8, 172.16/12 and 192.168/16.
bool g_IPIsLAN(const CStdStr& address);

// True when both are IPv4 addresses on the same network under their classful masks.
bool g_IsIPInSameSubNet(CStdStr first, CStdStr second);

// Matches an address against an administrator's rule: exact, "*" and "a-b" per part, "a.b.c.d/n"
// (from d onwards, not aligned) and "a.b.c.d-e.f.g.h" for IPv4; exact, "*" and "a-b" per part for
// IPv6. Answers 0 for no match, else 2 when the rule's flag is set and 1 when it is clear.
int g_CheckIpMask(const CStdStr& pattern, bool flag, const CStdStr& address);

// Why the text is no rule g_CheckIpMask could match a client with (a word, a blank, a part out of
// range, a range that runs backwards), or is one that g_CheckIpMask reads otherwise than it is
// written (a "*" inside a part, a prefix length past 4 to 32, a "/n" whose address is not the
// first of its block, with what it would match and how to write the block), as a sentence for
// the administrator; "" for a good rule.
CStdStr g_AddressRuleProblem(const CStdStr& rule);

// Answers 1 when the address falls inside an anti-hammer key (exact, "*" and "a-b" per part),
// else 0.
int g_IsIpInRange(const CStdStr& address, const CStdStr& key);

namespace ip_address_detail {

// The text of g_GetAvailableIpList for an interface chain as getifaddrs returns it (null for
// none); apart so that interfaces the host lacks can be fed in.
CStdStr FormatAvailableIpList(const ifaddrs* interfaces);
// The addresses of g_GetHostAddresses for an interface chain.
std::vector<boost::asio::ip::address> HostAddressesOf(const ifaddrs* interfaces);

}  // namespace ip_address_detail

// The key under which failed logins and per-address session limits count a client. Hosts on an
// IPv6 network commonly get a whole /64 to draw addresses from, so an IPv6 address counts by its
// /64 ("2001:db8:1:2::/64"); an IPv4 address (IPv4-mapped included) counts as itself. Text that
// is no address is its own key.
CStdStr g_ClientAddressKey(const CStdStr& address);

// Parses an address text, an IPv4-mapped IPv6 form giving the IPv4 address it carries; false
// for a text that is no address.
bool g_ParseIpAddress(const CStdStr& text, boost::asio::ip::address& address);
