#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// The HTTP connections the process holds at once, of every domain and of the administration
// site. One address may hold only a share, and the last places of the total are kept for
// addresses that hold few connections, so that a flood from a few addresses still leaves a
// real user room to load a page.
class CConnectionBudget {
public:
    struct Limits {
        std::size_t Total = 0;
        std::size_t PerAddress = 0;
        // Places of the total only an address holding fewer than LightAddress may take.
        std::size_t Reserve = 0;
        std::size_t LightAddress = 0;
    };

    using Ticket = CBudgetTicket<CConnectionBudget, std::string>;

    explicit CConnectionBudget(const Limits& limits);

    // An empty ticket when the address's share or the total is taken.
    Ticket Acquire(const CStdStr& address);
    std::size_t InUse();
    std::size_t InUse(const CStdStr& address);

    // The budget of the process's HTTP connections.
    static CConnectionBudget& Http();
    static const Limits kHttpLimits;

private:
    friend Ticket;
    static void GiveBack(CConnectionBudget& owner, const std::string& address) {
        owner.Give(address);
    }
    void Give(const std::string& address);

    std::mutex m_mutex;
    Limits m_limits;
    std::size_t m_nInUse = 0;
    std::map<std::string, std::size_t> m_mapAddress;
};
