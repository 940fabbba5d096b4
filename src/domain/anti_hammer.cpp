/*
 * Keeps two tables: failure counters by client address key, and blocks by key with the second at
 * which they expire. CountFailure fills the first and, at the threshold, turns a counter into a
 * block through ExtendBlock. IsBlocked and SecondsLeft do not drop a block whose time has passed;
 * it stands until Expire removes it, so Expire has to be called regularly while blocks exist.
 */
#include "domain/anti_hammer.h"

#include <algorithm>
#include <climits>

#include "core/ip_address.h"

namespace {

constexpr int kMinAdminBlockSeconds = 1;
constexpr int kMaxAdminBlockSeconds = 1000000;

}  // namespace

// With 3 failures to block, a window of 60 and a block of 600 seconds, failures at 100, 130 and
// 160 block the address until 760. Had the third come at 161, it would have opened a new window
// with a count of 1.
CAntiHammer::FailureResult CAntiHammer::CountFailure(const CStdStr& address, const CStdStr& user,
                                                     int failures_to_block, int block_seconds,
                                                     int window_seconds, int64_t now) {
    // Kept for DropClosedWindows, which Expire also calls without knowing a window length.
    m_nWindowSeconds = window_seconds;
    // Once a second is enough to keep addresses that fail once and never return from piling up.
    if (now != m_tLastSweep) {
        DropClosedWindows(now);
        m_tLastSweep = now;
    }

    const CStdStr key = g_ClientAddressKey(address);
    auto found = m_mapHammer.find(key);
    if (found == m_mapHammer.end()) {
        found = m_mapHammer.emplace(key, CHammer{0, static_cast<std::time_t>(now), {}}).first;
    } else if (now - found->second.m_tWindowStart > window_seconds) {
        // The sweep normally removes such a counter first; this covers a second already swept with
        // a longer window.
        found->second = CHammer{0, static_cast<std::time_t>(now), {}};
    }
    ++found->second.m_nFailedCount;
    ++found->second.m_mapUserFailures[user];
    if (found->second.m_nFailedCount < failures_to_block) {
        return FailureResult::Counted;
    }

    // The counter goes as the block comes, so counting starts at zero afterwards. The key is a
    // copy of its own and outlives the entry.
    m_mapHammer.erase(found);
    return ExtendBlock(key, now + block_seconds) ? FailureResult::Blocked
                                                 : FailureResult::AlreadyBlockedLonger;
}

void CAntiHammer::ClearFailures(const CStdStr& address, const CStdStr& user) {
    const auto found = m_mapHammer.find(g_ClientAddressKey(address));
    if (found == m_mapHammer.end()) {
        return;
    }
    CHammer& hammer = found->second;
    const auto own = hammer.m_mapUserFailures.find(user);
    if (own == hammer.m_mapUserFailures.end()) {
        return;
    }
    // Keeps the total equal to the sum of the failures by user: of 4 failures, 3 of them by this
    // user, 1 remains.
    hammer.m_nFailedCount -= own->second;
    hammer.m_mapUserFailures.erase(own);
    // With no failures left the window goes too, and the next failure opens a fresh one.
    if (hammer.m_mapUserFailures.empty()) {
        m_mapHammer.erase(found);
    }
}

void CAntiHammer::ClearAllFailures(const CStdStr& address) {
    m_mapHammer.erase(g_ClientAddressKey(address));
}

bool CAntiHammer::IsBlocked(const CStdStr& address) const {
    // Two direct lookups come before the walk over the entries, which is needed just for ranges.
    if (m_mapBlockedIp.count(address) || m_mapBlockedIp.count(g_ClientAddressKey(address))) {
        return true;
    }
    for (const auto& entry : m_mapBlockedIp) {
        if (g_IsIpInRange(address, entry.first) == 1) {
            return true;
        }
    }
    return false;
}

int CAntiHammer::SecondsLeft(const CStdStr& address, int64_t now) const {
    const CStdStr key = g_ClientAddressKey(address);
    int64_t expiry = 0;
    bool found = false;
    // Walks on after a match, because a later entry may last longer.
    for (const auto& [entry, until] : m_mapBlockedIp) {
        if (entry == address || entry == key || g_IsIpInRange(address, entry) == 1) {
            expiry = found ? std::max(expiry, until) : until;
            found = true;
        }
    }
    if (!found) {
        return 0;
    }
    return static_cast<int>(std::clamp<int64_t>(expiry - now, 1, INT_MAX));
}

void CAntiHammer::GetBlocked(std::map<CStdStr, int>& blocked, int64_t now) const {
    blocked.clear();
    for (const auto& entry : m_mapBlockedIp) {
        // A block that has expired but is not yet removed is left out here, although IsBlocked
        // still honours it.
        const int64_t remaining = std::min<int64_t>(entry.second - now, INT_MAX);
        if (remaining > 0) {
            blocked[entry.first] = static_cast<int>(remaining);
        }
    }
}

void CAntiHammer::AddBlock(const CStdStr& key, int seconds, int64_t now) {
    seconds = std::clamp(seconds, kMinAdminBlockSeconds, kMaxAdminBlockSeconds);
    // Overwrites, so unlike ExtendBlock it can also shorten a block.
    m_mapBlockedIp[key] = now + seconds;
}

bool CAntiHammer::ExtendBlock(const CStdStr& key, int64_t expiry) {
    const auto found = m_mapBlockedIp.find(key);
    if (found == m_mapBlockedIp.end()) {
        m_mapBlockedIp.emplace(key, expiry);
        return true;
    }
    if (found->second < expiry) {
        found->second = expiry;
        return true;
    }
    return false;
}

bool CAntiHammer::DeleteBlock(const CStdStr& key) { return m_mapBlockedIp.erase(key) != 0; }

bool CAntiHammer::Expire(int64_t now) {
    for (auto entry = m_mapBlockedIp.begin(); entry != m_mapBlockedIp.end();) {
        if (entry->second < now) {
            entry = m_mapBlockedIp.erase(entry);
        } else {
            ++entry;
        }
    }
    DropClosedWindows(now);
    return !m_mapBlockedIp.empty();
}

int CAntiHammer::FailedCount(const CStdStr& address) const {
    const auto found = m_mapHammer.find(g_ClientAddressKey(address));
    return found == m_mapHammer.end() ? 0 : found->second.m_nFailedCount;
}

void CAntiHammer::DropClosedWindows(int64_t now) {
    for (auto entry = m_mapHammer.begin(); entry != m_mapHammer.end();) {
        if (now - entry->second.m_tWindowStart > m_nWindowSeconds) {
            entry = m_mapHammer.erase(entry);
        } else {
            ++entry;
        }
    }
}
