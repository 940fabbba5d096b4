#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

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
      m_line(LineCapacity(limits)),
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

size_t CSshStartups::LineCapacity(Limits limits) {
    return static_cast<size_t>(std::max(2 * limits.full, 1));
}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop, Refusal& why,
                                         BacklogProbe backlog, Turn* turn) {
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    std::vector<Giving> givings;
    uint64_t id = 0;
    // The newcomer's turn ends: it got a place, or it is refused.
    bool turn_over = false;
    why = Refusal::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        ++m_nDecision;
        Serve(now, givings);
        if (turn && *turn) {
            const auto decided = m_mapDecided.find(turn->key());
            if (decided != m_mapDecided.end()) {
                id = decided->second.entry;
                why = id != 0 ? Refusal::None : decided->second.refused;
                const auto kept = m_mapEntries.find(id);
                if (kept != m_mapEntries.end()) {
                    // Its deadlines run from now.
                    kept->second.kept = false;
                    kept->second.stepped = now;
                } else if (id != 0) {
                    // Gone meanwhile.
                    id = 0;
                    why = Refusal::Full;
                }
                // Taken over: the turn's end must not give the place back.
                m_mapDecided.erase(decided);
                turn_over = true;
            } else {
                why = Refusal::Waiting;
            }
        } else {
            Giving giving;
            // Those already waiting come first.
            if (m_line.Empty() && Decide(owner, now, false, giving, why)) {
                id = Place(owner, std::move(drop), std::move(backlog), now);
                if (giving) {
                    givings.push_back(std::move(giving));
                }
            } else {
                if (!m_line.Empty()) {
                    why = Refusal::Full;
                }
                if (why == Refusal::Full && turn) {
                    const uint64_t turn_id = m_nNextId++;
                    if (JoinLine(turn_id, Waiter{owner, std::move(drop), std::move(backlog)})) {
                        *turn = Turn(this, turn_id);
                        why = Refusal::Waiting;
                    }
                }
            }
        }
    }
    for (Giving& giving : givings) {
        giving.drop(giving.reason);
    }
    // Its wait is over (the release takes the lock).
    if (turn && turn_over) {
        turn->Release();
    }
    return id != 0 ? Ticket(this, id) : Ticket();
}

bool CSshStartups::Decide(const CShareOwner& owner, Clock::time_point now, bool waited,
                          Giving& giving, Refusal& why) {
    const int from_address = static_cast<int>(m_share.Held(owner));
    const int pending = static_cast<int>(m_share.Held());
    const bool full = pending >= m_limits.full;
    const bool busy = pending >= m_limits.start || full;
    why = Refusal::None;
    if (busy && from_address >= m_limits.per_address) {
        why = Refusal::Address;
    } else if (busy && IsHeldBack(owner.member, now)) {
        why = Refusal::HeldBack;
    }
    if (why != Refusal::None) {
        giving = TakeStuck(&owner, now);
        if (giving) {
            why = Refusal::None;
        }
        return static_cast<bool>(giving);
    }
    if (!busy) {
        return true;
    }
    giving = TakeBeyondShare(now);
    // An address without a place is not dropped early: a user's first connection gets in; nor is
    // one whose turn in the line has come.
    if (giving || !(full || (!waited && from_address > 0 && EarlyDrop(pending)))) {
        return true;
    }
    // In a full pool the share names whose connection goes; a stuck one of any address only
    // where it names none.
    if (full) {
        giving = TakeForNewcomer(owner, now);
    }
    if (!giving) {
        giving = TakeStuck(nullptr, now);
    }
    if (!giving) {
        why = full ? Refusal::Full : Refusal::EarlyDrop;
    }
    return static_cast<bool>(giving);
}

uint64_t CSshStartups::Place(const CShareOwner& owner, DropFunction drop, BacklogProbe backlog,
                             Clock::time_point now, bool kept) {
    const uint64_t id = m_nNextId++;
    Entry entry;
    entry.owner = owner;
    entry.stepped = now;
    entry.kept = kept;
    entry.drop = std::move(drop);
    entry.backlog = std::move(backlog);
    m_mapEntries.emplace(id, std::move(entry));
    m_share.Take(owner);
    return id;
}

void CSshStartups::Serve(Clock::time_point now, std::vector<Giving>& givings) {
    for (uint64_t first = m_line.First(); first != 0; first = m_line.First()) {
        Waiter& waiter = m_mapWaiting.at(first);
        Giving giving;
        Refusal why = Refusal::None;
        const bool placed = Decide(waiter.owner, now, true, giving, why);
        if (!placed && why == Refusal::Full) {
            return;
        }
        // Its place is kept until it comes for it; or it learns then why it has none.
        Decided& decided = m_mapDecided[first];
        if (placed) {
            decided.entry =
                Place(waiter.owner, std::move(waiter.drop), std::move(waiter.backlog), now, true);
            if (giving) {
                givings.push_back(std::move(giving));
            }
        } else {
            decided.refused = why;
        }
        LeaveLine(first);
    }
}

bool CSshStartups::JoinLine(uint64_t id, Waiter waiter) {
    const CWaitingLine::Joined joined = m_line.Join(id, waiter.owner);
    if (joined.pushed_out != 0) {
        // Refused as it would have been without a line.
        m_mapDecided[joined.pushed_out].refused = Refusal::Full;
        m_mapWaiting.erase(joined.pushed_out);
    }
    if (joined.joined) {
        m_mapWaiting.emplace(id, std::move(waiter));
    }
    return joined.joined;
}

void CSshStartups::LeaveLine(uint64_t id) {
    m_line.Leave(id);
    m_mapWaiting.erase(id);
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

bool CSshStartups::ServerOwes(const Entry& entry) const {
    if (entry.answering || entry.kept) {
        return true;
    }
    if (entry.backlog && entry.probed_in != m_nDecision) {
        entry.behind = entry.backlog();
        entry.probed_in = m_nDecision;
    }
    return entry.backlog && entry.behind;
}

bool CSshStartups::IsStuck(const Entry& entry, Clock::time_point now) const {
    return Overdue(entry, now) >= Clock::duration::zero() && !ServerOwes(entry);
}

template <typename Qualifies>
CSshStartups::Entries::iterator CSshStartups::Idlest(Clock::time_point now,
                                                     const Qualifies& qualifies) {
    auto idlest = m_mapEntries.end();
    Clock::duration furthest{};
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (!qualifies(entry->second) || !IsStuck(entry->second, now)) {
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
        if (m_share.Held(entry.owner) > share && IsStuck(entry, now)) {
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
        if (IsStuck(entry, now)) {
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
        // Gone already when it gave way to a newcomer; or a turn given up, waiting or with a
        // place kept for it that it no longer takes (its address earns nothing for that).
        LeaveLine(id);
        const auto decided = m_mapDecided.find(id);
        if (decided != m_mapDecided.end()) {
            const auto kept = m_mapEntries.find(decided->second.entry);
            if (kept != m_mapEntries.end()) {
                Remove(kept);
            }
            m_mapDecided.erase(decided);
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
    return static_cast<int>(m_line.Size());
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
    m_line.SetCapacity(LineCapacity(limits));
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
