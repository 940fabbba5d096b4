#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// The HTTP connections the process holds at once, of every domain and of the administration
// site. The administration site has places of its own that the domains' web clients cannot take,
// and one domain may hold only a share of the domains' places, so that a flood against one site
// leaves the others room. One address may hold only a share of each of the two pools, counted
// apart, so that its web-client connections never keep it from the administration site; and
// the last places of each pool are kept for addresses that hold few connections.
//
// Connections whose request is still arriving on the client's terms (a head, or the body of a
// client without a session) give way when the pool (or the domain's share) is full: the oldest
// such connection of the address that holds the most is dropped for a newcomer of a lighter
// address. A request that trickles thus cannot keep a visitor out, while a client that talks has
// sent its request long before anyone else arrives.
class CConnectionBudget {
public:
    struct Pool {
        std::size_t Total = 0;
        // Places of the pool only an address holding fewer than LightAddress may take.
        std::size_t Reserve = 0;
    };
    struct Limits {
        std::size_t PerAddress = 0;
        std::size_t LightAddress = 0;
        // Every domain's web client together.
        Pool Sites;
        // Most places of Sites one domain may hold.
        std::size_t DomainShare = 0;
        Pool Administration;
    };
    enum class Site { Domain, Administration };
    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void()>;

    class Ticket : public CBudgetTicket<CConnectionBudget, uint64_t> {
    public:
        Ticket() = default;
        // The request head is complete, and what may still come is a signed-in client's body (or
        // nothing): from now on the connection no longer gives way.
        void HeadComplete();

    private:
        friend class CConnectionBudget;
        Ticket(CConnectionBudget* owner, uint64_t id) : CBudgetTicket(owner, id) {}
    };

    // Far longer than a client that talks needs to send its head, so that a burst of real
    // visitors of equal weight does not push each other out.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};

    explicit CConnectionBudget(const Limits& limits);

    // An empty ticket when the newcomer is refused. domain is ignored for the administration
    // site.
    Ticket Acquire(Site site, const CStdStr& domain, const CStdStr& address,
                   DropFunction drop = {});
    std::size_t InUse();
    // Of both pools.
    std::size_t InUse(const CStdStr& address);
    std::size_t InUse(Site site);
    void SetStaleAge(std::chrono::milliseconds age);

    // The budget of the process's HTTP connections.
    static CConnectionBudget& Http();
    static const Limits kHttpLimits;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Site site;
        CStdStr domain;
        CStdStr address;
        Clock::time_point since;
        bool head_complete = false;
        DropFunction drop;
    };
    enum class Scope { None, Pool, Domain };

    // Removes the connection that gives way to a newcomer holding `held` connections, within
    // the pool of site or within one domain, and returns its drop function; an empty function
    // when none may.
    DropFunction TakeUnfinishedHead(Scope scope, Site site, const CStdStr& domain,
                                    std::size_t held);
    void Remove(std::map<uint64_t, Entry>::iterator entry);
    std::map<CStdStr, std::size_t>& AddressCounts(Site site) {
        return site == Site::Administration ? m_mapAdministrationAddress : m_mapAddress;
    }
    std::size_t& PoolCount(Site site) {
        return site == Site::Administration ? m_nAdministration : m_nSites;
    }
    const Pool& PoolOf(Site site) const {
        return site == Site::Administration ? m_limits.Administration : m_limits.Sites;
    }
    static std::size_t CountOf(const std::map<CStdStr, std::size_t>& counts, const CStdStr& key);
    static void Decrement(std::map<CStdStr, std::size_t>& counts, const CStdStr& key);

    friend CBudgetTicket<CConnectionBudget, uint64_t>;
    static void GiveBack(CConnectionBudget& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void MarkHeadComplete(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    // By id, which is the order of admission.
    std::map<uint64_t, Entry> m_mapEntries;
    // Connections of each address, on the domains' web clients and on the administration site.
    std::map<CStdStr, std::size_t> m_mapAddress;
    std::map<CStdStr, std::size_t> m_mapAdministrationAddress;
    std::map<CStdStr, std::size_t> m_mapDomain;
    std::size_t m_nSites = 0;
    std::size_t m_nAdministration = 0;
    uint64_t m_nNextId = 1;
};
