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
          other_domain_serves
              ? std::move(other_domain_serves)
              : [](const std::string& domain) { return g_OtherDomainServesSftp(domain); }),
      m_line(LineLimits(limits)) {}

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

CFairShare::Limits CSshThreadSlots::LineLimits(Limits limits) {
    CFairShare::Limits line;
    // As many as the places kept for accounts without a session; an account waits once.
    line.capacity = static_cast<size_t>(std::max(limits.reserve, 1));
    line.member_room = {0, 1};
    line.group_part = {1, 2};
    line.member_cap = 1;
    return line;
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
                                                          const CShareOwner& owner,
                                                          Clock::time_point now,
                                                          std::chrono::milliseconds idle_age) {
    const Refusal why = Check(m_share, address, owner);
    if (m_share.Held(owner) != 0 || (why != Refusal::Domain && why != Refusal::Total)) {
        return m_mapEntries.end();
    }
    const auto idle = [&](const Entry& entry) {
        const std::shared_ptr<const CUnitActivity>& activity = entry.yielding.activity;
        return entry.yielding.drop && activity && !activity->Working() &&
               now - activity->Last() >= idle_age;
    };
    std::set<CShareOwner> idle_accounts;
    for (const auto& [id, entry] : m_mapEntries) {
        if (idle(entry)) {
            idle_accounts.insert(entry.account);
        }
    }
    if (idle_accounts.empty()) {
        return m_mapEntries.end();
    }
    // The heaviest account with an idle session: of the newcomer's domain when that is full,
    // else of the domain holding the most.
    CShareOwner giver;
    if (!m_share.Heaviest(
            [&](const CShareOwner& account) {
                return idle_accounts.count(account) != 0 &&
                       (why != Refusal::Domain || account.group == owner.group);
            },
            giver)) {
        return m_mapEntries.end();
    }
    // Far more than an equal part: twice what each account running sessions there, and the
    // newcomer, would hold alike. Accounts near an equal part keep what they hold.
    const size_t sharing = m_share.Members(giver.group) + (giver.group == owner.group ? 1 : 0);
    if (m_share.Held(giver) * sharing < 2 * m_share.Held(giver.group)) {
        return m_mapEntries.end();
    }
    // Of the accounts as heavy as that one, the session idle longest.
    auto chosen = m_mapEntries.end();
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        const CShareOwner& account = entry->second.account;
        if (!idle(entry->second) || m_share.Held(account.group) != m_share.Held(giver.group) ||
            m_share.Held(account) != m_share.Held(giver) ||
            (account.group == owner.group) != (giver.group == owner.group)) {
            continue;
        }
        if (chosen == m_mapEntries.end() ||
            entry->second.yielding.activity->Last() < chosen->second.yielding.activity->Last()) {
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

bool CSshThreadSlots::MayFallIdle(const CStdStr& address, const CShareOwner& owner,
                                  Clock::time_point now) {
    return Giver(address, owner, now, std::chrono::milliseconds(0)) != m_mapEntries.end();
}

CSshThreadSlots::Slot CSshThreadSlots::Acquire(const CStdStr& client, const CStdStr& domain,
                                               const CStdStr& user, Refusal& why, Yielding yielding,
                                               Turn* turn) {
    const CStdStr address = g_ClientAddressKey(client);
    const CShareOwner account = g_ShareOwnerOfAccount(domain, user);
    DropFunction drop;
    GaveWay told;
    uint64_t id = 0;
    // The turn ends: the account got a slot, or is refused without one.
    bool turn_over = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        const auto place = turn && *turn ? m_mapWaiting.find(turn->key()) : m_mapWaiting.end();
        const bool waited = place != m_mapWaiting.end();
        const bool newcomer = m_share.Held(account) == 0;
        const size_t ahead = newcomer ? m_line.Ahead(account.group, waited ? place->first : 0) : 0;
        why = Check(m_share, address, account);
        const bool for_room = why == Refusal::Domain || why == Refusal::Total;
        if (ahead > 0 && (why == Refusal::None || for_room)) {
            // A place that freed or fell idle goes to those of the domain who came before.
            if (why == Refusal::None) {
                why = waited ? place->second : m_mapWaiting.at(m_line.First(account.group));
            }
        } else if (for_room) {
            const auto giver = Giver(address, account, now, m_idleAge);
            if (giver != m_mapEntries.end()) {
                const Entry& gone = giver->second;
                told.account = gone.user;
                told.account_sessions = static_cast<int>(m_share.Held(gone.account));
                told.domain_sessions = static_cast<int>(m_share.Held(gone.account.group));
                told.idle = std::chrono::duration_cast<std::chrono::seconds>(
                    now - gone.yielding.activity->Last());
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
        } else if (turn && newcomer && (why == Refusal::Domain || why == Refusal::Total)) {
            if (waited) {
                turn_over = false;
            } else if (ahead > 0 || MayFallIdle(address, account, now)) {
                const uint64_t turn_id = m_nNextId++;
                if (m_line.Join(turn_id, account).joined) {
                    m_mapWaiting.emplace(turn_id, why);
                    *turn = Turn(this, turn_id);
                    turn_over = false;
                }
            }
        }
    }
    // Out of the budget already: it ends now, whatever became of the newcomer.
    if (drop) {
        drop(told);
    }
    if (turn && turn_over) {
        turn->Release();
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
    // A session gives way to it now, or may fall idle while it waits in line.
    const Clock::time_point now = Clock::now();
    if (Giver(address, account, now, m_idleAge) != m_mapEntries.end() ||
        ((m_line.Ahead(account.group, 0) > 0 || MayFallIdle(address, account, now)) &&
         m_line.MayJoin(account))) {
        return Refusal::None;
    }
    return why;
}

int CSshThreadSlots::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_line.Size());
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
    m_line.SetLimits(LineLimits(limits));
}

CSshThreadSlots::Limits CSshThreadSlots::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

void CSshThreadSlots::SetIdleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleAge = age;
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
    // Gone already when it gave way to another account; or a turn.
    m_line.Leave(id);
    m_mapWaiting.erase(id);
}

CSshThreadSlots& CSshThreadSlots::Process() {
    static CSshThreadSlots slots;
    return slots;
}
