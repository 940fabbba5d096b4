#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"

// The files that transfers hold open at once (FTP transfers, SFTP file and directory handles),
// counted against the process's open-file limit. The budget stays a reserve below the limit, so
// that listeners can still accept and sessions still log in while transfers want more. Domains
// and their accounts share it through the one share: an account holds at most its share, a
// domain's accounts together never more than the domain may hold while another domain serves,
// and part of each domain's room stays for its accounts holding none, part of the budget for
// domains holding none.
class CFileHandleBudget {
public:
    struct Limits {
        std::size_t Total = 0;
        std::size_t PerAccount = 0;
    };

    // Gives its handle back when released or destroyed.
    using Ticket = CBudgetTicket<CFileHandleBudget, CShareOwner>;

    // What a process whose open-file limit is open_files may give to transfers: a quarter of the
    // limit (at least kMinReserve) stays for sockets, logs and settings files; an account gets a
    // quarter of the rest.
    static Limits LimitsFor(std::size_t open_files);

    explicit CFileHandleBudget(const Limits& limits);

    // An empty ticket when the account's or its domain's share or the whole budget is taken;
    // refused then names which.
    Ticket Acquire(const CStdStr& domain, const CStdStr& user, CShareLevel* refused = nullptr);
    // What a client is told when Acquire refused at level: which share was full, and what to do.
    static const char* RefusalText(CShareLevel level);
    void SetLimits(const Limits& limits);
    Limits GetLimits();
    // Whether a domain other than the one named serves clients that may want files too.
    void SetOtherDomainsServe(CFairShare::GroupsMayCome serve);
    std::size_t InUse();
    std::size_t InUse(const CStdStr& domain, const CStdStr& user);

    // The budget of the process's transfers, sized from the open-file limit in force when it is
    // first used; the start-up sizes it again after raising that limit.
    static CFileHandleBudget& Process();

    static constexpr std::size_t kMinReserve = 64;

private:
    friend Ticket;
    static CFairShare::Limits ShareLimits(const Limits& limits);
    static void GiveBack(CFileHandleBudget& owner, const CShareOwner& account) {
        owner.Give(account);
    }
    void Give(const CShareOwner& account);

    std::mutex m_mutex;
    Limits m_limits;
    CFairShare m_share;
};

// Raises the soft open-file limit to the hard one and returns the limit now in force.
std::size_t g_RaiseOpenFileLimit();
// The open-file limit now in force.
std::size_t g_OpenFileLimit();
