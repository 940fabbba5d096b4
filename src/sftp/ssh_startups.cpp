#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <utility>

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
      m_random(std::random_device{}()),
      m_share(ShareLimits(limits)) {}

CFairShare::Limits CSshStartups::ShareLimits(Limits limits) {
    CFairShare::Limits share;
    share.capacity = limits.full > 0 ? static_cast<size_t>(limits.full) : 0;
    share.group_room = {0, 1};
    share.member_room = {0, 1};
    share.units_give_way = true;
    // Strangers each holding one place must not keep a newcomer out.
    share.newcomer_displaces_equal = true;
    return share;
}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop, Refusal& why) {
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    Giving giving_way;
    uint64_t id = 0;
    why = Refusal::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        const int from_address = static_cast<int>(m_share.Held(owner));
        const int pending = static_cast<int>(m_share.Held());
        const bool full = pending >= m_limits.full;
        const bool busy = pending >= m_limits.start || full;
        if (busy && from_address >= m_limits.per_address) {
            why = Refusal::Address;
        } else if (busy && IsHeldBack(owner.member, now)) {
            why = Refusal::HeldBack;
        }
        if (why != Refusal::None) {
            giving_way = TakeStuck(&owner, now);
            if (!giving_way) {
                return Ticket();
            }
            why = Refusal::None;
        } else if (busy) {
            giving_way = TakeBeyondShare(now);
            // An address without a place is not dropped early: a user's first connection gets in.
            if (!giving_way && (full || (from_address > 0 && EarlyDrop(pending)))) {
                giving_way = TakeStuck(nullptr, now);
                if (!giving_way && full) {
                    giving_way = TakeForNewcomer(owner, now);
                }
                if (!giving_way) {
                    why = full ? Refusal::Full : Refusal::EarlyDrop;
                    return Ticket();
                }
            }
        }
        id = m_nNextId++;
        m_mapEntries.emplace(id, Entry{owner, now, Phase::KeyExchange, false, std::move(drop)});
        m_share.Take(owner);
    }
    if (giving_way) {
        giving_way.drop(giving_way.reason);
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

CSshStartups::Giving CSshStartups::TakeStuck(const CShareOwner* owner, Clock::time_point now) {
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if ((!owner || entry->second.owner == *owner) && IsStuck(entry->second, now)) {
            const GiveWay reason = entry->second.phase == Phase::KeyExchange
                                       ? GiveWay::StuckInKeyExchange
                                       : GiveWay::SilentAfterKeyExchange;
            return Giving{Take(entry, now), reason};
        }
    }
    return Giving();
}

CSshStartups::Giving CSshStartups::TakeBeyondShare(Clock::time_point now) {
    CShareOwner heaviest;
    const size_t share = static_cast<size_t>(std::max(m_limits.per_address, 0));
    if (!m_share.Heaviest([&](const CShareOwner& one) { return m_share.Held(one) > share; },
                          heaviest)) {
        return Giving();
    }
    if (Giving stuck = TakeStuck(&heaviest, now)) {
        stuck.reason = GiveWay::BeyondAddressShare;
        return stuck;
    }
    // The youngest has come the shortest way.
    for (auto entry = m_mapEntries.rbegin(); entry != m_mapEntries.rend(); ++entry) {
        if (entry->second.phase == Phase::KeyExchange && entry->second.owner == heaviest) {
            return Giving{Take(std::next(entry).base(), now), GiveWay::BeyondAddressShare};
        }
    }
    return Giving();
}

CSshStartups::Giving CSshStartups::TakeForNewcomer(const CShareOwner& newcomer,
                                                   Clock::time_point now) {
    const CFairShare::Verdict verdict = m_share.Ask(newcomer);
    if (!verdict.has_giver) {
        return Giving();
    }
    const CShareOwner& giver = verdict.giver;
    GiveWay reason = GiveWay::FirstOfEqualHolders;
    if (giver.group != newcomer.group) {
        if (m_share.Held(giver.group) > m_share.Held(newcomer.group) + 1) {
            reason = GiveWay::BusiestBlock;
        }
    } else if (m_share.Held(giver) > m_share.Held(newcomer) + 1) {
        reason = GiveWay::BusiestAddress;
    }
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (entry->second.owner == giver) {
            return Giving{Take(entry, now), reason};
        }
    }
    return Giving();
}

CSshStartups::DropFunction CSshStartups::Take(Entries::iterator entry, Clock::time_point now) {
    DropFunction drop = std::move(entry->second.drop);
    if (!entry->second.excused) {
        Penalise(entry->second.owner.member, now);
    }
    Remove(entry);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [](GiveWay) {};
    }
    return drop;
}

void CSshStartups::Remove(Entries::iterator entry) {
    m_share.Give(entry->second.owner);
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
    return static_cast<int>(m_share.Held());
}

bool CSshStartups::HeldBack(const CStdStr& client) {
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsHeldBack(owner.member, Now());
}

void CSshStartups::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
    m_share.SetLimits(ShareLimits(limits));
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
