#include "sftp/ssh_thread_slots.h"

#include "core/ip_address.h"
#include "domain/session_factories.h"

CSshThreadSlots::CSshThreadSlots(Limits limits, CFairShare::GroupsMayCome other_domain_serves)
    : m_limits(limits),
      m_share(
          ShareLimits(limits),
          other_domain_serves ? std::move(other_domain_serves) : [](const std::string& domain) {
              return g_OtherDomainServesSftp(domain);
          }) {}

CFairShare::Limits CSshThreadSlots::ShareLimits(Limits limits) {
    CFairShare::Limits share;
    share.capacity = limits.total > 0 ? static_cast<size_t>(limits.total) : 0;
    // Sessions are not taken back from a logged-in user: the room for newcomers is kept.
    share.member_room = {limits.reserve > 0 ? static_cast<size_t>(limits.reserve) : 0,
                         share.capacity > 0 ? share.capacity : 1};
    share.member_part = {1, 2};
    share.group_part = {1, 2};
    // Only a domain serving SFTP gets new sessions: the others' running ones leave it alone.
    share.holders_contest = false;
    return share;
}

CSshThreadSlots::Refusal CSshThreadSlots::Check(const CStdStr& address,
                                                const CShareOwner& owner) const {
    if (m_share.Held() >= static_cast<size_t>(m_limits.total)) {
        return Refusal::Total;
    }
    const auto from_address = m_mapAddress.find(address);
    if (from_address != m_mapAddress.end() && from_address->second >= m_limits.per_address) {
        return Refusal::Address;
    }
    switch (m_share.Ask(owner).refused) {
        case CShareLevel::None:
            return Refusal::None;
        case CShareLevel::Group:
            return Refusal::Domain;
        case CShareLevel::Member:
            return Refusal::Account;
        case CShareLevel::Server:
            break;
    }
    return Refusal::Total;
}

CSshThreadSlots::Slot CSshThreadSlots::Acquire(const CStdStr& client, const CStdStr& domain,
                                               const CStdStr& user, Refusal& why) {
    Key key{g_ClientAddressKey(client), g_ShareOwnerOfAccount(domain, user)};
    std::lock_guard<std::mutex> lock(m_mutex);
    why = Check(key.address, key.account);
    if (why != Refusal::None) {
        return Slot();
    }
    m_share.Take(key.account);
    ++m_mapAddress[key.address];
    return Slot(this, std::move(key));
}

CSshThreadSlots::Refusal CSshThreadSlots::Peek(const CStdStr& client, const CStdStr& domain) {
    const CStdStr address = g_ClientAddressKey(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    // No account has an empty name: this one runs no session.
    return Check(address, CShareOwner{std::string(domain), std::string()});
}

int CSshThreadSlots::Running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_share.Held());
}

int CSshThreadSlots::Running(const CStdStr& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_share.Held(std::string(domain)));
}

int CSshThreadSlots::Running(const CStdStr& domain, const CStdStr& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_share.Held(g_ShareOwnerOfAccount(domain, user)));
}

void CSshThreadSlots::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
    m_share.SetLimits(ShareLimits(limits));
}

CSshThreadSlots::Limits CSshThreadSlots::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

void CSshThreadSlots::Give(const Key& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_share.Give(key.account);
    const auto from_address = m_mapAddress.find(key.address);
    if (from_address != m_mapAddress.end() && --from_address->second <= 0) {
        m_mapAddress.erase(from_address);
    }
}

CSshThreadSlots& CSshThreadSlots::Process() {
    static CSshThreadSlots slots;
    return slots;
}
