/*
 * Admits SSH connections that have not logged in to a bounded pool, and picks which one gives way
 * when it has no room. Admit first lets Serve hand places to those in line, then Decide judges the
 * newcomer, and Place books it in the entry map and the share counters. The ticket reports the
 * login's steps, which set the deadlines that make a connection stuck, and its end comes back
 * through Leave. One mutex guards the state: the helpers Admit calls expect it held, Leave and the
 * Mark methods take it themselves, and drop and answer callbacks run without it.
 */
#include "sftp/ssh_startups.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

// A ticket without an owner does nothing here. One whose connection has already given way still
// has its owner, but Mark then finds no entry under its id and changes nothing.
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

// With an empty percent source the early drop rolls m_random, and with an empty time source Now
// reads the steady clock. Both shares get the same capacity because they count the same
// connections, one by address and one by domain.
CSshStartups::CSshStartups(Limits limits, PercentSource percent, TimeSource now)
    : m_limits(limits),
      m_percent(std::move(percent)),
      m_now(std::move(now)),
      m_random(std::random_device{}()),
      m_share(ShareLimits(limits)),
      m_domainShare(CFairShare::GivingWay(ShareLimits(limits).capacity)) {}

// For example, 4,096 files give 512 places, busy from 256 on; 1,024 files or fewer give 128 and
// 64; 100,000 files would give 12,500 and are cut to 1,024 and 512. The clamp works on size_t
// before the cast, so a huge file limit cannot overflow the int.
CSshStartups::Limits CSshStartups::LimitsFor(size_t open_files) {
    const int full = static_cast<int>(std::clamp<size_t>(open_files / 8,
                                                         static_cast<size_t>(kDefaultLimits.full),
                                                         static_cast<size_t>(kMostPlaces)));
    return {full / 2, kDefaultLimits.rate, full, kDefaultLimits.per_address};
}

CFairShare::Limits CSshStartups::ShareLimits(Limits limits) {
    CFairShare::Limits share;
    // A negative limit must become zero here: cast straight to size_t it would turn into an
    // enormous capacity.
    share.capacity = limits.full > 0 ? static_cast<size_t>(limits.full) : 0;
    share.group_room = {0, 1};
    share.member_room = {0, 1};
    share.units_give_way = true;
    // Strangers each holding one place must not keep a newcomer out: the idlest of them goes.
    share.newcomer_displaces_equal = true;
    return share;
}

// A pool of 128 has lines of 256 in each domain; a pool of 0 still has a line of one.
size_t CSshStartups::LineCapacity(Limits limits) {
    return static_cast<size_t>(std::max(2 * limits.full, 1));
}

CSshStartups::Clock::time_point CSshStartups::Now() const { return m_now ? m_now() : Clock::now(); }

CSshStartups::Ticket CSshStartups::Admit(const CStdStr& client, DropFunction drop, Refusal& why,
                                         BacklogProbe backlog, Turn* turn, const Arrival& arrival) {
    const Holder holder{std::string(arrival.domain), g_ShareOwnerOfAddress(client)};
    std::vector<Giving> givings;
    uint64_t id = 0;
    // The newcomer's turn ends: it got a place, or it is refused.
    bool turn_over = false;
    why = Refusal::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Now();
        // A new number makes the probe results remembered in the entries stale, so ServerOwes asks
        // each connection afresh in this decision, and at most once.
        ++m_nDecision;
        // This has to come before the newcomer is judged: a place that came free since the last
        // decision would otherwise go to it rather than to the first in line.
        Serve(now, givings);
        // Asking again with a turn only collects what Serve decided. The drop and backlog passed
        // with this call are not used: the ones given on joining the line went into the entry when
        // the place was given.
        if (turn && *turn) {
            const auto decided = m_mapDecided.find(turn->key());
            if (decided != m_mapDecided.end()) {
                id = decided->second.entry;
                why = id != 0 ? Refusal::None : decided->second.refused;
                const auto kept = m_mapEntries.find(id);
                if (kept != m_mapEntries.end()) {
                    // Its deadlines run from now; it waited only once it had identified itself.
                    kept->second.kept = false;
                    kept->second.stepped = now;
                    kept->second.stage = std::max(kept->second.stage, Stage::Identified);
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
            // Those of its domain already waiting come first: with them in line nothing is stuck
            // (Serve gave it to them), and only an owner above its equal part gives way to it.
            if (Decide(holder, now, false, giving, why)) {
                id = Place(holder, std::move(drop), std::move(backlog), now);
                if (giving) {
                    givings.push_back(std::move(giving));
                }
            } else if (why == Refusal::Full && turn) {
                if (!arrival.identified) {
                    why = Refusal::Unidentified;
                } else {
                    // Turns and entries draw their ids from one counter, so no turn shares an id
                    // with an entry. Leave depends on this, as it is given either kind and looks
                    // among the entries first.
                    const uint64_t turn_id = m_nNextId++;
                    if (JoinLine(turn_id, Waiter{holder, std::move(drop), std::move(backlog)})) {
                        *turn = Turn(this, turn_id);
                        why = Refusal::Waiting;
                    }
                }
            }
        }
    }
    // A drop may release the connection's ticket, which leads to Leave and its lock; called with
    // the mutex held, that would deadlock. The entry is gone by now, so such a release adds no
    // penalty.
    for (Giving& giving : givings) {
        giving.drop(giving.reason);
    }
    if (arrival.answer &&
        (why == Refusal::None || why == Refusal::Waiting || why == Refusal::Unidentified)) {
        arrival.answer();
    }
    // Its wait is over (the release takes the lock).
    if (turn && turn_over) {
        turn->Release();
    }
    return id != 0 ? Ticket(this, id) : Ticket();
}

// The pool's own state changes here only by removing the connection that gives way, so a true
// result must be followed by Place, and the giving's drop must be called. With the default limits
// the pool is busy from 64 pending and full from 128; below 64 an address may go past its 10
// places.
bool CSshStartups::Decide(const Holder& holder, Clock::time_point now, bool waited, Giving& giving,
                          Refusal& why) {
    const CShareOwner& owner = holder.owner;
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
        // An address at its share or held back can only swap: one of its own stuck connections
        // goes and the newcomer takes its place, so its count does not grow.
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
    giving = full ? TakeForNewcomer(holder, now) : TakeStuck(nullptr, now);
    // Refusal::Full is the one answer that lets a newcomer join the line, and a waiter stay in it.
    // A waiter never gets EarlyDrop, since waited skips the roll.
    if (!giving) {
        why = full ? Refusal::Full : Refusal::EarlyDrop;
    }
    return static_cast<bool>(giving);
}

// Books the connection in the entry map and in three counters: by address, by domain, and by
// address within the domain. Remove undoes exactly these, so a change to one needs the same change
// in the other. Whoever gave way was removed in Decide, so in a full pool the count ends where it
// began.
uint64_t CSshStartups::Place(const Holder& holder, DropFunction drop, BacklogProbe backlog,
                             Clock::time_point now, bool kept) {
    const uint64_t id = m_nNextId++;
    Entry entry;
    entry.domain = holder.domain;
    entry.owner = holder.owner;
    entry.stepped = now;
    entry.kept = kept;
    entry.drop = std::move(drop);
    entry.backlog = std::move(backlog);
    m_mapEntries.emplace(id, std::move(entry));
    ++m_nChanges;
    m_share.Take(holder.owner);
    m_domainShare.Take(CShareOwner{holder.domain, holder.domain});
    // This must follow the domain's own Take above, because DomainShare sizes the share to what
    // m_domainShare says the domain holds.
    DomainShare(holder.domain, false).Take(holder.owner);
    return id;
}

void CSshStartups::Serve(Clock::time_point now, std::vector<Giving>& givings) {
    // Waiters ask again every little while: while nothing that frees a place has happened since
    // the last look found none, and no connection has passed its deadline, none is asked.
    if (m_nChanges == m_nChangesServed && now < m_servedUntil) {
        return;
    }
    // A domain whose first waiter found no place has the others of its line wait behind it.
    std::set<std::string> full_domains;
    // Turn ids rise with arrival, so walking the map visits each domain's waiters in order of
    // arrival, with the domains interleaved.
    for (auto waiting = m_mapWaiting.begin(); waiting != m_mapWaiting.end();) {
        const uint64_t id = waiting->first;
        Waiter& waiter = waiting->second;
        if (full_domains.count(waiter.holder.domain) != 0) {
            ++waiting;
            continue;
        }
        Giving giving;
        Refusal why = Refusal::None;
        const bool placed = Decide(waiter.holder, now, true, giving, why);
        // Only a full pool keeps a waiter in line. If its address has meanwhile reached its share
        // or is held back, its wait ends with that reason.
        if (!placed && why == Refusal::Full) {
            full_domains.insert(waiter.holder.domain);
            ++waiting;
            continue;
        }
        // Its place is kept until it comes for it; or it learns then why it has none.
        Decided& decided = m_mapDecided[id];
        if (placed) {
            decided.entry =
                Place(waiter.holder, std::move(waiter.drop), std::move(waiter.backlog), now, true);
            if (giving) {
                givings.push_back(std::move(giving));
            }
        } else {
            decided.refused = why;
        }
        // The iterator moves on first, because LeaveLine erases the waiter it points at.
        ++waiting;
        LeaveLine(id);
    }
    // The count is read after the places were given, so that this look's own changes do not call
    // for another. With nobody left waiting the look expires at once, and one who joins later is
    // examined at the next decision.
    m_nChangesServed = m_nChanges;
    m_servedUntil = full_domains.empty() ? now : NextDeadline(now);
}

// Bounds how long Serve may skip its look. An entry that entered its key exchange at 10 s with an
// idle age of 2 s yields 12 s: before then it cannot become stuck. With no entries the result is
// the largest time, and only a counted change brings on a new look.
CSshStartups::Clock::time_point CSshStartups::NextDeadline(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, entry] : m_mapEntries) {
        const Clock::time_point deadline = entry.stepped + Deadline(entry);
        if (deadline <= now) {
            // Past its deadline yet not stuck: the server owes it, and may stop owing any time.
            return now;
        }
        next = std::min(next, deadline);
    }
    return next;
}

bool CSshStartups::JoinLine(uint64_t id, Waiter waiter) {
    const std::string domain = waiter.holder.domain;
    CWaitingLine& line = m_mapLines.try_emplace(domain, LineCapacity(m_limits)).first->second;
    const CWaitingLine::Joined joined = line.Join(id, waiter.holder.owner);
    // Ids start at 1, so 0 means nobody was pushed out. The one pushed out keeps its turn and
    // finds this refusal when it next calls Admit.
    if (joined.pushed_out != 0) {
        // Refused as it would have been without a line.
        m_mapDecided[joined.pushed_out].refused = Refusal::Full;
        m_mapWaiting.erase(joined.pushed_out);
    }
    // A domain keeps a line only while someone stands in it, so a line created just above that
    // took nobody is dropped again.
    if (joined.joined) {
        m_mapWaiting.emplace(id, std::move(waiter));
    } else if (line.Empty()) {
        m_mapLines.erase(domain);
    }
    return joined.joined;
}

// An id that is not waiting is ignored, which lets Leave call this for any id. The waiter is
// erased last because its domain is needed to find the line.
void CSshStartups::LeaveLine(uint64_t id) {
    const auto waiter = m_mapWaiting.find(id);
    if (waiter == m_mapWaiting.end()) {
        return;
    }
    const auto line = m_mapLines.find(waiter->second.holder.domain);
    if (line != m_mapLines.end()) {
        line->second.Leave(id);
        if (line->second.Empty()) {
            m_mapLines.erase(line);
        }
    }
    m_mapWaiting.erase(waiter);
}

bool CSshStartups::EarlyDrop(int pending) {
    // OpenSSH's early drop: the chance rises linearly from rate at start to 100 at full.
    const int span = m_limits.full - m_limits.start;
    // With the default limits, 65 pending give 30 + 70 * 1 / 64 = 31 percent and 96 give 30 + 70 *
    // 32 / 64 = 65. Multiplying before dividing keeps the integer division from rounding the slope
    // to nothing, and the span of at least 1 avoids a division by zero.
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

// An entry that stepped at 10 s with a deadline of 2 s is at -0.5 s at 11.5 s, and at zero at 12
// s, which IsStuck already counts as past.
CSshStartups::Clock::duration CSshStartups::Overdue(const Entry& entry,
                                                    Clock::time_point now) const {
    return now - entry.stepped - Deadline(entry);
}

bool CSshStartups::ServerOwes(const Entry& entry) const {
    if (entry.answering || entry.kept) {
        return true;
    }
    // Remembering the answer keeps one decision consistent: a connection found stuck while
    // candidates are gathered is still stuck when Idlest looks for it. The probe runs with the
    // mutex held, so it must not call back into this object's locking methods.
    if (entry.backlog && entry.probed_in != m_nDecision) {
        entry.behind = entry.backlog();
        entry.probed_in = m_nDecision;
    }
    return entry.backlog && entry.behind;
}

bool CSshStartups::IsStuck(const Entry& entry, Clock::time_point now) const {
    // The deadline is tested first, so a connection within it is not probed here.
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
        // The strict comparison keeps the lower id on a tie: of entries 3 s, 5 s and 5 s past
        // their deadlines, the second is chosen.
        if (idlest == m_mapEntries.end() || overdue > furthest) {
            idlest = entry;
            furthest = overdue;
        }
    }
    return idlest;
}

template <typename Qualifies>
CSshStartups::Entries::iterator CSshStartups::MovingLeast(Clock::time_point now,
                                                          const Qualifies& qualifies) {
    auto least = m_mapEntries.end();
    bool least_owed = false;
    Clock::duration furthest{};
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (entry->second.kept || !qualifies(entry->second)) {
            continue;
        }
        const bool owed = ServerOwes(entry->second);
        const Clock::duration overdue = Overdue(entry->second, now);
        // What the server owes outranks time: an entry 20 s short of its deadline that is owed
        // nothing goes before one 10 s past it that the server owes. Between two alike in this,
        // one 5 s short goes before one 20 s short.
        if (least == m_mapEntries.end() || (least_owed && !owed) ||
            (owed == least_owed && overdue > furthest)) {
            least = entry;
            least_owed = owed;
            furthest = overdue;
        }
    }
    return least;
}

CSshStartups::Giving CSshStartups::TakeStuck(const CShareOwner* owner, Clock::time_point now) {
    const auto stuck =
        Idlest(now, [&](const Entry& entry) { return !owner || entry.owner == *owner; });
    if (stuck == m_mapEntries.end()) {
        return Giving();
    }
    // The reason is worked out before Take erases the entry. The comparison relies on the order of
    // the Stage values; this first value stands for the stages KeysExchanged and ServiceRequested.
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
    // Only owners with a stuck connection are offered. With a share of 10, an address with 30
    // connections all at work would otherwise be named and hide one holding 14 of which one is
    // stuck.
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

CFairShare& CSshStartups::DomainShare(const std::string& domain, bool stuck_only) {
    CFairShare& share =
        m_mapDomainShares.try_emplace(domain, CFairShare::GivingWay(0)).first->second;
    // The limits are set anew on each call because the domain's holding changes with every place
    // given or taken. They stay on the shared object until the next call for the domain, so ask
    // the share right after choosing stuck_only.
    CFairShare::Limits limits = CFairShare::GivingWay(m_domainShare.Held(domain));
    // Strangers each holding one place must not keep a newcomer out: the idlest of them goes.
    limits.newcomer_displaces_equal = stuck_only;
    share.SetLimits(limits);
    return share;
}

CSshStartups::Giving CSshStartups::TakeForNewcomer(const Holder& newcomer, Clock::time_point now) {
    Giving giving = TakeStuckByShare(newcomer, now);
    if (!giving) {
        giving = TakeStuck(nullptr, now);
    }
    if (!giving) {
        giving = TakeOverPart(newcomer, now);
    }
    return giving;
}

CSshStartups::Giving CSshStartups::TakeStuckByShare(const Holder& newcomer, Clock::time_point now) {
    std::set<std::string> idle_domains;
    std::set<CShareOwner> idle_owners;
    for (const auto& [id, entry] : m_mapEntries) {
        if (IsStuck(entry, now)) {
            idle_domains.insert(entry.domain);
            if (entry.domain == newcomer.domain) {
                idle_owners.insert(entry.owner);
            }
        }
    }
    // A domain is counted as an owner whose group and member are both its name, so the class that
    // shares by block and address can share by domain too.
    const CShareOwner as_domain{newcomer.domain, newcomer.domain};
    const CFairShare::Verdict by_domain = m_domainShare.Ask(
        as_domain, 1, [&](const CShareOwner& one) { return idle_domains.count(one.group) != 0; });
    if (by_domain.has_giver && by_domain.giver.group != newcomer.domain) {
        // Of the domain above its part, the idlest stuck connection of its heaviest address.
        const std::string& domain = by_domain.giver.group;
        std::set<CShareOwner> its_idle;
        for (const auto& [id, entry] : m_mapEntries) {
            if (entry.domain == domain && IsStuck(entry, now)) {
                its_idle.insert(entry.owner);
            }
        }
        CShareOwner heaviest;
        // If this names nobody, the search goes on with the stuck connections of the newcomer's
        // own domain.
        if (DomainShare(domain, true)
                .Heaviest([&](const CShareOwner& one) { return its_idle.count(one) != 0; },
                          heaviest)) {
            const auto idlest = Idlest(now, [&](const Entry& entry) {
                return entry.domain == domain && entry.owner == heaviest;
            });
            if (idlest != m_mapEntries.end()) {
                return Giving{Take(idlest), GiveWay::BusiestDomain};
            }
        }
    }
    if (idle_owners.empty()) {
        return Giving();
    }
    CFairShare& share = DomainShare(newcomer.domain, true);
    const CFairShare::Verdict verdict = share.Ask(
        newcomer.owner, 1, [&](const CShareOwner& one) { return idle_owners.count(one) != 0; });
    if (!verdict.has_giver) {
        return Giving();
    }
    const CShareOwner& giver = verdict.giver;
    // The reason compares the giver with the newcomer as it would be once admitted. If the
    // newcomer's address holds 1, a giver in its block holding 2 is an equal (2 > 1 + 1 fails),
    // and one holding 3 is the busiest address.
    GiveWay reason = GiveWay::IdlestOfEqualHolders;
    if (giver.group != newcomer.owner.group) {
        if (share.Held(giver.group) > share.Held(newcomer.owner.group) + 1) {
            reason = GiveWay::BusiestBlock;
        }
    } else if (share.Held(giver) > share.Held(newcomer.owner) + 1) {
        reason = GiveWay::BusiestAddress;
    }
    // The share names the first of equally heavy owners; of all of them the idlest connection
    // goes.
    const auto as_heavy = [&](const CShareOwner& one) {
        return share.Held(one.group) == share.Held(giver.group) &&
               share.Held(one) == share.Held(giver) &&
               (one.group == newcomer.owner.group) == (giver.group == newcomer.owner.group);
    };
    const auto idlest = Idlest(now, [&](const Entry& entry) {
        return entry.domain == newcomer.domain && as_heavy(entry.owner);
    });
    if (idlest == m_mapEntries.end()) {
        return Giving();
    }
    return Giving{Take(idlest), reason};
}

CSshStartups::Giving CSshStartups::TakeOverPart(const Holder& newcomer, Clock::time_point now) {
    // A place kept for a waiter is the server's, not its owner's to give.
    std::set<std::string> holding_domains;
    for (const auto& [id, entry] : m_mapEntries) {
        if (!entry.kept) {
            holding_domains.insert(entry.domain);
        }
    }
    const CFairShare::Verdict by_domain =
        m_domainShare.Ask(CShareOwner{newcomer.domain, newcomer.domain}, 1,
                          [&](const CShareOwner& one) { return holding_domains.count(one.group); });
    if (by_domain.has_giver && by_domain.giver.group != newcomer.domain) {
        const std::string& domain = by_domain.giver.group;
        CShareOwner heaviest;
        if (DomainShare(domain, false).Heaviest({}, heaviest)) {
            // An owner whose places are all kept for waiters has none to give; the newcomer's own
            // domain is then tried.
            const auto least = MovingLeast(now, [&](const Entry& entry) {
                return entry.domain == domain && entry.owner == heaviest;
            });
            if (least != m_mapEntries.end()) {
                return Giving{Take(least), GiveWay::BusiestDomain};
            }
        }
    }
    // Without this check DomainShare would create an entry for a domain holding nothing, which
    // would stay until a connection of that domain came and went.
    if (m_domainShare.Held(newcomer.domain) == 0) {
        return Giving();
    }
    const CFairShare::Verdict verdict = DomainShare(newcomer.domain, false).Ask(newcomer.owner);
    if (!verdict.has_giver) {
        return Giving();
    }
    const CShareOwner giver = verdict.giver;
    const auto least = MovingLeast(now, [&](const Entry& entry) {
        return entry.domain == newcomer.domain && entry.owner == giver;
    });
    if (least == m_mapEntries.end()) {
        return Giving();
    }
    return Giving{Take(least), giver.group != newcomer.owner.group ? GiveWay::BlockOverEqualPart
                                                                   : GiveWay::AddressOverEqualPart};
}

CSshStartups::DropFunction CSshStartups::Take(Entries::iterator entry) {
    // The function is moved out before Remove destroys the entry. When the connection's ticket is
    // released later, Leave finds no entry, which is why giving way costs its address nothing.
    DropFunction drop = std::move(entry->second.drop);
    Remove(entry);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [](GiveWay) {};
    }
    return drop;
}

void CSshStartups::Remove(Entries::iterator entry) {
    // Tells Serve that a place may be free, so the lines are looked at again in the next decision
    // even before m_servedUntil.
    ++m_nChanges;
    const Entry& gone = entry->second;
    m_share.Give(gone.owner);
    m_domainShare.Give(CShareOwner{gone.domain, gone.domain});
    const auto domain = m_mapDomainShares.find(gone.domain);
    if (domain != m_mapDomainShares.end()) {
        domain->second.Give(gone.owner);
        if (domain->second.Held() == 0) {
            m_mapDomainShares.erase(domain);
        }
    }
    m_mapEntries.erase(entry);
}

void CSshStartups::Penalise(const CStdStr& address, Clock::time_point now) {
    // Room is needed only for an address not yet in the map. Penalties that have run out go first,
    // and only if that frees nothing does the one ending soonest go, so the map stays within its
    // limit.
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
    // A new address starts from the clock's epoch, so max counts from now. Four failed ends at one
    // moment leave 20 s, so the address is held back for the next 5 s, until less than 15 s
    // remain; at 118 s left, another end gives 120 s, not 123 s.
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
            // A refused turn has entry 0, which no connection has, so nothing is removed for it.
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
        // The penalty comes before Remove, which destroys the entry that holds the address.
        Penalise(entry->second.owner.member, Now());
    }
    Remove(entry);
}

// Stages only move forward, and a repeated step leaves the clock alone, so it cannot extend the
// deadline. With the default ages a step only moves the deadline later, so it frees no place and
// is not counted in m_nChanges.
void CSshStartups::Mark(uint64_t id, Stage stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end() && entry->second.stage < stage) {
        entry->second.stage = stage;
        entry->second.stepped = Now();
    }
}

// The stage's clock keeps running while the server answers: a login that began authenticating at 0
// s with a grace of 30 s is stuck as soon as an answer ends at 35 s. That can free a place, hence
// the counted change.
void CSshStartups::MarkAnswering(uint64_t id, bool answering) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.answering = answering;
        ++m_nChanges;
    }
}

void CSshStartups::MarkExcused(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry != m_mapEntries.end()) {
        entry->second.excused = true;
    }
}

// Waiters whose place is already kept or who are already refused are no longer counted here; a
// kept place counts in Pending.
int CSshStartups::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_mapWaiting.size());
}

int CSshStartups::Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_share.Held());
}

bool CSshStartups::HeldBack(const CStdStr& client) {
    // Penalties are stored under the owner's member, so the lookup must derive it in the same way
    // rather than use the client's text.
    const CShareOwner owner = g_ShareOwnerOfAddress(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsHeldBack(owner.member, Now());
}

// Nobody is dropped when the pool shrinks: it counts as full until enough connections have left.
// The shares within each domain need no update, as DomainShare resizes them whenever it is called.
void CSshStartups::SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nChanges;
    m_limits = limits;
    m_share.SetLimits(ShareLimits(limits));
    m_domainShare.SetLimits(CFairShare::GivingWay(ShareLimits(limits).capacity));
    for (auto& [domain, line] : m_mapLines) {
        line.SetCapacity(LineCapacity(limits));
    }
}

void CSshStartups::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The time until which the last look at the lines holds was worked out from the old ages, so
    // it must not be relied on any longer; the other two age setters count a change for the same
    // reason.
    ++m_nChanges;
    m_staleAge = age;
}

void CSshStartups::SetIdleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nChanges;
    m_idleAge = age;
}

void CSshStartups::SetTypingGrace(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nChanges;
    m_typingGrace = grace;
}

void CSshStartups::ForgetPenalties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nChanges;
    m_mapPenaltyEnd.clear();
}

// Built on the first call, which the language makes safe across threads, and with the default
// limits until SetLimits is called.
CSshStartups& CSshStartups::Process() {
    static CSshStartups startups;
    return startups;
}
