#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "core/unit_activity.h"

// The HTTP connections the process holds at once, of every domain and of the administration
// site, shared through the one share. The administration site has places of its own that the
// domains' web clients cannot take; within the domains' pool each domain is a group whose
// client addresses are its members: while another domain may come, a domain holds at most its
// part of what the others leave. One address may hold only a fixed number of each of the two
// pools, counted apart, so that its web-client connections never keep it from the
// administration site.
//
// Connections whose request is still arriving on the client's terms give way when the pool (or
// the domain's share) is full: the heaviest holder of such a connection, a domain first, then
// its address, gives up its idlest one to a newcomer holding less than an equal part, and among
// equals the idlest of all goes. Which connections may go depends on what is arriving: a head (or
// the small form body of a client without a session) once it has been arriving for longer than
// any real client needs, since a client that talks sends it at once and one that trickles it is
// not sending a request; the streamed body of a client without a session (an upload link) only
// once nothing of it has come for the quiet age, so an upload that sends is never taken from its
// visitor however long it runs. A connection whose request is complete (or whose client is
// signed in) never gives way: it holds a user's work.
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
    using Clock = CUnitActivity::Clock;

    class Ticket : public CBudgetTicket<CConnectionBudget, uint64_t> {
    public:
        Ticket() = default;
        // The request head is complete, and what may still come is a signed-in client's body (or
        // nothing): from now on the connection no longer gives way.
        void HeadComplete();
        // The head is complete and the body of a client without a session streams in: from now
        // on the connection gives way only once it has sent nothing for the quiet age.
        void Uploading();
        // Bytes came (or the server went on with the request): cheap enough for every read.
        void Touch(Clock::time_point now = Clock::now()) {
            if (m_pActivity) {
                m_pActivity->Touch(now);
            }
        }
        // The server works for the request (its handler runs on a worker): it does not give way.
        void SetWorking(bool working) {
            if (m_pActivity) {
                m_pActivity->SetWorking(working);
            }
        }

    private:
        friend class CConnectionBudget;
        Ticket(CConnectionBudget* owner, uint64_t id, std::shared_ptr<CUnitActivity> activity)
            : CBudgetTicket(owner, id), m_pActivity(std::move(activity)) {}

        std::shared_ptr<CUnitActivity> m_pActivity;
    };

    // Far longer than a client that talks needs to send its head (or its sign-in form), so that
    // a burst of real visitors of equal weight does not push each other out.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};
    // An upload of a client without a session that sent nothing for this long is idle; several
    // seconds, so that neither a slow link nor the server's own pauses make one look so.
    static constexpr std::chrono::milliseconds kDefaultQuietAge{5000};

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
    void SetQuietAge(std::chrono::milliseconds age);

    // The budget of the process's HTTP connections.
    static CConnectionBudget& Http();
    static const Limits kHttpLimits;

private:
    // What of the request is arriving, which decides whether and when the connection gives way.
    enum class Stage { Head, Upload, Settled };
    struct Entry {
        Site site;
        CShareOwner owner;
        Clock::time_point since;
        Stage stage = Stage::Head;
        std::shared_ptr<CUnitActivity> activity;
        DropFunction drop;
    };
    using Entries = std::map<uint64_t, Entry>;
    // One of the two pools: the share of its places and the connections of each address.
    struct PoolState {
        CFairShare share;
        std::map<CStdStr, std::size_t> addresses;
    };

    static CFairShare::Limits ShareLimits(const Pool& pool, std::size_t light,
                                          std::size_t domain_share);
    PoolState& StateOf(Site site) {
        return site == Site::Administration ? m_administration : m_sites;
    }
    // Owners, by reference into the entries: built at each admission, so without copies.
    using Givers =
        std::set<std::reference_wrapper<const CShareOwner>, std::less<const CShareOwner>>;
    using MayGive = std::function<bool(const CShareOwner&)>;

    // Whether the connection may give way now.
    bool MayGiveWay(const Entry& entry, Clock::time_point now) const;
    // The owners of the site holding a connection that may give way now.
    Givers GiversOf(Site site, Clock::time_point now) const;
    // The connection that gives way to owner, refused at level, and its drop function (removed
    // from the budget); an empty function when none may.
    DropFunction TakeIdlest(Site site, const CShareOwner& owner, const CFairShare::Verdict& verdict,
                            const MayGive& gives);
    // The idlest connection that may give way: of the owners as heavy as holder, or, with holder
    // null, of the heaviest owner of such a connection, in the domain when only the domain is
    // full. m_mapEntries.end() when there is none.
    Entries::iterator Idlest(Site site, const CShareOwner* holder, const CShareOwner& asker,
                             CShareLevel refused, Clock::time_point now);
    void Remove(Entries::iterator entry);
    static std::size_t CountOf(const std::map<CStdStr, std::size_t>& counts, const CStdStr& key);

    friend CBudgetTicket<CConnectionBudget, uint64_t>;
    static void GiveBack(CConnectionBudget& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void MarkStage(uint64_t id, Stage stage);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    std::chrono::milliseconds m_quietAge = kDefaultQuietAge;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    PoolState m_sites;
    PoolState m_administration;
    uint64_t m_nNextId = 1;
};
