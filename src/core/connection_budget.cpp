#include "core/connection_budget.h"

#include <algorithm>
#include <utility>

#include "core/file_handle_budget.h"

namespace {

// Waiting connections ask often: the lines are walked again once a place was given back, else no
// sooner than this after the last walk, so a place that fell idle waits at most this for them.
constexpr std::chrono::milliseconds kLineServeGap{20};

}  // namespace

// A browser opens about six connections to a site; an address behind which several people sit
// still fits in 64, on the web clients and on the administration site each. The administration
// site keeps an eighth of the places for itself, and a domain may hold three quarters of the
// rest, all of them for its visitors however many connections each holds: a newcomer takes the
// place of an idle connection rather than one kept empty for it. One signed-in account holds a
// quarter of the web clients' places, and the lines hold a quarter of their pools.
const CConnectionBudget::Limits CConnectionBudget::kHttpLimits = {
    64, 8, {896, 0, 224}, 672, {128, 16, 32}, 224};

CConnectionBudget::Limits CConnectionBudget::LimitsFor(std::size_t open_files) {
    // A quarter of the descriptors, as the open files of transfers leave a quarter for sockets;
    // never fewer than the smallest limit always gave, and no more than an idle connection's
    // memory makes sensible.
    const std::size_t places = std::clamp<std::size_t>(
        open_files / 4, kHttpLimits.Sites.Total + kHttpLimits.Administration.Total, kMostPlaces);
    Limits limits = kHttpLimits;
    limits.Administration.Total = places / 8;
    limits.Administration.Reserve = limits.Administration.Total / 8;
    limits.Administration.Line = limits.Administration.Total / 4;
    limits.Sites.Total = places - limits.Administration.Total;
    limits.Sites.Line = limits.Sites.Total / 4;
    limits.DomainShare = limits.Sites.Total * 3 / 4;
    limits.PerAccount = limits.Sites.Total / 4;
    return limits;
}

void CConnectionBudget::Ticket::HeadComplete() {
    if (owner()) {
        owner()->MarkStage(key(), Stage::Progress);
    }
}

bool CConnectionBudget::Ticket::SignedIn(const CStdStr& account) {
    return !owner() || account.empty() || owner()->MoveToAccount(key(), account);
}

CShareLevel CConnectionBudget::Ticket::BeginLong() {
    return owner() ? owner()->MakeLong(key()) : CShareLevel::None;
}

void CConnectionBudget::Calls::Run() {
    for (auto& [drop, why] : drops) {
        if (drop) {
            drop(why);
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
              CWaitingLine(limits.Sites.Line),
              {},
              0},
      m_administration{CFairShare(ShareLimits(limits.Administration, limits.LightAddress,
                                              limits.Administration.Total)),
                       {},
                       CWaitingLine(limits.Administration.Line),
                       {},
                       0} {}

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
    const Clock::time_point now = Clock::now();
    std::shared_ptr<Givers> idle;
    const MayGive gives = LazyGivers(
        site, [this, now](const Entry& entry) { return MayGiveWay(entry, now); }, idle);
    CFairShare::Verdict verdict = pool.share.Ask(owner, 1, gives);
    if (!verdict.Granted()) {
        Yield why = Yield::Idle;
        DropFunction giving_way = TakeIdlest(site, owner, verdict, gives);
        if (!giving_way &&
            (verdict.refused == CShareLevel::Server || verdict.refused == CShareLevel::Group)) {
            why = Yield::OverPart;
            giving_way = TakeOverPart(site, pool.share, owner, false);
        }
        if (giving_way) {
            calls.drops.emplace_back(std::move(giving_way), why);
            idle.reset();
            verdict = pool.share.Ask(owner, 1, gives);
        }
    }
    refused = verdict.refused;
    if (!verdict.Granted()) {
        return 0;
    }
    const uint64_t id = m_nNextId++;
    activity = std::make_shared<CUnitActivity>(now, m_floor);
    m_mapEntries.emplace(id,
                         Entry{site, owner, address, now, Stage::Head, activity, std::move(drop)});
    pool.share.Take(owner);
    ++pool.addresses[address];
    return id;
}

CConnectionBudget::MayGive CConnectionBudget::LazyGivers(Site site, Qualifies qualifies,
                                                         std::shared_ptr<Givers>& cache) const {
    return [this, site, qualifies = std::move(qualifies), &cache](const CShareOwner& holder) {
        if (!cache) {
            cache = std::make_shared<Givers>();
            for (const auto& [id, entry] : m_mapEntries) {
                if (entry.site == site && qualifies(entry)) {
                    cache->insert(entry.owner);
                }
            }
        }
        return cache->count(holder) != 0;
    };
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

bool CConnectionBudget::AwaitRequest(Site site, const CStdStr& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PoolState& pool = StateOf(site);
    const Pool& limits = site == Site::Administration ? m_limits.Administration : m_limits.Sites;
    if (pool.awaiting_total >= limits.Line ||
        CountOf(pool.awaiting, address) >= m_limits.LightAddress) {
        return false;
    }
    ++pool.awaiting[address];
    ++pool.awaiting_total;
    return true;
}

void CConnectionBudget::StopAwaitingRequest(Site site, const CStdStr& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PoolState& pool = StateOf(site);
    const auto found = pool.awaiting.find(address);
    if (found == pool.awaiting.end()) {
        return;
    }
    if (--found->second == 0) {
        pool.awaiting.erase(found);
    }
    --pool.awaiting_total;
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

bool CConnectionBudget::AtClientsTurn(const Entry& entry) {
    return entry.stage == Stage::Progress && !entry.activity->Working();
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
        drop = [](Yield) {};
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

CConnectionBudget::DropFunction CConnectionBudget::TakeOverPart(Site site, const CFairShare& share,
                                                                const CShareOwner& owner,
                                                                bool long_only) {
    const Qualifies qualifies = [site, long_only](const Entry& entry) {
        return entry.site == site && (!long_only || entry.long_request) && AtClientsTurn(entry);
    };
    std::shared_ptr<Givers> busy;
    const MayGive gives = LazyGivers(site, qualifies, busy);
    // The share names a giver only above its equal part, and only for an owner within its own.
    const CFairShare::Verdict verdict = share.Ask(owner, 1, gives);
    if (verdict.Granted() || !verdict.has_giver) {
        return DropFunction();
    }
    const auto giver = LeastMoving(verdict.giver, qualifies);
    if (giver == m_mapEntries.end()) {
        return DropFunction();
    }
    DropFunction drop = std::move(giver->second.drop);
    Remove(giver);
    if (!drop) {
        drop = [](Yield) {};
    }
    return drop;
}

CConnectionBudget::Entries::iterator CConnectionBudget::LeastMoving(const CShareOwner& owner,
                                                                    const Qualifies& qualifies) {
    auto chosen = m_mapEntries.end();
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        if (entry->second.owner == owner && qualifies(entry->second) &&
            (chosen == m_mapEntries.end() ||
             entry->second.activity->FloorUntil() < chosen->second.activity->FloorUntil())) {
            chosen = entry;
        }
    }
    return chosen;
}

CFairShare& CConnectionBudget::LongsOf(const std::string& domain) {
    auto longs = m_longs.find(domain);
    if (longs == m_longs.end()) {
        longs = m_longs.emplace(domain, CFairShare(CFairShare::GivingWay(0))).first;
    }
    longs->second.SetCapacity(LongBoundOf(domain));
    return longs->second;
}

std::size_t CConnectionBudget::LongBoundOf(const std::string& domain) const {
    const std::size_t allowance = m_sites.share.GroupAllowance(domain);
    return allowance - CFairShare::NewcomerRoom(allowance, kOneTurnPart);
}

CShareLevel CConnectionBudget::MakeLong(uint64_t id) {
    Calls calls;
    CShareLevel refused = CShareLevel::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_mapEntries.find(id);
        if (entry == m_mapEntries.end() || entry->second.site != Site::Domain ||
            entry->second.long_request) {
            return CShareLevel::None;
        }
        const CShareOwner owner = entry->second.owner;
        CFairShare& longs = LongsOf(owner.group);
        const Clock::time_point now = Clock::now();
        CFairShare::Verdict verdict = longs.Ask(owner);
        if (!verdict.Granted()) {
            // An idle long request of an owner holding more goes first, the idlest of the
            // heaviest; else one moving least of an owner over its equal part.
            auto giver = m_mapEntries.end();
            for (auto other = m_mapEntries.begin(); other != m_mapEntries.end(); ++other) {
                const Entry& candidate = other->second;
                if (!candidate.long_request || candidate.owner.group != owner.group ||
                    !MayGiveWay(candidate, now) ||
                    longs.Held(candidate.owner) <= longs.Held(owner)) {
                    continue;
                }
                if (giver == m_mapEntries.end() ||
                    longs.Held(candidate.owner) > longs.Held(giver->second.owner) ||
                    (longs.Held(candidate.owner) == longs.Held(giver->second.owner) &&
                     IdleSince(candidate) < IdleSince(giver->second))) {
                    giver = other;
                }
            }
            DropFunction giving_way;
            Yield why = Yield::Idle;
            if (giver != m_mapEntries.end()) {
                giving_way = std::move(giver->second.drop);
                Remove(giver);
                if (!giving_way) {
                    giving_way = [](Yield) {};
                }
            } else {
                why = Yield::OverPart;
                giving_way = TakeOverPart(Site::Domain, longs, owner, true);
            }
            if (giving_way) {
                calls.drops.emplace_back(std::move(giving_way), why);
                // The place it gave up is for whoever waits first.
                ServeLine(Site::Domain, calls);
                verdict = LongsOf(owner.group).Ask(owner);
            }
        }
        // Whatever level of the long requests' share was full, it is the domain's part.
        refused = verdict.Granted() ? CShareLevel::None : CShareLevel::Group;
        const auto made = m_mapEntries.find(id);
        if (verdict.Granted() && made != m_mapEntries.end()) {
            LongsOf(owner.group).Take(owner);
            made->second.long_request = true;
        }
    }
    calls.Run();
    return refused;
}

void CConnectionBudget::Remove(Entries::iterator entry) {
    PoolState& pool = StateOf(entry->second.site);
    pool.share.Give(entry->second.owner);
    if (entry->second.long_request) {
        const auto longs = m_longs.find(entry->second.owner.group);
        if (longs != m_longs.end()) {
            longs->second.Give(entry->second.owner);
            if (longs->second.Held() == 0) {
                m_longs.erase(longs);
            }
        }
    }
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
        if (entry->second.long_request) {
            CFairShare& longs = LongsOf(owner.group);
            longs.Give(entry->second.owner);
            longs.Take(owner);
        }
        entry->second.owner = owner;
    }
    if (giving_way) {
        giving_way(Yield::Idle);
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

std::size_t CConnectionBudget::LongInUse(const CStdStr& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto longs = m_longs.find(domain);
    return longs == m_longs.end() ? 0 : longs->second.Held();
}

std::size_t CConnectionBudget::LongBound(const CStdStr& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return LongBoundOf(domain);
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

void CConnectionBudget::SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
    m_sites.share.SetLimits(ShareLimits(limits.Sites, limits.LightAddress, limits.DomainShare));
    m_sites.line.SetCapacity(limits.Sites.Line);
    m_administration.share.SetLimits(
        ShareLimits(limits.Administration, limits.LightAddress, limits.Administration.Total));
    m_administration.line.SetCapacity(limits.Administration.Line);
}

CConnectionBudget::Limits CConnectionBudget::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

CConnectionBudget& CConnectionBudget::Http() {
    // First used once the start-up raised the open-file limit, by the first connection.
    static CConnectionBudget budget(LimitsFor(g_OpenFileLimit()));
    return budget;
}
