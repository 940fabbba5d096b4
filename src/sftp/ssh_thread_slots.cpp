#include "sftp/ssh_thread_slots.h"

#include "core/ip_address.h"
#include "domain/session_factories.h"

CSshThreadSlots::CSshThreadSlots(Limits limits) : m_limits(limits) {}

CStdStr CSshThreadSlots::AccountKey(const CStdStr& domain, const CStdStr& user) {
    // A store may match names without regard to case: one account under several spellings
    // still has one share. Names never hold a line feed, so no two accounts share a key.
    CStdStr name = user;
    name.MakeLower();
    return domain + "\n" + name;
}

int CSshThreadSlots::CountOf(const std::map<CStdStr, int>& counts, const CStdStr& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void CSshThreadSlots::Decrement(std::map<CStdStr, int>& counts, const CStdStr& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second <= 0) {
        counts.erase(found);
    }
}

bool CSshThreadSlots::DomainAtShare(const CStdStr& domain) const {
    const int from_domain = CountOf(m_mapDomain, domain);
    return from_domain > 0 && 2 * (from_domain + 1) > m_limits.total - (m_nRunning - from_domain) &&
           g_OtherDomainServesSftp(domain);
}

CSshThreadSlots::Slot CSshThreadSlots::Acquire(const CStdStr& client, const CStdStr& domain,
                                               const CStdStr& user, Refusal& why) {
    Key key{g_ClientAddressKey(client), domain, AccountKey(domain, user)};
    std::lock_guard<std::mutex> lock(m_mutex);
    const int from_account = CountOf(m_mapAccount, key.account);
    const int left_by_others = m_limits.total - m_limits.reserve - (m_nRunning - from_account);
    if (m_nRunning >= m_limits.total) {
        why = Refusal::Total;
    } else if (CountOf(m_mapAddress, key.address) >= m_limits.per_address) {
        why = Refusal::Address;
    } else if (from_account > 0 && 2 * (from_account + 1) > left_by_others) {
        why = Refusal::Account;
    } else if (DomainAtShare(key.domain)) {
        why = Refusal::Domain;
    } else {
        why = Refusal::None;
        ++m_nRunning;
        ++m_mapAddress[key.address];
        ++m_mapDomain[key.domain];
        ++m_mapAccount[key.account];
        return Slot(this, std::move(key));
    }
    return Slot();
}

CSshThreadSlots::Refusal CSshThreadSlots::Peek(const CStdStr& client, const CStdStr& domain) {
    const CStdStr address = g_ClientAddressKey(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nRunning >= m_limits.total) {
        return Refusal::Total;
    }
    if (CountOf(m_mapAddress, address) >= m_limits.per_address) {
        return Refusal::Address;
    }
    if (DomainAtShare(domain)) {
        return Refusal::Domain;
    }
    return Refusal::None;
}

int CSshThreadSlots::Running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRunning;
}

int CSshThreadSlots::Running(const CStdStr& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountOf(m_mapDomain, domain);
}

int CSshThreadSlots::Running(const CStdStr& domain, const CStdStr& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountOf(m_mapAccount, AccountKey(domain, user));
}

void CSshThreadSlots::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

CSshThreadSlots::Limits CSshThreadSlots::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

void CSshThreadSlots::Give(const Key& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nRunning;
    Decrement(m_mapAddress, key.address);
    Decrement(m_mapDomain, key.domain);
    Decrement(m_mapAccount, key.account);
}

CSshThreadSlots& CSshThreadSlots::Process() {
    static CSshThreadSlots slots;
    return slots;
}
