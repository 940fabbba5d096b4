#include "core/connection_budget.h"

#include <utility>

namespace {

// Waiting connections ask often: the lines are walked again once a place was given back, else no
// sooner than this after the last walk, so a place that fell idle waits at most this for them.
constexpr std::chrono::milliseconds kLineServeGap{20};

}  // namespace

// A browser opens about six connections to a site; an address behind which several people sit
// still fits in 64, on the web clients and on the administration site each. The administration
// site keeps 128 of the 1,024 places for itself, and a domain may hold three quarters of the
// rest, all of them for its visitors however many connections each holds: a newcomer takes the
// place of an idle connection rather than one kept empty for it. One signed-in account holds a
// quarter of the web clients' places, and the lines hold a quarter of their pools.
const CConnectionBudget::Limits CConnectionBudget::kHttpLimits = {
    64, 8, {896, 0, 224}, 672, {128, 16, 32}, 224};

void CConnectionBudget::Ticket::HeadComplete() {
    if (owner()) {
        owner()->MarkStage(key(), Stage::Progress);
    }
}

bool CConnectionBudget::Ticket::SignedIn(const CStdStr& account) {
    return !owner() || account.empty() || owner()->MoveToAccount(key(), account);
}

void CConnectionBudget::Calls::Run() {
    for (DropFunction& drop : drops) {
        if (drop) {
            drop();
        }
    }
    for (auto& [admitted, ticket] : admissions) {
        admitted(std::move(ticket));
    }
}

CConnectionBudget::CConnectionBudget(const Limits& limits)
    : m_limits(limits),
      // Another domain's visitors may come at any time.
      m_sites{CFairShare(ShareLimits(limits.Sites, limits.LightAddress, limits.DomainShare),
                         [](const std::string&) { return true; }),
              {},
              CWaitingLine(limits.Sites.Line)},
      m_administration{CFairShare(ShareLimits(limits.Administration, limits.LightAddress,
                                              limits.Administration.Total)),
                       {},
                       CWaitingLine(limits.Administration.Line)} {}

CFairShare::Limits CConnectionBudget::ShareLimits(const Pool& pool, std::size_t light,
                                                  std::size_t domain_share) {
    CFairShare::Limits share;
    share.capacity = pool.Total;
    share.group_part = {domain_share, pool.Total};
    share.member_room = {pool.Reserve, pool.Total};
    share.member_light = light;
    share.units_give_way = true;
    return share;
}

CConnectionBudget::Ticket CConnectionBudget::Acquire(Site site, const CStdStr& domain,
                                                     const CStdStr& address, DropFunction drop,
                                                     CShareLevel* refused) {
    return Acquire(site, domain, address, std::move(drop), refused, AdmitFunction(), nullptr);
}

CConnectionBudget::Ticket CConnectionBudget::Acquire(Site site, const CStdStr& domain,
                                                     const CStdStr& address, DropFunction drop,
                                                     CShareLevel* refused, AdmitFunction admitted,
                                                     uint64_t* waiting) {
    const CShareOwner owner{site == Site::Domain ? std::string(domain) : std::string(),
                            std::string(address)};
    Calls calls;
    uint64_t id = 0;
    std::shared_ptr<CUnitActivity> activity;
    CShareLevel level = CShareLevel::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PoolState& pool = StateOf(site);
        // What freed or fell idle since the line was last walked is for those who wait in it,
        // not for whoever reconnects first.
        ServeLine(site, calls);
        if (CountOf(pool.addresses, address) >= m_limits.PerAddress) {
            level = CShareLevel::Member;
        } else {
            id = Admit(site, owner, address, drop, calls, level, activity);
        }
        // Only a full pool or a full domain makes a newcomer wait; an address at its own part
        // does not.
        if (id == 0 && admitted && waiting &&
            (level == CShareLevel::Server || level == CShareLevel::Group)) {
            const uint64_t place = m_nNextId++;
            // The line is shared by address block, whatever the domain.
            const CWaitingLine::Joined joined =
                pool.line.Join(place, g_ShareOwnerOfAddress(address));
            if (joined.joined) {
                const auto pushed_out = m_waiters.find(joined.pushed_out);
                if (pushed_out != m_waiters.end()) {
                    calls.admissions.emplace_back(std::move(pushed_out->second.admitted), Ticket());
                    m_waiters.erase(pushed_out);
                }
                m_waiters.emplace(
                    place, Waiter{site, owner, address, std::move(drop), std::move(admitted)});
                *waiting = place;
            }
        }
    }
    if (refused) {
        *refused = level;
    }
    calls.Run();
    return id != 0 ? Ticket(this, id, std::move(activity)) : Ticket();
}

uint64_t CConnectionBudget::Admit(Site site, const CShareOwner& owner, const CStdStr& address,
                                  DropFunction& drop, Calls& calls, CShareLevel& refused,
                                  std::shared_ptr<CUnitActivity>& activity) {
    PoolState& pool = StateOf(site);
    const Givers givers = GiversOf(site, Clock::now());
    const auto gives = [&givers](const CShareOwner& holder) { return givers.count(holder) != 0; };
    CFairShare::Verdict verdict = pool.share.Ask(owner, 1, gives);
    if (!verdict.Granted()) {
        DropFunction giving_way = TakeIdlest(site, owner, verdict, gives);
        if (giving_way) {
            calls.drops.push_back(std::move(giving_way));
            verdict = pool.share.Ask(owner, 1, gives);
        }
    }
    refused = verdict.refused;
    if (!verdict.Granted()) {
        return 0;
    }
    const uint64_t id = m_nNextId++;
    const Clock::time_point now = Clock::now();
    activity = std::make_shared<CUnitActivity>(now, m_floor);
    m_mapEntries.emplace(id,
                         Entry{site, owner, address, now, Stage::Head, activity, std::move(drop)});
    pool.share.Take(owner);
    ++pool.addresses[address];
    return id;
}

void CConnectionBudget::ServeLine(Site site, Calls& calls) {
    PoolState& pool = StateOf(site);
    if (pool.line.Empty()) {
        return;
    }
    // Waiters of a domain holding as much as one refused in this walk are refused alike: the
    // walk costs a question per kind of waiter, not per waiter, until someone is let in.
    std::set<std::pair<std::string, std::size_t>> refused_alike;
    pool.line.Serve([&](uint64_t place) {
        const auto found = m_waiters.find(place);
        if (found == m_waiters.end()) {
            return true;
        }
        Waiter& waiter = found->second;
        if (CountOf(pool.addresses, waiter.address) >= m_limits.PerAddress) {
            return false;
        }
        const auto alike = std::make_pair(waiter.owner.group, pool.share.Held(waiter.owner));
        if (refused_alike.count(alike) != 0) {
            return false;
        }
        CShareLevel level = CShareLevel::None;
        std::shared_ptr<CUnitActivity> activity;
        const uint64_t id =
            Admit(site, waiter.owner, waiter.address, waiter.drop, calls, level, activity);
        if (id == 0) {
            refused_alike.insert(alike);
            return false;
        }
        refused_alike.clear();
        calls.admissions.emplace_back(std::move(waiter.admitted),
                                      Ticket(this, id, std::move(activity)));
        m_waiters.erase(found);
        return true;
    });
}

void CConnectionBudget::Serve() {
    Calls calls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        if (!m_bPlaceFreed && now - m_lastServe < kLineServeGap) {
            return;
        }
        m_lastServe = now;
        m_bPlaceFreed = false;
        ServeLine(Site::Domain, calls);
        ServeLine(Site::Administration, calls);
    }
    calls.Run();
}

bool CConnectionBudget::StopWaiting(uint64_t waiting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_waiters.find(waiting);
    if (found == m_waiters.end()) {
        return false;
    }
    StateOf(found->second.site).line.Leave(waiting);
    m_waiters.erase(found);
    return true;
}

bool CConnectionBudget::MayGiveWay(const Entry& entry, Clock::time_point now) const {
    if (entry.activity->Working()) {
        return false;
    }
    switch (entry.stage) {
        case Stage::Head:
            // Bytes do not move the deadline: a head that trickles is not sending a request.
            return now - entry.since >= m_staleAge;
        case Stage::Progress:
            return !entry.activity->KeepsFloor(now);
    }
    return false;
}

CConnectionBudget::Clock::time_point CConnectionBudget::IdleSince(const Entry& entry) {
    return entry.stage == Stage::Head ? entry.activity->Last() : entry.activity->FloorUntil();
}

CConnectionBudget::Givers CConnectionBudget::GiversOf(Site site, Clock::time_point now) const {
    Givers givers;
    for (const auto& [id, entry] : m_mapEntries) {
        if (entry.site == site && MayGiveWay(entry, now)) {
            givers.insert(entry.owner);
        }
    }
    return givers;
}

CConnectionBudget::DropFunction CConnectionBudget::TakeIdlest(Site site, const CShareOwner& owner,
                                                              const CFairShare::Verdict& verdict,
                                                              const MayGive& gives) {
    // Only a full pool or a full domain makes room; an address at its own part does not.
    if (verdict.refused != CShareLevel::Server && verdict.refused != CShareLevel::Group) {
        return DropFunction();
    }
    const Clock::time_point now = Clock::now();
    auto giver = m_mapEntries.end();
    if (verdict.has_giver) {
        giver = Idlest(site, &verdict.giver, owner, verdict.refused, now);
    }
    if (giver == m_mapEntries.end()) {
        giver = Idlest(site, nullptr, owner, verdict.refused, now);
    }
    if (giver == m_mapEntries.end()) {
        return DropFunction();
    }
    // Nobody gives way for a newcomer that would still be refused without it.
    CFairShare trial = StateOf(site).share;
    trial.Give(giver->second.owner);
    if (!trial.Ask(owner, 1, gives).Granted()) {
        return DropFunction();
    }
    DropFunction drop = std::move(giver->second.drop);
    Remove(giver);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [] {};
    }
    return drop;
}

CConnectionBudget::Entries::iterator CConnectionBudget::Idlest(Site site, const CShareOwner* holder,
                                                               const CShareOwner& asker,
                                                               CShareLevel refused,
                                                               Clock::time_point now) {
    const CFairShare& share = StateOf(site).share;
    // The owners the share ranks as heavy as the one it named: of as heavy a group and as heavy
    // a member, on the same side of the asker's group.
    const auto as_heavy = [&](const CShareOwner& candidate) {
        return share.Held(candidate.group) == share.Held(holder->group) &&
               share.Held(candidate) == share.Held(*holder) &&
               (candidate.group == asker.group) == (holder->group == asker.group);
    };
    auto chosen = m_mapEntries.end();
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        const Entry& candidate = entry->second;
        if (candidate.site != site || !MayGiveWay(candidate, now)) {
            continue;
        }
        if (holder ? !as_heavy(candidate.owner)
                   : (refused == CShareLevel::Group && candidate.owner.group != asker.group) ||
                         // Among equals only for a newcomer holding less: no two trade places.
                         share.Held(candidate.owner) <= share.Held(asker)) {
            continue;
        }
        if (chosen == m_mapEntries.end()) {
            chosen = entry;
            continue;
        }
        const CShareOwner& held = chosen->second.owner;
        // The heaviest owner first; of equals the connection idle since the longest, and of
        // those the first admitted.
        if (share.Lighter(held, candidate.owner) ||
            (!share.Lighter(candidate.owner, held) &&
             IdleSince(candidate) < IdleSince(chosen->second))) {
            chosen = entry;
        }
    }
    return chosen;
}

void CConnectionBudget::Remove(Entries::iterator entry) {
    PoolState& pool = StateOf(entry->second.site);
    pool.share.Give(entry->second.owner);
    const auto address = pool.addresses.find(entry->second.address);
    if (address != pool.addresses.end() && --address->second == 0) {
        pool.addresses.erase(address);
    }
    m_mapEntries.erase(entry);
    m_bPlaceFreed = true;
}

std::size_t CConnectionBudget::CountOf(const std::map<CStdStr, std::size_t>& counts,
                                       const CStdStr& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

CShareOwner CConnectionBudget::AccountOwner(const CStdStr& domain, const CStdStr& account) {
    CShareOwner owner = g_ShareOwnerOfAccount(domain, account);
    // No address key holds a blank, so an account never shares a member with an address.
    owner.member = "account " + owner.member;
    return owner;
}

void CConnectionBudget::Leave(uint64_t id) {
    Calls calls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_mapEntries.find(id);
        // Gone already when it gave way to a newcomer.
        if (entry == m_mapEntries.end()) {
            return;
        }
        const Site site = entry->second.site;
        Remove(entry);
        // The place goes to whoever waits first.
        ServeLine(site, calls);
    }
    calls.Run();
}

void CConnectionBudget::MarkStage(uint64_t id, Stage stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    // Stages only move forward.
    if (entry == m_mapEntries.end() || entry->second.stage >= stage) {
        return;
    }
    entry->second.stage = stage;
    entry->second.activity->Credit(Clock::now() + m_firstProgress);
}

bool CConnectionBudget::MoveToAccount(uint64_t id, const CStdStr& account) {
    DropFunction giving_way;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_mapEntries.find(id);
        if (entry == m_mapEntries.end() || entry->second.site != Site::Domain ||
            m_limits.PerAccount == 0) {
            return true;
        }
        const CShareOwner owner = AccountOwner(entry->second.owner.group, account);
        if (entry->second.owner == owner) {
            return true;
        }
        PoolState& pool = StateOf(Site::Domain);
        if (pool.share.Held(owner) >= m_limits.PerAccount) {
            // The account's own idlest connection makes room for its new request, when one may.
            const Clock::time_point now = Clock::now();
            auto idlest = m_mapEntries.end();
            for (auto other = m_mapEntries.begin(); other != m_mapEntries.end(); ++other) {
                if (other->second.owner == owner && MayGiveWay(other->second, now) &&
                    (idlest == m_mapEntries.end() ||
                     IdleSince(other->second) < IdleSince(idlest->second))) {
                    idlest = other;
                }
            }
            if (idlest == m_mapEntries.end()) {
                return false;
            }
            giving_way = std::move(idlest->second.drop);
            Remove(idlest);
        }
        pool.share.Give(entry->second.owner);
        pool.share.Take(owner);
        entry->second.owner = owner;
    }
    if (giving_way) {
        giving_way();
    }
    return true;
}

std::size_t CConnectionBudget::InUse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapEntries.size();
}

std::size_t CConnectionBudget::InUse(const CStdStr& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountOf(m_sites.addresses, address) + CountOf(m_administration.addresses, address);
}

std::size_t CConnectionBudget::InUse(Site site) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StateOf(site).share.Held();
}

std::size_t CConnectionBudget::Waiting(Site site) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StateOf(site).line.Size();
}

std::size_t CConnectionBudget::InUseByAccount(const CStdStr& domain, const CStdStr& account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sites.share.Held(AccountOwner(domain, account));
}

CFloorRate CConnectionBudget::Floor() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_floor;
}

void CConnectionBudget::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

void CConnectionBudget::SetFloor(CFloorRate floor, std::chrono::milliseconds first_progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_floor = floor;
    m_firstProgress = first_progress;
}

CConnectionBudget& CConnectionBudget::Http() {
    static CConnectionBudget budget(kHttpLimits);
    return budget;
}
