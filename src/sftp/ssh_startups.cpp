#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

void CSshStartups::Ticket::Reached(Stage stage) {
    if (owner()) {
        owner()->Mark(key(), stage);
    }
}

void CSshStartups::Ticket::Answering(bool answering) {
    if (owner()) {
        owner()->MarkAnswering(key(), answering);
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
      m_lineShare(LineLimits(limits)),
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

CFairShare::Limits CSshStartups::LineLimits(Limits limits) {
    // A waiter gives its place in the line up by being refused; among equals nobody does, or
    // each newcomer would push out the one that came before it.
    return CFairShare::GivingWay(static_cast<size_t>(std::max(limits.full / 2, 1)));
}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop, Refusal& why,
                                         BacklogProbe backlog, Turn* turn) {
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    Giving giving_way;
    uint64_t id = 0;
    // The newcomer's turn ends: it got a place, or it is refused.
    bool turn_over = false;
    why = Refusal::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        ++m_nDecision;
        const bool waited = turn && *turn;
        // Those who came before are owed the places that free or fall idle first.
        size_t ahead = m_mapWaiting.size();
        if (waited) {
            const auto place = m_mapWaiting.find(turn->key());
            ahead = place == m_mapWaiting.end()
                        ? 0
                        : static_cast<size_t>(std::distance(m_mapWaiting.begin(), place));
            if (place == m_mapWaiting.end()) {
                // Pushed out of the line by a newcomer of a block waiting with less: refused as
                // without a line.
                why = Refusal::Full;
            }
        }
        const int from_address = static_cast<int>(m_share.Held(owner));
        const int pending = static_cast<int>(m_share.Held());
        const bool full = pending >= m_limits.full;
        const bool busy = pending >= m_limits.start || full;
        if (why != Refusal::None || ahead > 0) {
            why = Refusal::Full;
        } else if (busy && from_address >= m_limits.per_address) {
            why = Refusal::Address;
        } else if (busy && IsHeldBack(owner.member, now)) {
            why = Refusal::HeldBack;
        }
        if (why == Refusal::Address || why == Refusal::HeldBack) {
            giving_way = TakeStuck(&owner, now);
            if (giving_way) {
                why = Refusal::None;
            }
        } else if (why == Refusal::None && busy) {
            giving_way = TakeBeyondShare(now);
            // An address without a place is not dropped early: a user's first connection gets in.
            if (!giving_way && (full || (from_address > 0 && EarlyDrop(pending)))) {
                // In a full pool the share names whose idle connection goes; a stuck one of any
                // address only where it names none.
                if (full) {
                    giving_way = TakeForNewcomer(owner, now);
                }
                if (!giving_way) {
                    giving_way = TakeStuck(nullptr, now);
                }
                if (!giving_way) {
                    why = full ? Refusal::Full : Refusal::EarlyDrop;
                }
            }
        }
        if (why == Refusal::Full && turn) {
            if (!waited) {
                const uint64_t turn_id = m_nNextId++;
                if (JoinLine(turn_id, owner)) {
                    *turn = Turn(this, turn_id);
                }
            }
            if (*turn && m_mapWaiting.count(turn->key()) != 0) {
                why = Refusal::Waiting;
            }
        }
        if (why != Refusal::None) {
            turn_over = why != Refusal::Waiting;
        } else {
            id = m_nNextId++;
            Entry entry;
            entry.owner = owner;
            entry.stepped = now;
            entry.drop = std::move(drop);
            entry.backlog = std::move(backlog);
            m_mapEntries.emplace(id, std::move(entry));
            m_share.Take(owner);
            turn_over = true;
        }
    }
    if (giving_way) {
        giving_way.drop(giving_way.reason);
    }
    // Its wait is over (the release takes the lock).
    if (turn && turn_over) {
        turn->Release();
    }
    return id != 0 ? Ticket(this, id) : Ticket();
}

bool CSshStartups::JoinLine(uint64_t id, const CShareOwner& owner) {
    CFairShare::Verdict verdict = m_lineShare.Ask(owner);
    // Each round pushes one waiter out, so it ends.
    while (!verdict.Granted() && verdict.has_giver) {
        // The latest arrival of the giver's block among its addresses waiting with as many.
        auto pushed = m_mapWaiting.rbegin();
        while (pushed != m_mapWaiting.rend() &&
               (pushed->second.group != verdict.giver.group ||
                m_lineShare.Held(pushed->second) != m_lineShare.Held(verdict.giver))) {
            ++pushed;
        }
        if (pushed == m_mapWaiting.rend()) {
            return false;
        }
        LeaveLine(std::next(pushed).base());
        verdict = m_lineShare.Ask(owner);
    }
    if (!verdict.Granted()) {
        return false;
    }
    m_lineShare.Take(owner);
    m_mapWaiting.emplace(id, owner);
    return true;
}

void CSshStartups::LeaveLine(std::map<uint64_t, CShareOwner>::iterator waiter) {
    m_lineShare.Give(waiter->second);
    m_mapWaiting.erase(waiter);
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

std::chrono::milliseconds CSshStartups::Deadline(const Entry& entry) const {
    switch (entry.stage) {
        case Stage::Connected:
            return m_staleAge;
        case Stage::Authenticating:
            return m_typingGrace;
        case Stage::Identified:
        case Stage::KeyExchange:
        case Stage::KeysExchanged:
        case Stage::ServiceRequested:
            break;
    }
    return m_idleAge;
}

CSshStartups::Clock::duration CSshStartups::Overdue(const Entry& entry,
                                                    Clock::time_point now) const {
    return now - entry.stepped - Deadline(entry);
}

bool CSshStartups::AtWork(const Entry& entry, Clock::time_point now) const {
    if (entry.answering || Overdue(entry, now) < Clock::duration::zero()) {
        return true;
    }
    if (entry.backlog && entry.probed_in != m_nDecision) {
        entry.behind = entry.backlog();
        entry.probed_in = m_nDecision;
    }
    return entry.backlog && entry.behind;
}

template <typename Qualifies>
CSshStartups::Entries::iterator CSshStartups::Idlest(Clock::time_point now,
                                                     const Qualifies& qualifies) {
    auto idlest = m_mapEntries.end();
    Clock::duration furthest{};
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (!qualifies(entry->second) || AtWork(entry->second, now)) {
            continue;
        }
        const Clock::duration overdue = Overdue(entry->second, now);
        if (idlest == m_mapEntries.end() || overdue > furthest) {
            idlest = entry;
            furthest = overdue;
        }
    }
    return idlest;
}

CSshStartups::Giving CSshStartups::TakeStuck(const CShareOwner* owner, Clock::time_point now) {
    const auto stuck =
        Idlest(now, [&](const Entry& entry) { return !owner || entry.owner == *owner; });
    if (stuck == m_mapEntries.end()) {
        return Giving();
    }
    GiveWay reason = GiveWay::SilentAfterKeyExchange;
    if (stuck->second.stage < Stage::KeysExchanged) {
        reason = GiveWay::StuckInKeyExchange;
    } else if (stuck->second.stage == Stage::Authenticating) {
        reason = GiveWay::AuthenticationOverran;
    }
    return Giving{Take(stuck), reason};
}

CSshStartups::Giving CSshStartups::TakeBeyondShare(Clock::time_point now) {
    const size_t share = static_cast<size_t>(std::max(m_limits.per_address, 0));
    // Only a stuck connection goes: the address's burst was let in while the pool had room, and
    // its logins go on.
    std::set<CShareOwner> beyond;
    for (const auto& [id, entry] : m_mapEntries) {
        if (m_share.Held(entry.owner) > share && !AtWork(entry, now)) {
            beyond.insert(entry.owner);
        }
    }
    CShareOwner heaviest;
    if (!m_share.Heaviest([&](const CShareOwner& one) { return beyond.count(one) != 0; },
                          heaviest)) {
        return Giving();
    }
    const auto idlest = Idlest(now, [&](const Entry& entry) { return entry.owner == heaviest; });
    if (idlest == m_mapEntries.end()) {
        return Giving();
    }
    return Giving{Take(idlest), GiveWay::BeyondAddressShare};
}

CSshStartups::Giving CSshStartups::TakeForNewcomer(const CShareOwner& newcomer,
                                                   Clock::time_point now) {
    std::set<CShareOwner> idle_owners;
    for (const auto& [id, entry] : m_mapEntries) {
        if (!AtWork(entry, now)) {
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
    const auto idlest = Idlest(now, [&](const Entry& entry) { return as_heavy(entry.owner); });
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
    if (entry == m_mapEntries.end()) {
        // Gone already when it gave way to a newcomer; or a turn, given up or pushed out.
        const auto waiter = m_mapWaiting.find(id);
        if (waiter != m_mapWaiting.end()) {
            LeaveLine(waiter);
        }
        return;
    }
    // Ended without a login, and not for another connection.
    if (!entry->second.excused) {
        Penalise(entry->second.owner.member, Now());
    }
    Remove(entry);
}

void CSshStartups::Mark(uint64_t id, Stage stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end() && entry->second.stage < stage) {
        entry->second.stage = stage;
        entry->second.stepped = Now();
    }
}

void CSshStartups::MarkAnswering(uint64_t id, bool answering) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.answering = answering;
    }
}

void CSshStartups::MarkExcused(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.excused = true;
    }
}

int CSshStartups::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_mapWaiting.size());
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
    m_lineShare.SetLimits(LineLimits(limits));
}

void CSshStartups::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

void CSshStartups::SetIdleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleAge = age;
}

void CSshStartups::SetTypingGrace(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_typingGrace = grace;
}

void CSshStartups::ForgetPenalties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapPenaltyEnd.clear();
}

CSshStartups& CSshStartups::Process() {
    static CSshStartups startups;
    return startups;
}
