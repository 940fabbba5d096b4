#include "core/connection_budget.h"

#include <utility>

// A browser opens about six connections to a site; an address behind which several people sit
// still fits in 64, on the web clients and on the administration site each. The administration
// site keeps 128 of the 1,024 places for itself, and a domain may hold three quarters of the
// rest, all of them for its visitors however many connections each holds: a newcomer takes the
// place of an idle connection rather than one kept empty for it.
const CConnectionBudget::Limits CConnectionBudget::kHttpLimits = {64, 8, {896, 0}, 672, {128, 16}};

void CConnectionBudget::Ticket::HeadComplete() {
    if (owner()) {
        owner()->MarkStage(key(), Stage::Settled);
    }
}

void CConnectionBudget::Ticket::Uploading() {
    if (owner()) {
        owner()->MarkStage(key(), Stage::Upload);
    }
}

CConnectionBudget::CConnectionBudget(const Limits& limits)
    : m_limits(limits),
      // Another domain's visitors may come at any time.
      m_sites{CFairShare(ShareLimits(limits.Sites, limits.LightAddress, limits.DomainShare),
                         [](const std::string&) { return true; }),
              {}},
      m_administration{CFairShare(ShareLimits(limits.Administration, limits.LightAddress,
                                              limits.Administration.Total)),
                       {}} {}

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
    const CShareOwner owner{site == Site::Domain ? std::string(domain) : std::string(),
                            std::string(address)};
    DropFunction giving_way;
    uint64_t id = 0;
    std::shared_ptr<CUnitActivity> activity;
    CShareLevel level = CShareLevel::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PoolState& pool = StateOf(site);
        if (CountOf(pool.addresses, address) >= m_limits.PerAddress) {
            level = CShareLevel::Member;
        } else {
            const Givers givers = GiversOf(site, Clock::now());
            const auto gives = [&givers](const CShareOwner& holder) {
                return givers.count(holder) != 0;
            };
            CFairShare::Verdict verdict = pool.share.Ask(owner, 1, gives);
            if (!verdict.Granted()) {
                giving_way = TakeIdlest(site, owner, verdict, gives);
                if (giving_way) {
                    verdict = pool.share.Ask(owner, 1, gives);
                }
            }
            level = verdict.refused;
        }
        if (level == CShareLevel::None) {
            id = m_nNextId++;
            const Clock::time_point now = Clock::now();
            activity = std::make_shared<CUnitActivity>(now);
            m_mapEntries.emplace(id,
                                 Entry{site, owner, now, Stage::Head, activity, std::move(drop)});
            pool.share.Take(owner);
            ++pool.addresses[address];
        }
    }
    if (refused) {
        *refused = level;
    }
    if (giving_way) {
        giving_way();
    }
    return level == CShareLevel::None ? Ticket(this, id, std::move(activity)) : Ticket();
}

bool CConnectionBudget::MayGiveWay(const Entry& entry, Clock::time_point now) const {
    switch (entry.stage) {
        case Stage::Head:
            return now - entry.since >= m_staleAge && !entry.activity->Working();
        case Stage::Upload:
            return now - entry.activity->Last() >= m_quietAge && !entry.activity->Working();
        case Stage::Settled:
            break;
    }
    return false;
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
        // The heaviest owner first; of equals the connection whose last byte is the oldest, and
        // of those the first admitted.
        if (share.Lighter(held, candidate.owner) ||
            (!share.Lighter(candidate.owner, held) &&
             candidate.activity->Last() < chosen->second.activity->Last())) {
            chosen = entry;
        }
    }
    return chosen;
}

void CConnectionBudget::Remove(Entries::iterator entry) {
    PoolState& pool = StateOf(entry->second.site);
    const CShareOwner& owner = entry->second.owner;
    pool.share.Give(owner);
    const auto address = pool.addresses.find(owner.member);
    if (address != pool.addresses.end() && --address->second == 0) {
        pool.addresses.erase(address);
    }
    m_mapEntries.erase(entry);
}

std::size_t CConnectionBudget::CountOf(const std::map<CStdStr, std::size_t>& counts,
                                       const CStdStr& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void CConnectionBudget::Leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    // Gone already when it gave way to a newcomer.
    if (entry != m_mapEntries.end()) {
        Remove(entry);
    }
}

void CConnectionBudget::MarkStage(uint64_t id, Stage stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    // Stages only move forward: a settled request never gives way again.
    if (entry == m_mapEntries.end() || entry->second.stage >= stage) {
        return;
    }
    entry->second.stage = stage;
    if (stage == Stage::Settled) {
        // Nothing calls it any more: what it holds goes now.
        entry->second.drop = DropFunction();
    }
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

void CConnectionBudget::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

void CConnectionBudget::SetQuietAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quietAge = age;
}

CConnectionBudget& CConnectionBudget::Http() {
    static CConnectionBudget budget(kHttpLimits);
    return budget;
}
