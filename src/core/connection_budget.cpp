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

CConnectionBudget::CConnectionBudget(const Limits& limits) : m_limits(limits) {}

CConnectionBudget::Ticket CConnectionBudget::Acquire(Site site, const CStdStr& domain,
                                                     const CStdStr& address, DropFunction drop) {
    const CStdStr group = site == Site::Domain ? domain : CStdStr();
    DropFunction giving_way;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t held = CountOf(AddressCounts(site), address);
        if (held >= m_limits.PerAddress) {
            return Ticket();
        }
        const Pool& pool = PoolOf(site);
        const std::size_t in_pool = PoolCount(site);
        const std::size_t open = pool.Total > pool.Reserve ? pool.Total - pool.Reserve : 0;
        if (in_pool >= open && held >= m_limits.LightAddress) {
            return Ticket();
        }
        Scope scope = Scope::None;
        if (site == Site::Domain && CountOf(m_mapDomain, group) >= m_limits.DomainShare) {
            scope = Scope::Domain;
        } else if (in_pool >= pool.Total) {
            scope = Scope::Pool;
        }
        if (scope != Scope::None) {
            giving_way = TakeUnfinishedHead(scope, site, group, held);
            if (!giving_way) {
                return Ticket();
            }
        }
        id = m_nNextId++;
        m_mapEntries.emplace(id, Entry{site, group, address, Clock::now(), false, std::move(drop)});
        ++AddressCounts(site)[address];
        if (site == Site::Domain) {
            ++m_mapDomain[group];
        }
        ++PoolCount(site);
    }
    if (giving_way) {
        giving_way();
    }
    return Ticket(this, id);
}

CConnectionBudget::DropFunction CConnectionBudget::TakeUnfinishedHead(Scope scope, Site site,
                                                                      const CStdStr& domain,
                                                                      std::size_t held) {
    // The oldest unfinished head of the heaviest address: entries are in admission order, so
    // the first one met of the largest weight is kept.
    auto chosen = m_mapEntries.end();
    std::size_t chosen_weight = 0;
    for (auto entry = m_mapEntries.begin(); entry != m_mapEntries.end(); ++entry) {
        const Entry& candidate = entry->second;
        if (candidate.head_complete || candidate.site != site ||
            (scope == Scope::Domain && candidate.domain != domain)) {
            continue;
        }
        const std::size_t weight = CountOf(AddressCounts(site), candidate.address);
        if (weight > chosen_weight) {
            chosen = entry;
            chosen_weight = weight;
        }
    }
    if (chosen == m_mapEntries.end()) {
        return DropFunction();
    }
    // Among equals only a head that has been arriving for longer than any real client needs.
    const bool heavier = chosen_weight > held + 1;
    if (!heavier && chosen->second.since > Clock::now() - m_staleAge) {
        return DropFunction();
    }
    DropFunction drop = std::move(chosen->second.drop);
    Remove(chosen);
    // A connection without a way to end it still gives its place up.
    if (!drop) {
        drop = [] {};
    }
    return drop;
}

void CConnectionBudget::Remove(std::map<uint64_t, Entry>::iterator entry) {
    Decrement(AddressCounts(entry->second.site), entry->second.address);
    if (entry->second.site == Site::Domain) {
        Decrement(m_mapDomain, entry->second.domain);
    }
    --PoolCount(entry->second.site);
    m_mapEntries.erase(entry);
}

std::size_t CConnectionBudget::CountOf(const std::map<CStdStr, std::size_t>& counts,
                                       const CStdStr& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void CConnectionBudget::Decrement(std::map<CStdStr, std::size_t>& counts, const CStdStr& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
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
    if (entry != m_mapEntries.end()) {
        entry->second.head_complete = true;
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
    return CountOf(m_mapAddress, address) + CountOf(m_mapAdministrationAddress, address);
}

std::size_t CConnectionBudget::InUse(Site site) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return PoolCount(site);
}

void CConnectionBudget::SetStaleAge(std::chrono::milliseconds age) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleAge = age;
}

CConnectionBudget& CConnectionBudget::Http() {
    static CConnectionBudget budget(kHttpLimits);
    return budget;
}
