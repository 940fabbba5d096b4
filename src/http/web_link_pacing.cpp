/*
 * Keeps one time-limited record per address and link, created by a failed check. ReserveCheck
 * hands out successive time slots from that record and returns the wait, leaving the waiting to
 * the caller; CountFailure creates or renews it. One mutex guards the map for both.
 */
#include "http/web_link_pacing.h"

#include <algorithm>

#include "core/ip_address.h"

CWebLinkPacing& CWebLinkPacing::Instance() {
    static CWebLinkPacing pacing;
    return pacing;
}

std::string CWebLinkPacing::KeyOf(const std::string& link_key, const std::string& address) {
    return std::string(g_ClientAddressKey(CStdStr(address))) + " " + link_key;
}

std::chrono::milliseconds CWebLinkPacing::ReserveCheck(const std::string& link_key,
                                                       const std::string& address,
                                                       Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapLinks.find(KeyOf(link_key, address));
    if (found == m_mapLinks.end()) {
        return std::chrono::milliseconds(0);
    }
    LinkRecord& link = found->second;
    // Only CountFailure renews last_failure, so reserving slots doesn't prolong the record.
    if (now - link.last_failure >= kMemory) {
        m_mapLinks.erase(found);
        return std::chrono::milliseconds(0);
    }
    const Clock::time_point slot = std::max(now, link.next_slot);
    // After a failure at 0 s, checks arriving at 0.2 s and 0.3 s get slots 1 s and 2 s, so they
    // wait 0.8 s and 1.7 s. The slot advances even where the returned wait is capped.
    link.next_slot = slot + kSpacing;
    const auto wait = std::min<Clock::duration>(slot - now, kLongestWait);
    return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

void CWebLinkPacing::CountFailure(const std::string& link_key, const std::string& address,
                                  Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = KeyOf(link_key, address);
    auto found = m_mapLinks.find(key);
    if (found == m_mapLinks.end()) {
        if (m_mapLinks.size() >= kMaxLinks) {
            Forget(now);
        }
        found = m_mapLinks.emplace(key, LinkRecord{now, now}).first;
    }
    LinkRecord& link = found->second;
    link.last_failure = now;
    // The larger value keeps slots already handed to waiting checks from being given out again.
    link.next_slot = std::max(link.next_slot, now + kSpacing);
}

size_t CWebLinkPacing::LinkCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapLinks.size();
}

// The caller must hold m_mutex, which isn't recursive. Expired records go first; if the map is
// still full, one more is dropped.
void CWebLinkPacing::Forget(Clock::time_point now) {
    for (auto entry = m_mapLinks.begin(); entry != m_mapLinks.end();) {
        entry = now - entry->second.last_failure >= kMemory ? m_mapLinks.erase(entry)
                                                            : std::next(entry);
    }
    if (m_mapLinks.size() < kMaxLinks) {
        return;
    }
    const auto oldest = std::min_element(
        m_mapLinks.begin(), m_mapLinks.end(), [](const auto& first, const auto& second) {
            return first.second.last_failure < second.second.last_failure;
        });
    m_mapLinks.erase(oldest);
}
