#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "core/unit_activity.h"
#include "core/waiting_line.h"

// The HTTP connections the process holds at once, of every domain and of the administration
// site, shared through the one share. The administration site has places of its own that the
// domains' web clients cannot take; within the domains' pool each domain is a group whose
// client addresses, and whose signed-in accounts, are its members: while another domain may come,
// a domain holds at most its part of what the others leave. One address may hold only a fixed
// number of each of the two pools, counted apart, so that its web-client connections never keep
// it from the administration site; one signed-in account holds at most its own part, whatever
// addresses it comes from.
//
// When the pool (or the domain's share) is full, the heaviest holder of a connection that is
// idle, a domain first, then its address or account, gives up its idlest one to a newcomer
// holding less than an equal part, and among equals the idlest of all goes. Progress is judged by
// stage and by rate, never by the last byte alone: a request head (or the small form of a client
// without a session) has a deadline that bytes do not move, past which it is idle, since a client
// that talks sends it at once; after it, a connection is at work while the server holds its turn
// (its handler runs, it prepares or paces the answer) or while what it moves on its client's
// terms (a body arriving, an answer the client reads) keeps the floor rate, and idle below it.
// Nothing is closed for being slow while the pool has room. Work does not stand above fairness:
// where nothing is idle, an owner holding more than an equal part gives up its body or answer
// moving least to a newcomer holding less. A newcomer that finds the pool full and nothing that
// may give way waits in line, in order of arrival, for the next place that frees or falls idle.
//
// Of each domain's places an eighth is kept for requests the server answers in one turn (pages,
// sign-ins, calls of the scripting interface): long bodies and long answers take at most the
// rest, shared by the domain's addresses and accounts as the places are.
class CConnectionBudget {
public:
    struct Pool {
        std::size_t Total = 0;
        // Places of the pool only an address holding fewer than LightAddress may take.
        std::size_t Reserve = 0;
        // Newcomers that may wait for a place, shared by address block.
        std::size_t Line = 0;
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
        // Most places one signed-in account holds in a pool (its uploads, downloads and pages
        // together, from any address); 0 for no part of its own.
        std::size_t PerAccount = 0;
    };
    enum class Site { Domain, Administration };
    // Why a connection gives way: it was idle, or its owner held more than an equal part of a
    // full pool and of its connections it moved least.
    enum class Yield { Idle, OverPart };
    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void(Yield why)>;
    using Clock = CUnitActivity::Clock;

    class Ticket : public CBudgetTicket<CConnectionBudget, uint64_t> {
    public:
        Ticket() = default;
        // The head stage is over (the head, or a form without a session, came whole): from now
        // on the connection is judged by its progress, and has the first moments of the stage
        // to show it.
        void HeadComplete();
        // Bytes of the head came: cheap enough for every read.
        void Touch(Clock::time_point now = Clock::now()) {
            if (m_pActivity) {
                m_pActivity->Touch(now);
            }
        }
        // Bytes of the body or of the answer moved on the client's terms.
        void Moved(int64_t bytes, Clock::time_point now = Clock::now()) {
            if (m_pActivity) {
                m_pActivity->Moved(bytes, now);
            }
        }
        // The server itself holds the connection until then (it paces it, or waits its turn
        // for a check): it is at work meanwhile.
        void Credit(Clock::time_point until) {
            if (m_pActivity) {
                m_pActivity->Credit(until);
            }
        }
        // The server holds the request's turn (its handler runs, it prepares or paces the
        // answer): it does not give way.
        void SetWorking(bool working) {
            if (m_pActivity) {
                m_pActivity->SetWorking(working);
            }
        }
        // The request carries the session of a signed-in account: from now on the connection
        // counts as the account's. False when the account holds its part and none of its own
        // connections may give way: the request is to be refused.
        bool SignedIn(const CStdStr& account);
        // The request's body or answer is long (an upload, a download): it takes a place of
        // those long requests may hold. The level that was full when there is none for it
        // (None when it has one).
        CShareLevel BeginLong();

    private:
        friend class CConnectionBudget;
        Ticket(CConnectionBudget* owner, uint64_t id, std::shared_ptr<CUnitActivity> activity)
            : CBudgetTicket(owner, id), m_pActivity(std::move(activity)) {}

        std::shared_ptr<CUnitActivity> m_pActivity;
    };
    // Called with the ticket of a newcomer that waited, once a place came for it, or with an
    // empty ticket when it was pushed out of the line; from any thread, without the budget's
    // lock held.
    using AdmitFunction = std::function<void(Ticket)>;

    // The head's deadline for giving way: far longer than a client that talks needs to send its
    // head (or its sign-in form), so that a burst of real visitors of equal weight does not push
    // each other out.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};
    // 4 KiB/s over 20 s: a slow link sends far more; holding the 672 places of a domain so costs
    // 2.7 MB/s written to its disk.
    static constexpr CFloorRate kDefaultFloor{4096, std::chrono::milliseconds(20000)};
    // A stage after the head is at work for this long before its rate counts: a client may wait
    // a moment before its body (curl waits a second for a 100 Continue).
    static constexpr std::chrono::milliseconds kDefaultFirstProgress{2000};
    // Of a domain's places, the part long bodies and long answers cannot take.
    static constexpr CFairShare::Part kOneTurnPart{1, 8};

    explicit CConnectionBudget(const Limits& limits);

    // An empty ticket when the newcomer is refused; refused then names the level that was
    // full. domain is ignored for the administration site.
    Ticket Acquire(Site site, const CStdStr& domain, const CStdStr& address, DropFunction drop = {},
                   CShareLevel* refused = nullptr);
    // As Acquire, but a newcomer that finds the pool (or its domain's part) full and nothing
    // that may give way waits in line, when the line has room for its block: the ticket is
    // empty, waiting receives its place in line, and admitted is called once a place came.
    Ticket Acquire(Site site, const CStdStr& domain, const CStdStr& address, DropFunction drop,
                   CShareLevel* refused, AdmitFunction admitted, uint64_t* waiting);
    // Gives places that freed or fell idle to those waiting, in order of arrival. Cheap enough
    // to be asked often: a line that nothing changed for since a moment is not walked again.
    void Serve();
    // The newcomer leaves the line (its time ran out, its client went). False when it is no
    // longer waiting: its admitted function runs or ran.
    bool StopWaiting(uint64_t waiting);
    // A newcomer refused at once, whose request has not come yet, waits for it without a place
    // and asks again then: an answer is to a request, which a place may await by then. As many
    // may wait so as the site's line holds, and as an address holds while it counts as light.
    // False when no more may.
    bool AwaitRequest(Site site, const CStdStr& address);
    void StopAwaitingRequest(Site site, const CStdStr& address);

    std::size_t InUse();
    // Of both pools.
    std::size_t InUse(const CStdStr& address);
    std::size_t InUse(Site site);
    std::size_t Waiting(Site site);
    // Of the domain's pool.
    std::size_t InUseByAccount(const CStdStr& domain, const CStdStr& account);
    // The domain's long requests, and how many it may hold now.
    std::size_t LongInUse(const CStdStr& domain);
    std::size_t LongBound(const CStdStr& domain);
    CFloorRate Floor();
    void SetStaleAge(std::chrono::milliseconds age);
    void SetFloor(CFloorRate floor, std::chrono::milliseconds first_progress);

    // The places follow the process's open-file limit; limits an administrator cannot set
    // (what one address holds) stay fixed.
    static Limits LimitsFor(std::size_t open_files);
    void SetLimits(const Limits& limits);
    Limits GetLimits();

    // The budget of the process's HTTP connections.
    static CConnectionBudget& Http();
    // The limits at the smallest open-file limit, and the most places there are at any.
    static const Limits kHttpLimits;
    static constexpr std::size_t kMostPlaces = 16384;

private:
    // The head stage is judged by its deadline, what follows by its progress.
    enum class Stage { Head, Progress };
    struct Entry {
        Site site;
        // The address, or the signed-in account, within the domain.
        CShareOwner owner;
        CStdStr address;
        Clock::time_point since;
        Stage stage = Stage::Head;
        std::shared_ptr<CUnitActivity> activity;
        DropFunction drop;
        // It holds a place of those long requests may hold.
        bool long_request = false;
    };
    using Entries = std::map<uint64_t, Entry>;
    struct Waiter {
        Site site;
        CShareOwner owner;
        CStdStr address;
        DropFunction drop;
        AdmitFunction admitted;
    };
    // One of the two pools: the share of its places, the connections of each address and the
    // line of newcomers waiting.
    struct PoolState {
        CFairShare share;
        std::map<CStdStr, std::size_t> addresses;
        CWaitingLine line;
        // Newcomers refused at once that wait for their request, by address.
        std::map<CStdStr, std::size_t> awaiting;
        std::size_t awaiting_total = 0;
    };
    // What to call once the lock is let go.
    struct Calls {
        std::vector<std::pair<DropFunction, Yield>> drops;
        std::vector<std::pair<AdmitFunction, Ticket>> admissions;

        void Run();
    };

    static CFairShare::Limits ShareLimits(const Pool& pool, std::size_t light,
                                          std::size_t domain_share);
    PoolState& StateOf(Site site) {
        return site == Site::Administration ? m_administration : m_sites;
    }
    using Givers = std::set<CShareOwner>;
    using MayGive = std::function<bool(const CShareOwner&)>;
    using Qualifies = std::function<bool(const Entry&)>;

    // Whether the connection may give way now.
    bool MayGiveWay(const Entry& entry, Clock::time_point now) const;
    // Whether it is at work on its client's terms (a body arriving, an answer the client reads),
    // not on the server's: such a unit of an owner over its equal part gives way.
    static bool AtClientsTurn(const Entry& entry);
    // Since when the connection that may give way has been idle, to find the idlest.
    static Clock::time_point IdleSince(const Entry& entry);
    // Asks lazily which owners of the site hold a connection that qualifies: only a full pool
    // asks, and walking every connection at each admission would cost most where places are
    // many.
    MayGive LazyGivers(Site site, Qualifies qualifies, std::shared_ptr<Givers>& cache) const;
    // Admits owner when the pool has a place for it now, or one that may give way does (whose
    // drop joins calls), and takes drop over. 0 when it is refused, and refused names the level.
    uint64_t Admit(Site site, const CShareOwner& owner, const CStdStr& address, DropFunction& drop,
                   Calls& calls, CShareLevel& refused, std::shared_ptr<CUnitActivity>& activity);
    // The connection that gives way to owner, refused at level, and its drop function (removed
    // from the budget); an empty function when none may.
    DropFunction TakeIdlest(Site site, const CShareOwner& owner, const CFairShare::Verdict& verdict,
                            const MayGive& gives);
    // Where nothing idle gives way: the body or answer moving least of the owner over its equal
    // part of share that the share names, removed from the budget (with its drop function), for
    // owner; an empty function when none.
    DropFunction TakeOverPart(Site site, const CFairShare& share, const CShareOwner& owner,
                              bool long_only);
    // Of the owner's connections that qualify, the one that moved least; m_mapEntries.end()
    // when none.
    Entries::iterator LeastMoving(const CShareOwner& owner, const Qualifies& qualifies);
    // The share of the domain's long requests, sized to what they may hold now.
    CFairShare& LongsOf(const std::string& domain);
    std::size_t LongBoundOf(const std::string& domain) const;
    // The idlest connection that may give way: of the owners as heavy as holder, or, with holder
    // null, of the heaviest owner of such a connection, in the domain when only the domain is
    // full. m_mapEntries.end() when there is none.
    Entries::iterator Idlest(Site site, const CShareOwner* holder, const CShareOwner& asker,
                             CShareLevel refused, Clock::time_point now);
    // Walks the line of the site in order of arrival and admits whom it can.
    void ServeLine(Site site, Calls& calls);
    void Remove(Entries::iterator entry);
    static std::size_t CountOf(const std::map<CStdStr, std::size_t>& counts, const CStdStr& key);
    static CShareOwner AccountOwner(const CStdStr& domain, const CStdStr& account);

    friend CBudgetTicket<CConnectionBudget, uint64_t>;
    static void GiveBack(CConnectionBudget& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void MarkStage(uint64_t id, Stage stage);
    bool MoveToAccount(uint64_t id, const CStdStr& account);
    CShareLevel MakeLong(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    CFloorRate m_floor = kDefaultFloor;
    std::chrono::milliseconds m_firstProgress = kDefaultFirstProgress;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    PoolState m_sites;
    PoolState m_administration;
    // Of each domain holding long requests: its addresses and accounts share them.
    std::map<std::string, CFairShare> m_longs;
    // By their place in their site's line.
    std::map<uint64_t, Waiter> m_waiters;
    // The lines were last walked then, and nothing left the pools since.
    Clock::time_point m_lastServe;
    bool m_bPlaceFreed = false;
    uint64_t m_nNextId = 1;
};
