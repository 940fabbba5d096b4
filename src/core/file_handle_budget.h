#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// The files that transfers hold open at once (FTP transfers, SFTP file and directory handles),
// counted against the process's open-file limit. The budget stays a reserve below the limit, so
// that listeners can still accept and sessions still log in while transfers want more, and each
// account may hold only a share of it, so that one account cannot take everything.
class CFileHandleBudget {
public:
    struct Limits {
        std::size_t Total = 0;
        std::size_t PerAccount = 0;
    };

    // Gives its handle back when released or destroyed.
    using Ticket = CBudgetTicket<CFileHandleBudget, std::string>;

    // What a process whose open-file limit is open_files may give to transfers: a quarter of the
    // limit (at least kMinReserve) stays for sockets, logs and settings files; an account gets a
    // quarter of the rest.
    static Limits LimitsFor(std::size_t open_files);

    explicit CFileHandleBudget(const Limits& limits);

    // An empty ticket when the account's share or the whole budget is taken.
    Ticket Acquire(const CStdStr& domain, const CStdStr& user);
    void SetLimits(const Limits& limits);
    Limits GetLimits();
    std::size_t InUse();
    std::size_t InUse(const CStdStr& domain, const CStdStr& user);

    // The budget of the process's transfers, sized from the open-file limit in force when it is
    // first used; the start-up sizes it again after raising that limit.
    static CFileHandleBudget& Process();

    static constexpr std::size_t kMinReserve = 64;

private:
    friend Ticket;
    static std::string AccountKey(const CStdStr& domain, const CStdStr& user);
    static void GiveBack(CFileHandleBudget& owner, const std::string& account) {
        owner.Give(account);
    }
    void Give(const std::string& account);

    std::mutex m_mutex;
    Limits m_limits;
    std::size_t m_nInUse = 0;
    std::map<std::string, std::size_t> m_mapAccount;
};

// Raises the soft open-file limit to the hard one and returns the limit now in force.
std::size_t g_RaiseOpenFileLimit();
