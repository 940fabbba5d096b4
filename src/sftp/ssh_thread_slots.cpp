#include "sftp/ssh_thread_slots.h"

#include <algorithm>
#include <set>
#include <utility>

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
    // Sessions at work are not taken back from a logged-in user: the room for newcomers is kept.
    share.member_room = {limits.reserve > 0 ? static_cast<size_t>(limits.reserve) : 0,
                         share.capacity > 0 ? share.capacity : 1};
    share.member_part = {1, 2};
    share.group_part = {1, 2};
    // Only a domain serving SFTP gets new sessions: the others' running ones leave it alone.
    share.holders_contest = false;
    return share;
}

CSshThreadSlots::Refusal CSshThreadSlots::Check(const CFairShare& share, const CStdStr& address,
                                                const CShareOwner& owner) const {
    if (share.Held() >= static_cast<size_t>(m_limits.total)) {
        return Refusal::Total;
    }
    const auto from_address = m_mapAddress.find(address);
    if (from_address != m_mapAddress.end() && from_address->second >= m_limits.per_address) {
        return Refusal::Address;
    }
    switch (share.Ask(owner).refused) {
        case CShareLevel::None:
            return Refusal::None;
        case CShareLevel::Group:
            // Where the domain still lets in an account that runs no session, what is taken is
            // the account's own part of it.
            if (share.Held(owner) > 0 &&
                share.Ask(CShareOwner{owner.group, std::string()}).Granted()) {
                return Refusal::Account;
            }
            return Refusal::Domain;
        case CShareLevel::Member:
            return Refusal::Account;
        case CShareLevel::Server:
            break;
    }
    return Refusal::Total;
}

CSshThreadSlots::Entries::iterator CSshThreadSlots::Giver(const CStdStr& address,
                                                          const CShareOwner& owner) {
    const Refusal why = Check(m_share, address, owner);
    if (m_share.Held(owner) != 0 || (why != Refusal::Domain && why != Refusal::Total)) {
        return m_mapEntries.end();
    }
    const auto yields = [](const Entry& entry) {
        return entry.yielding.drop && entry.yielding.activity;
    };
    std::set<CShareOwner> yielding_accounts;
    for (const auto& [id, entry] : m_mapEntries) {
        if (yields(entry)) {
            yielding_accounts.insert(entry.account);
        }
    }
    // The heaviest account whose sessions may give way: of the newcomer's domain when that is
    // full, else of the domain holding the most.
    CShareOwner giver;
    if (!m_share.Heaviest(
            [&](const CShareOwner& account) {
                return yielding_accounts.count(account) != 0 &&
                       (why != Refusal::Domain || account.group == owner.group);
            },
            giver)) {
        return m_mapEntries.end();
    }
    // More than an equal part of what its domain holds, the newcomer counted among the sharers
    // where it is of that domain, and more than the one session the newcomer will hold.
    const size_t held = m_share.Held(giver);
    const size_t sharing = m_share.Members(giver.group) + (giver.group == owner.group ? 1 : 0);
    if (held < 2 || held * sharing <= m_share.Held(giver.group)) {
        return m_mapEntries.end();
    }
    // Of the accounts as heavy as that one, the session moving least: one not at work before
    // one at work, then the one whose last request came longest ago.
    auto chosen = m_mapEntries.end();
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        const CShareOwner& account = entry->second.account;
        if (!yields(entry->second) || m_share.Held(account.group) != m_share.Held(giver.group) ||
            m_share.Held(account) != held ||
            (account.group == owner.group) != (giver.group == owner.group)) {
            continue;
        }
        if (chosen == m_mapEntries.end()) {
            chosen = entry;
            continue;
        }
        const CUnitActivity& activity = *entry->second.yielding.activity;
        const CUnitActivity& best = *chosen->second.yielding.activity;
        if (std::make_pair(activity.Working(), activity.Last()) <
            std::make_pair(best.Working(), best.Last())) {
            chosen = entry;
        }
    }
    if (chosen == m_mapEntries.end()) {
        return chosen;
    }
    // Nobody gives way for a newcomer that would still be refused without it.
    CFairShare trial = m_share;
    trial.Give(chosen->second.account);
    return Check(trial, address, owner) == Refusal::None ? chosen : m_mapEntries.end();
}

CSshThreadSlots::Slot CSshThreadSlots::Acquire(const CStdStr& client, const CStdStr& domain,
                                               const CStdStr& user, Refusal& why,
                                               Yielding yielding) {
    const CStdStr address = g_ClientAddressKey(client);
    const CShareOwner account = g_ShareOwnerOfAccount(domain, user);
    DropFunction drop;
    GaveWay told;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        why = Check(m_share, address, account);
        if (why == Refusal::Domain || why == Refusal::Total) {
            const auto giver = Giver(address, account);
            if (giver != m_mapEntries.end()) {
                const Entry& gone = giver->second;
                told.account = gone.user;
                told.account_sessions = static_cast<int>(m_share.Held(gone.account));
                told.domain_sessions = static_cast<int>(m_share.Held(gone.account.group));
                told.idle = std::chrono::duration_cast<std::chrono::seconds>(
                    Clock::now() - gone.yielding.activity->Last());
                told.working = gone.yielding.activity->Working();
                drop = std::move(giver->second.yielding.drop);
                Remove(giver);
                why = Check(m_share, address, account);
            }
        }
        if (why == Refusal::None) {
            id = m_nNextId++;
            m_mapEntries.emplace(id, Entry{address, account, user, std::move(yielding)});
            m_share.Take(account);
            ++m_mapAddress[address];
        }
    }
    // Out of the budget already: it ends now, whatever became of the newcomer.
    if (drop) {
        drop(told);
    }
    return why == Refusal::None ? Slot(this, id) : Slot();
}

CSshThreadSlots::Refusal CSshThreadSlots::Peek(const CStdStr& client, const CStdStr& domain) {
    const CStdStr address = g_ClientAddressKey(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    // No account has an empty name: this one runs no session.
    const CShareOwner account{std::string(domain), std::string()};
    const Refusal why = Check(m_share, address, account);
    if (why != Refusal::Domain && why != Refusal::Total) {
        return why;
    }
    // A session gives way to it.
    return Giver(address, account) != m_mapEntries.end() ? Refusal::None : why;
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

void CSshThreadSlots::Remove(Entries::iterator entry) {
    m_share.Give(entry->second.account);
    const auto from_address = m_mapAddress.find(entry->second.address);
    if (from_address != m_mapAddress.end() && --from_address->second <= 0) {
        m_mapAddress.erase(from_address);
    }
    m_mapEntries.erase(entry);
}

void CSshThreadSlots::Give(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        Remove(entry);
        return;
    }
    // Gone already when it gave way to another account.
}

CSshThreadSlots& CSshThreadSlots::Process() {
    static CSshThreadSlots slots;
    return slots;
}
