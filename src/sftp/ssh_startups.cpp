#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <set>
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
    // Strangers each holding one place must not keep a newcomer out: the idlest of them goes.
    share.newcomer_displaces_equal = true;
    return share;
}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop, Refusal& why,
                                         ArrivalProbe arrivals, Turn* turn) {
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    Giving giving_way;
    uint64_t id = 0;
    why = Refusal::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        ++m_nDecision;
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
                    if (full && turn) {
                        if (!*turn && m_setWaiting.size() < MostWaiting()) {
                            *turn = Turn(this, m_nNextId);
                            m_setWaiting.insert(m_nNextId++);
                        }
                        if (*turn) {
                            why = Refusal::Waiting;
                        }
                    }
                    return Ticket();
                }
            }
        }
        id = m_nNextId++;
        Entry entry;
        entry.owner = owner;
        entry.admitted = now;
        entry.drop = std::move(drop);
        entry.arrivals = std::move(arrivals);
        m_mapEntries.emplace(id, std::move(entry));
        m_share.Take(owner);
    }
    if (giving_way) {
        giving_way.drop(giving_way.reason);
    }
    // Its wait is over: the turn goes (it takes the lock).
    if (turn) {
        turn->Release();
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

std::optional<CSshStartups::Clock::time_point> CSshStartups::LastProgress(
    const Entry& entry) const {
    if (entry.arrivals && entry.probed_in != m_nDecision) {
        entry.arrived = entry.arrivals();
        entry.probed_in = m_nDecision;
    }
    std::optional<Clock::time_point> last = entry.stepped;
    if (entry.arrived && (!last || *entry.arrived > *last)) {
        last = entry.arrived;
    }
    return last;
}

CSshStartups::Clock::duration CSshStartups::Quiet(const Entry& entry, Clock::time_point now) const {
    const std::optional<Clock::time_point> last = LastProgress(entry);
    // Bytes may have come before the place was given.
    return now - (last ? std::max(*last, entry.admitted) : entry.admitted);
}

bool CSshStartups::MakesProgress(const Entry& entry, Clock::time_point now) const {
    const std::optional<Clock::time_point> last = LastProgress(entry);
    return last && now - *last < m_idleAge;
}

bool CSshStartups::IsStuck(const Entry& entry, Clock::time_point now) const {
    if (entry.phase == Phase::Authenticating || MakesProgress(entry, now)) {
        return false;
    }
    // A client that has sent something has the idle age; one that never did, the stale age.
    return Quiet(entry, now) >= (LastProgress(entry) ? m_idleAge : m_staleAge);
}

template <typename Qualifies>
CSshStartups::Entries::iterator CSshStartups::Idlest(Clock::time_point now,
                                                     const Qualifies& qualifies) {
    auto idlest = m_mapEntries.end();
    Clock::duration longest{};
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (!qualifies(entry->second)) {
            continue;
        }
        const Clock::duration quiet = Quiet(entry->second, now);
        if (idlest == m_mapEntries.end() || quiet > longest) {
            idlest = entry;
            longest = quiet;
        }
    }
    return idlest;
}

CSshStartups::Giving CSshStartups::TakeStuck(const CShareOwner* owner, Clock::time_point now) {
    const auto stuck = Idlest(now, [&](const Entry& entry) {
        return (!owner || entry.owner == *owner) && IsStuck(entry, now);
    });
    if (stuck == m_mapEntries.end()) {
        return Giving();
    }
    const GiveWay reason = stuck->second.phase == Phase::KeyExchange
                               ? GiveWay::StuckInKeyExchange
                               : GiveWay::SilentAfterKeyExchange;
    return Giving{Take(stuck), reason};
}

CSshStartups::Giving CSshStartups::TakeBeyondShare(Clock::time_point now) {
    const size_t share = static_cast<size_t>(std::max(m_limits.per_address, 0));
    // Only a connection not making progress goes, and not one authenticating: the address's
    // burst was let in while the pool had room, and its logins go on.
    const auto gives = [&](const Entry& entry) {
        return entry.phase != Phase::Authenticating && !MakesProgress(entry, now);
    };
    std::set<CShareOwner> beyond;
    for (const auto& [id, entry] : m_mapEntries) {
        if (m_share.Held(entry.owner) > share && gives(entry)) {
            beyond.insert(entry.owner);
        }
    }
    CShareOwner heaviest;
    if (!m_share.Heaviest([&](const CShareOwner& one) { return beyond.count(one) != 0; },
                          heaviest)) {
        return Giving();
    }
    const auto idlest =
        Idlest(now, [&](const Entry& entry) { return entry.owner == heaviest && gives(entry); });
    if (idlest == m_mapEntries.end()) {
        return Giving();
    }
    return Giving{Take(idlest), GiveWay::BeyondAddressShare};
}

CSshStartups::Giving CSshStartups::TakeForNewcomer(const CShareOwner& newcomer,
                                                   Clock::time_point now) {
    const auto gives = [&](const Entry& entry) { return !MakesProgress(entry, now); };
    std::set<CShareOwner> idle_owners;
    for (const auto& [id, entry] : m_mapEntries) {
        if (gives(entry)) {
            idle_owners.insert(entry.owner);
        }
    }
    const CFairShare::Verdict verdict = m_share.Ask(
        newcomer, 1, [&](const CShareOwner& one) { return idle_owners.count(one) != 0; });
    if (!verdict.has_giver) {
        return Giving();
    }
    const CShareOwner& giver = verdict.giver;
    GiveWay reason = GiveWay::IdlestOfEqualHolders;
    if (giver.group != newcomer.group) {
        if (m_share.Held(giver.group) > m_share.Held(newcomer.group) + 1) {
            reason = GiveWay::BusiestBlock;
        }
    } else if (m_share.Held(giver) > m_share.Held(newcomer) + 1) {
        reason = GiveWay::BusiestAddress;
    }
    // The share names the first of equally heavy owners; of all of them the idlest connection
    // goes.
    const auto as_heavy = [&](const CShareOwner& one) {
        return m_share.Held(one.group) == m_share.Held(giver.group) &&
               m_share.Held(one) == m_share.Held(giver) &&
               (one.group == newcomer.group) == (giver.group == newcomer.group);
    };
    const auto idlest =
        Idlest(now, [&](const Entry& entry) { return as_heavy(entry.owner) && gives(entry); });
    if (idlest == m_mapEntries.end()) {
        return Giving();
    }
    return Giving{Take(idlest), reason};
}

CSshStartups::DropFunction CSshStartups::Take(Entries::iterator entry) {
    DropFunction drop = std::move(entry->second.drop);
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
    // Gone already when it gave way to a newcomer; or a turn that is given up.
    if (entry == m_mapEntries.end()) {
        m_setWaiting.erase(id);
        return;
    }
    // Ended without a login, and not for another connection.
    if (!entry->second.excused) {
        Penalise(entry->second.owner.member, Now());
    }
    Remove(entry);
}

void CSshStartups::Mark(uint64_t id, Phase phase) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end() && entry->second.phase < phase) {
        entry->second.phase = phase;
        entry->second.stepped = Now();
    }
}

void CSshStartups::MarkExcused(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.excused = true;
    }
}

size_t CSshStartups::MostWaiting() const {
    return static_cast<size_t>(std::max(m_limits.full, 0) / 2);
}

int CSshStartups::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_setWaiting.size());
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
