/*
 * Copies and compares gateway records, and converts expiration dates to and from decimal text so
 * that each signed 64-bit value survives the round trip.
 */
#include "config/server_records.h"

#include <cinttypes>
#include <limits>

// Client is left out and starts null. A field added to the struct must be listed here too, or
// copies silently lose it.
CGateway::CGateway(const CGateway& other)
    : Host(other.Host),
      Port(other.Port),
      PassWord(other.PassWord),
      Description(other.Description),
      EnableGateway(other.EnableGateway),
      IsFailover(other.IsFailover),
      ListenOnSingleIP(other.ListenOnSingleIP),
      CertFingerprint(other.CertFingerprint),
      RefusedCertificate(other.RefusedCertificate) {}

// Host, Description and RefusedCertificate are not compared, so a changed description still counts
// as the same link.
bool g_SameGatewayLink(const CGateway& a, const CGateway& b) {
    return a.Port == b.Port && a.PassWord == b.PassWord && a.EnableGateway == b.EnableGateway &&
           a.IsFailover == b.IsFailover && a.ListenOnSingleIP == b.ListenOnSingleIP &&
           a.CertFingerprint == b.CertFingerprint;
}

CStdStr g_ExpirationDateToStr(int64_t date) {
    CStdStr text;
    text.Format("%" PRId64, date);
    return text;
}

int64_t g_StrToExpirationDate(const char* text) {
    if (!text) {
        return 0;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    // Accumulate as unsigned so that the lowest value converts without overflow.
    constexpr uint64_t upper = std::numeric_limits<int64_t>::max();
    const uint64_t limit = negative ? upper + 1 : upper;
    uint64_t magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        const auto digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, so magnitude never passes limit: after 922337203685477580, a
        // positive number may take a 7, but an 8 returns 0.
        if (magnitude > (limit - digit) / 10) {
            return 0;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // The lowest value has no positive int64_t counterpart to negate.
        return magnitude == limit ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
}
