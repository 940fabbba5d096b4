#pragma once

#include <cstdint>
#include <ctime>
#include <map>

#include "core/ip_address.h"
#include "core/std_string.h"

// The failed-login counter of one address, with its failures by user name so that a user's
// own login clears only what that user failed.
struct CHammer {
    int m_nFailedCount = 0;
    std::time_t m_tWindowStart = 0;
    std::map<CStdStr, int> m_mapUserFailures;
};

// Failed-login counting and temporary address blocks of one domain. Plain tables: the session
// registry holds its lock around every call and passes the current time (seconds since 1970).
// Failures count, and block, under the client's address key (an IPv6 client by its /64); an
// administrator's keys compare as exact byte strings.
class CAntiHammer {
public:
    enum class FailureResult {
        Counted,  // below the threshold
        Blocked,  // this failure blocked the address (or renewed a block with a later expiry)
        AlreadyBlockedLonger,  // blocked by this failure, but an existing block lasts as long or
                               // longer
    };

    // Counts one failed login of the user from the address; the window opens with the first
    // failure and a failure exactly window_seconds later still counts into it. The failures of
    // every user from the address add up: reaching failures_to_block (0 and 1 block at the first
    // failure) removes the counter and blocks the address for block_seconds.
    FailureResult CountFailure(const CStdStr& address, const CStdStr& user, int failures_to_block,
                               int block_seconds, int window_seconds, int64_t now);
    // A successful login: only the user's own failures go, so one account that logs in cannot
    // wipe out the guesses made at the others from the same address.
    void ClearFailures(const CStdStr& address, const CStdStr& user);
    // Every user's failures from the address.
    void ClearAllFailures(const CStdStr& address);

    // Exact key or the address's key, else the first key (in key order) whose "*" or "a-b" parts
    // take the address in.
    bool IsBlocked(const CStdStr& address) const;
    // The seconds the longest block that takes the address in still lasts, at least 1 while a
    // block stands (an expired one waits for the next sweep); 0 when none does.
    int SecondsLeft(const CStdStr& address, int64_t now) const;
    // Every block with its remaining seconds, when above 0.
    void GetBlocked(std::map<CStdStr, int>& blocked, int64_t now) const;
    // An administrator's block: seconds clamped to 1..1,000,000, replacing any expiry of the key.
    void AddBlock(const CStdStr& key, int seconds, int64_t now);
    // A block that only ever lengthens an existing one; true when it was stored.
    bool ExtendBlock(const CStdStr& key, int64_t expiry);
    bool DeleteBlock(const CStdStr& key);
    bool HasBlocks() const { return !m_mapBlockedIp.empty(); }

    // Drops the blocks that expired before now (one expiring in this very second stays) and the
    // counters whose window closed; returns whether blocks remain.
    bool Expire(int64_t now);

    size_t CounterCount() const { return m_mapHammer.size(); }
    bool HasCounter(const CStdStr& address) const {
        return m_mapHammer.count(g_ClientAddressKey(address)) != 0;
    }
    int FailedCount(const CStdStr& address) const;

private:
    void DropClosedWindows(int64_t now);

    std::map<CStdStr, CHammer> m_mapHammer;
    std::map<CStdStr, int64_t> m_mapBlockedIp;
    // The window of the latest counted failure; counters older than it are dropped, since they
    // can no longer reach a block.
    int m_nWindowSeconds = 0;
    int64_t m_tLastSweep = 0;
};
