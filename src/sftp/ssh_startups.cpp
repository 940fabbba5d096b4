#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/ip_address.h"

void CSshStartups::Ticket::KeysExchanged() {
    if (owner()) {
        owner()->Mark(key(), Phase::KeysExchanged);
    }
}

void CSshStartups::Ticket::AuthenticationBegun() {
    if (owner()) {
        owner()->Mark(key(), Phase::Authenticating);
    }
}

void CSshStartups::Ticket::Excuse() {
    if (owner()) {
        owner()->MarkExcused(key());
    }
}

CSshStartups::CSshStartups(Limits limits, PercentSource percent, TimeSource now)
    : m_limits(limits),
      m_percent(std::move(percent)),
      m_now(std::move(now)),
      m_random(std::random_device{}()) {}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop) {
    const CStdStr address = g_ClientAddressKey(client);
    DropFunction giving_way;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        const auto found = m_mapAddress.find(address);
        const int from_address = found == m_mapAddress.end() ? 0 : found->second;
        const int pending = static_cast<int>(m_mapEntries.size());
        const bool busy = pending >= m_limits.start || pending >= m_limits.full;
        if (busy && (from_address >= m_limits.per_address || IsHeldBack(address, now))) {
            giving_way = TakeStuck(&address, now);
            if (!giving_way) {
                return Ticket();
            }
        } else if (busy) {
            giving_way = TakeBeyondShare(now);
            const bool full = pending >= m_limits.full;
            // An address without a place is not dropped early: a user's first connection gets in.
            if (!giving_way && (full || (from_address > 0 && EarlyDrop(pending)))) {
                giving_way = TakeStuck(nullptr, now);
                if (!giving_way && from_address == 0) {
                    giving_way = TakeOldestOfBusiestAddress(now);
                }
                if (!giving_way) {
                    return Ticket();
                }
            }
        }
        id = m_nNextId++;
        m_mapEntries.emplace(id, Entry{address, now, Phase::KeyExchange, false, std::move(drop)});
        ++m_mapAddress[address];
    }
    if (giving_way) {
        giving_way();
    }
    return Ticket(this, id);
}

bool CSshStartups::EarlyDrop(int pending) {
    // OpenSSH's early drop: the chance rises linearly from rate at start to 100 at full.
    const int span = m_limits.full - m_limits.start;
    const int chance =
        m_limits.rate + (100 - m_limits.rate) * (pending - m_limits.start) / (span > 0 ? span : 1);
    const int roll = m_percent ? m_percent() : std::uniform_int_distribution<int>(0, 99)(m_random);
    return roll < chance;
}

bool CSshStartups::IsHeldBack(const CStdStr& address, Clock::time_point now) const {
    const auto found = m_mapPenaltyEnd.find(address);
    return found != m_mapPenaltyEnd.end() && found->second - now >= kHoldBackFrom;
}

bool CSshStartups::IsStuck(const Entry& entry, Clock::time_point now) const {
    switch (entry.phase) {
        case Phase::KeyExchange:
            return now - entry.since >= m_staleAge;
        case Phase::KeysExchanged:
            return now - entry.since >= m_idleAge;
        case Phase::Authenticating:
            break;
    }
    return false;
}

CSshStartups::DropFunction CSshStartups::TakeStuck(const CStdStr* address, Clock::time_point now) {
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if ((!address || entry->second.address == *address) && IsStuck(entry->second, now)) {
            return Take(entry, now);
        }
    }
    return DropFunction();
}

CSshStartups::DropFunction CSshStartups::TakeBeyondShare(Clock::time_point now) {
    const auto heaviest = std::max_element(
        m_mapAddress.begin(), m_mapAddress.end(),
        [](const auto& one, const auto& other) { return one.second < other.second; });
    if (heaviest == m_mapAddress.end() || heaviest->second <= m_limits.per_address) {
        return DropFunction();
    }
    // A copy: taking the address's last entry erases its count.
    const CStdStr address = heaviest->first;
    if (DropFunction stuck = TakeStuck(&address, now)) {
        return stuck;
    }
    // The youngest has come the shortest way.
    for (auto entry = m_mapEntries.rbegin(); entry != m_mapEntries.rend(); ++entry) {
        if (entry->second.phase == Phase::KeyExchange && entry->second.address == address) {
            return Take(std::next(entry).base(), now);
        }
    }
    return DropFunction();
}

CSshStartups::DropFunction CSshStartups::TakeOldestOfBusiestAddress(Clock::time_point now) {
    const auto busiest = std::max_element(
        m_mapAddress.begin(), m_mapAddress.end(),
        [](const auto& one, const auto& other) { return one.second < other.second; });
    if (busiest == m_mapAddress.end()) {
        return DropFunction();
    }
    const CStdStr address = busiest->first;
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (entry->second.address == address) {
            return Take(entry, now);
        }
    }
    return DropFunction();
}

CSshStartups::DropFunction CSshStartups::Take(Entries::iterator entry, Clock::time_point now) {
    DropFunction drop = std::move(entry->second.drop);
    if (!entry->second.excused) {
        Penalise(entry->second.address, now);
    }
    Remove(entry);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [] {};
    }
    return drop;
}

void CSshStartups::Remove(Entries::iterator entry) {
    const auto address = m_mapAddress.find(entry->second.address);
    if (address != m_mapAddress.end() && --address->second <= 0) {
        m_mapAddress.erase(address);
    }
    m_mapEntries.erase(entry);
}

void CSshStartups::Penalise(const CStdStr& address, Clock::time_point now) {
    if (m_mapPenaltyEnd.size() >= kMaxPenalised && m_mapPenaltyEnd.count(address) == 0) {
        for (auto entry = m_mapPenaltyEnd.begin(); entry != m_mapPenaltyEnd.end();) {
            entry = entry->second <= now ? m_mapPenaltyEnd.erase(entry) : std::next(entry);
        }
        if (m_mapPenaltyEnd.size() >= kMaxPenalised) {
            m_mapPenaltyEnd.erase(std::min_element(
                m_mapPenaltyEnd.begin(), m_mapPenaltyEnd.end(),
                [](const auto& one, const auto& other) { return one.second < other.second; }));
        }
    }
    Clock::time_point& end = m_mapPenaltyEnd[address];
    end = std::min(std::max(end, now) + kPenaltyPerEnd, now + kMostPenalty);
}

void CSshStartups::Leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    // Gone already when it gave way to a newcomer.
    if (entry != m_mapEntries.end()) {
        Take(entry, Now());
    }
}

void CSshStartups::Mark(uint64_t id, Phase phase) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end() && entry->second.phase < phase) {
        entry->second.phase = phase;
        entry->second.since = Now();
    }
}

void CSshStartups::MarkExcused(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.excused = true;
    }
}

int CSshStartups::Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_mapEntries.size());
}

bool CSshStartups::HeldBack(const CStdStr& client) {
    const CStdStr address = g_ClientAddressKey(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsHeldBack(address, Now());
}

void CSshStartups::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

void CSshStartups::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

void CSshStartups::SetIdleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleAge = age;
}

void CSshStartups::ForgetPenalties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapPenaltyEnd.clear();
}

CSshStartups& CSshStartups::Process() {
    static CSshStartups startups;
    return startups;
}
