#include "core/connection_budget.h"

#include <utility>

// A browser opens about six connections to a site; an address behind which several people sit
// still fits in 64, on the web clients and on the administration site each. The administration site
// keeps 128 of the 1,024 places for itself, and a domain may hold three quarters of the rest.
const CConnectionBudget::Limits CConnectionBudget::kHttpLimits = {
    64, 8, {896, 112}, 672, {128, 16}};

void CConnectionBudget::Ticket::HeadComplete() {
    if (owner()) {
        owner()->MarkHeadComplete(key());
    }
}

CConnectionBudget::CConnectionBudget(const Limits& limits)
    : m_limits(limits),
      // Another domain's visitors may come at any time.
      m_sites{CFairShare(ShareLimits(limits.Sites, limits.LightAddress, limits.DomainShare),
                         [](const std::string&) { return true; }),
              {},
              {}},
      m_administration{CFairShare(ShareLimits(limits.Administration, limits.LightAddress,
                                              limits.Administration.Total)),
                       {},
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
    CShareLevel level = CShareLevel::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PoolState& pool = StateOf(site);
        if (CountOf(pool.addresses, address) >= m_limits.PerAddress) {
            level = CShareLevel::Member;
        } else {
            const auto gives = [&pool](const CShareOwner& holder) {
                return pool.unfinished.count(holder) != 0;
            };
            CFairShare::Verdict verdict = pool.share.Ask(owner, 1, gives);
            if (!verdict.Granted()) {
                giving_way = TakeUnfinishedHead(site, owner, verdict);
                if (giving_way) {
                    verdict = pool.share.Ask(owner);
                }
            }
            level = verdict.refused;
        }
        if (level == CShareLevel::None) {
            id = m_nNextId++;
            m_mapEntries.emplace(id, Entry{site, owner, Clock::now(), false, std::move(drop)});
            pool.share.Take(owner);
            ++pool.addresses[address];
            ++pool.unfinished[owner];
        }
    }
    if (refused) {
        *refused = level;
    }
    if (giving_way) {
        giving_way();
    }
    return level == CShareLevel::None ? Ticket(this, id) : Ticket();
}

CConnectionBudget::DropFunction CConnectionBudget::TakeUnfinishedHead(
    Site site, const CShareOwner& owner, const CFairShare::Verdict& verdict) {
    // Only a full pool or a full domain makes room; an address at its own part does not.
    if (verdict.refused != CShareLevel::Server && verdict.refused != CShareLevel::Group) {
        return DropFunction();
    }
    auto head = m_mapEntries.end();
    if (verdict.has_giver) {
        head = UnfinishedHead(site, &verdict.giver, owner, verdict.refused);
    }
    if (head == m_mapEntries.end()) {
        head = UnfinishedHead(site, nullptr, owner, verdict.refused);
    }
    if (head == m_mapEntries.end()) {
        return DropFunction();
    }
    // Nobody gives way for a newcomer that would still be refused without it.
    CFairShare trial = StateOf(site).share;
    trial.Give(head->second.owner);
    if (!trial.Ask(owner).Granted()) {
        return DropFunction();
    }
    DropFunction drop = std::move(head->second.drop);
    Remove(head);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [] {};
    }
    return drop;
}

CConnectionBudget::Entries::iterator CConnectionBudget::UnfinishedHead(Site site,
                                                                       const CShareOwner* holder,
                                                                       const CShareOwner& asker,
                                                                       CShareLevel refused) {
    const CFairShare& share = StateOf(site).share;
    const Clock::time_point stale = Clock::now() - m_staleAge;
    auto chosen = m_mapEntries.end();
    // Entries are in admission order, so the first one met of an owner is its oldest.
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        const Entry& candidate = entry->second;
        if (candidate.head_complete || candidate.site != site) {
            continue;
        }
        if (holder) {
            if (candidate.owner == *holder) {
                return entry;
            }
            continue;
        }
        // Among equals, only a head arriving for longer than a real client needs; where only
        // the domain is full, one of the domain's own.
        if (candidate.since > stale ||
            (refused == CShareLevel::Group && candidate.owner.group != asker.group)) {
            continue;
        }
        if (chosen == m_mapEntries.end() || share.Lighter(chosen->second.owner, candidate.owner)) {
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
    if (!entry->second.head_complete) {
        const auto unfinished = pool.unfinished.find(owner);
        if (unfinished != pool.unfinished.end() && --unfinished->second == 0) {
            pool.unfinished.erase(unfinished);
        }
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

void CConnectionBudget::MarkHeadComplete(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_mapEntries.find(id);
    if (entry == m_mapEntries.end() || entry->second.head_complete) {
        return;
    }
    entry->second.head_complete = true;
    // Nothing calls it any more: what it holds goes now.
    entry->second.drop = DropFunction();
    PoolState& pool = StateOf(entry->second.site);
    const auto unfinished = pool.unfinished.find(entry->second.owner);
    if (unfinished != pool.unfinished.end() && --unfinished->second == 0) {
        pool.unfinished.erase(unfinished);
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

CConnectionBudget& CConnectionBudget::Http() {
    static CConnectionBudget budget(kHttpLimits);
    return budget;
}
