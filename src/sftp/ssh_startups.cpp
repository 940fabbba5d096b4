#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/ip_address.h"

void CSshStartups::Ticket::KeysExchanged() {
    if (owner()) {
        owner()->MarkKeysExchanged(key());
    }
}

CSshStartups::CSshStartups(Limits limits, PercentSource percent)
    : m_limits(limits), m_percent(std::move(percent)), m_random(std::random_device{}()) {}

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop) {
    const CStdStr address = g_ClientAddressKey(client);
    DropFunction giving_way;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_mapAddress.find(address);
        const int from_address = found == m_mapAddress.end() ? 0 : found->second;
        const int pending = static_cast<int>(m_mapEntries.size());
        const bool busy = pending >= m_limits.start || pending >= m_limits.full;
        if (busy && from_address >= m_limits.per_address) {
            giving_way = TakeStale(&address);
            if (!giving_way) {
                return Ticket();
            }
        } else if (busy) {
            giving_way = TakeBeyondShare();
            if (!giving_way && (pending >= m_limits.full || EarlyDrop(pending))) {
                giving_way = TakeStale(nullptr);
                if (!giving_way) {
                    return Ticket();
                }
            }
        }
        id = m_nNextId++;
        m_mapEntries.emplace(id, Entry{address, Clock::now(), false, std::move(drop)});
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

CSshStartups::DropFunction CSshStartups::TakeStale(const CStdStr* address) {
    const Clock::time_point stale_before = Clock::now() - m_staleAge;
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (entry->second.since > stale_before) {
            break;  // the rest are younger still
        }
        if (!entry->second.keys_exchanged && (!address || entry->second.address == *address)) {
            return Take(entry);
        }
    }
    return DropFunction();
}

CSshStartups::DropFunction CSshStartups::TakeBeyondShare() {
    const auto heaviest = std::max_element(
        m_mapAddress.begin(), m_mapAddress.end(),
        [](const auto& one, const auto& other) { return one.second < other.second; });
    if (heaviest == m_mapAddress.end() || heaviest->second <= m_limits.per_address) {
        return DropFunction();
    }
    // A copy: taking the address's last entry erases its count.
    const CStdStr address = heaviest->first;
    if (DropFunction stale = TakeStale(&address)) {
        return stale;
    }
    // The youngest has come the shortest way.
    for (auto entry = m_mapEntries.rbegin(); entry != m_mapEntries.rend(); ++entry) {
        if (!entry->second.keys_exchanged && entry->second.address == address) {
            return Take(std::next(entry).base());
        }
    }
    return DropFunction();
}

CSshStartups::DropFunction CSshStartups::Take(std::map<uint64_t, Entry>::iterator entry) {
    DropFunction drop = std::move(entry->second.drop);
    Remove(entry);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [] {};
    }
    return drop;
}

void CSshStartups::Remove(std::map<uint64_t, Entry>::iterator entry) {
    const auto address = m_mapAddress.find(entry->second.address);
    if (address != m_mapAddress.end() && --address->second <= 0) {
        m_mapAddress.erase(address);
    }
    m_mapEntries.erase(entry);
}

void CSshStartups::Leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    // Gone already when it gave way to a newcomer.
    if (entry != m_mapEntries.end()) {
        Remove(entry);
    }
}

void CSshStartups::MarkKeysExchanged(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.keys_exchanged = true;
    }
}

int CSshStartups::Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_mapEntries.size());
}

void CSshStartups::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

void CSshStartups::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

CSshStartups& CSshStartups::Process() {
    static CSshStartups startups;
    return startups;
}
