#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"

// The HTTP connections the process holds at once, of every domain and of the administration
// site, shared through the one share. The administration site has places of its own that the
// domains' web clients cannot take; within the domains' pool each domain is a group whose
// client addresses are its members: while another domain may come, a domain holds at most its
// part of what the others leave, and part of each domain's places stays for addresses holding
// few connections. One address may hold only a fixed number of each of the two pools, counted
// apart, so that its web-client connections never keep it from the administration site.
//
// Connections whose request is still arriving on the client's terms (a head, or the body of a
// client without a session) give way when the pool (or the domain's share) is full: the share
// names the heaviest holder of such a connection, a domain first, then its address, and that
// holder's oldest one is dropped for a newcomer holding less than an equal part; among equals,
// only a head that has been arriving for longer than any real client needs. A request that
// trickles thus cannot keep a visitor out, while a client that talks has sent its request long
// before anyone else arrives.
class CConnectionBudget {
public:
    struct Pool {
        std::size_t Total = 0;
        // Places of the pool only an address holding fewer than LightAddress may take.
        std::size_t Reserve = 0;
    };
    struct Limits {
        std::size_t PerAddress = 0;
        // An address holding fewer connections than this counts as a newcomer to the reserve.
        std::size_t LightAddress = 0;
        // Every domain's web client together.
        Pool Sites;
        // Most places of Sites one domain may hold while the others hold none.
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

    // An empty ticket when the newcomer is refused; refused then names the level that was
    // full. domain is ignored for the administration site.
    Ticket Acquire(Site site, const CStdStr& domain, const CStdStr& address, DropFunction drop = {},
                   CShareLevel* refused = nullptr);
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
        CShareOwner owner;
        Clock::time_point since;
        bool head_complete = false;
        DropFunction drop;
    };
    using Entries = std::map<uint64_t, Entry>;
    // One of the two pools: the share of its places and the connections of each address.
    struct PoolState {
        CFairShare share;
        std::map<CStdStr, std::size_t> addresses;
        // Connections of each owner whose head is still arriving.
        std::map<CShareOwner, std::size_t> unfinished;
    };

    static CFairShare::Limits ShareLimits(const Pool& pool, std::size_t light,
                                          std::size_t domain_share);
    PoolState& StateOf(Site site) {
        return site == Site::Administration ? m_administration : m_sites;
    }
    // The connection that gives way to owner, refused at level, and its drop function (removed
    // from the budget); an empty function when none may.
    DropFunction TakeUnfinishedHead(Site site, const CShareOwner& owner,
                                    const CFairShare::Verdict& verdict);
    // The oldest unfinished head of holder; or, with holder null, the oldest of the heaviest
    // holder of an unfinished head older than the stale age, in the domain when only the domain
    // is full. m_mapEntries.end() when there is none.
    Entries::iterator UnfinishedHead(Site site, const CShareOwner* holder, const CShareOwner& asker,
                                     CShareLevel refused);
    void Remove(Entries::iterator entry);
    static std::size_t CountOf(const std::map<CStdStr, std::size_t>& counts, const CStdStr& key);

    friend CBudgetTicket<CConnectionBudget, uint64_t>;
    static void GiveBack(CConnectionBudget& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void MarkHeadComplete(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    PoolState m_sites;
    PoolState m_administration;
    uint64_t m_nNextId = 1;
};
