#include "sftp/ssh_startups.h"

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
        if (ShouldRefuse(from_address)) {
            const bool address_full = from_address >= m_limits.per_address;
            giving_way = TakeStale(address_full ? &address : nullptr);
            if (!giving_way) {
                return Ticket();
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

bool CSshStartups::ShouldRefuse(int from_address) {
    const int pending = static_cast<int>(m_mapEntries.size());
    if (from_address >= m_limits.per_address || pending >= m_limits.full) {
        return true;
    }
    if (pending < m_limits.start) {
        return false;
    }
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
        if (entry->second.keys_exchanged || (address && entry->second.address != *address)) {
            continue;
        }
        DropFunction drop = std::move(entry->second.drop);
        Remove(entry);
        // A connection without a way to end it still gives its place up.
        if (!drop) {
            drop = [] {};
        }
        return drop;
    }
    return DropFunction();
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
