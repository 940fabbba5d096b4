#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "core/connection_budget.h"
#include "share/share_drivers.h"

namespace {

using HttpTicket = CConnectionBudget::Ticket;

// HTTP connections of the domains' web clients, their heads still arriving: the share's groups
// are domains, the members client addresses, and signed-in accounts.
class CConnectionBudgetDriver : public CShareDriver {
public:
    CConnectionBudgetDriver() : m_budget(CConnectionBudget::kHttpLimits) {
        // Every head has been arriving for longer than a real client takes: each may give way.
        m_budget.SetStaleAge(std::chrono::milliseconds(0));
        // A body's first moments are over at once: its rate alone decides.
        m_budget.SetFloor(CConnectionBudget::kDefaultFloor, std::chrono::milliseconds(0));
    }

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        m_dropped.clear();
        HttpTicket ticket =
            m_budget.Acquire(CConnectionBudget::Site::Domain, owner.group.c_str(),
                             owner.member.c_str(), Dropper(owner), &outcome.refused);
        outcome.granted = static_cast<bool>(ticket);
        if (!m_dropped.empty()) {
            outcome.displaced = true;
            outcome.gave_way = m_dropped.front();
            // The budget let go of it; its ticket gives nothing back.
            m_tickets[outcome.gave_way].erase(m_tickets[outcome.gave_way].begin());
        }
        if (ticket) {
            m_tickets[owner].push_back(std::move(ticket));
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<HttpTicket>& tickets = m_tickets[owner];
        if (!tickets.empty()) {
            // Given back once out of the list: its place may go to a waiter of this driver.
            HttpTicket released = std::move(tickets.back());
            tickets.pop_back();
        }
    }
    size_t Held(const CShareOwner& owner) override { return m_tickets[owner].size(); }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& entry : m_tickets) {
            held += entry.first.group == group ? entry.second.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    // One address's cap.
    size_t AloneAtLeast() const override { return CConnectionBudget::kHttpLimits.PerAddress; }
    // A domain alone: three quarters of the sites' places, whatever its visitors' weight.
    size_t GroupAloneAtLeast() const override { return CConnectionBudget::kHttpLimits.DomainShare; }
    // Bodies arrive on every connection of the owner now, far above the floor rate.
    bool MarkActive(const CShareOwner& owner) override {
        for (HttpTicket& ticket : m_tickets[owner]) {
            ticket.HeadComplete();
            ticket.Moved(int64_t{1} << 30);
        }
        return true;
    }
    // A byte of every body came 5 ms ago: the one before it long before.
    bool Trickle(const CShareOwner& owner) override {
        const auto now = CConnectionBudget::Clock::now();
        for (HttpTicket& ticket : m_tickets[owner]) {
            ticket.HeadComplete();
            ticket.Moved(1, now - std::chrono::milliseconds(5));
        }
        return true;
    }
    // The heads are older than their deadline (the driver's stale age) and their bytes come now.
    bool BytesPastStageDeadline(const CShareOwner& owner) override {
        for (HttpTicket& ticket : m_tickets[owner]) {
            ticket.Touch();
        }
        return true;
    }
    // From now on heads are young: a newcomer let in goes on with its request.
    bool Wait(const CShareOwner& owner) override {
        m_budget.SetStaleAge(std::chrono::hours(1));
        uint64_t place = 0;
        HttpTicket ticket = m_budget.Acquire(
            CConnectionBudget::Site::Domain, owner.group.c_str(), owner.member.c_str(),
            Dropper(owner), nullptr,
            [this, owner](HttpTicket admitted) {
                if (admitted) {
                    m_tickets[owner].push_back(std::move(admitted));
                }
            },
            &place);
        if (ticket) {
            m_tickets[owner].push_back(std::move(ticket));
        }
        return place != 0;
    }
    size_t AccountPart() const override { return CConnectionBudget::kHttpLimits.PerAccount; }
    // A signed-in request at work from address: counted as the account's.
    bool TakeAsAccount(const CShareOwner& account, const std::string& address) override {
        HttpTicket ticket = m_budget.Acquire(CConnectionBudget::Site::Domain, account.group.c_str(),
                                             address.c_str(), Dropper(account));
        if (!ticket || !ticket.SignedIn(account.member.c_str())) {
            return false;
        }
        ticket.HeadComplete();
        ticket.SetWorking(true);
        m_tickets[account].push_back(std::move(ticket));
        return true;
    }
    bool WorkGivesWayOverPart() const override { return true; }
    size_t OneTurnPart() const override {
        return CFairShare::NewcomerRoom(CConnectionBudget::kHttpLimits.DomainShare,
                                        CConnectionBudget::kOneTurnPart);
    }
    // An upload at work from owner's address.
    bool TakeLong(const CShareOwner& owner) override {
        HttpTicket ticket = m_budget.Acquire(CConnectionBudget::Site::Domain, owner.group.c_str(),
                                             owner.member.c_str(), Dropper(owner));
        if (!ticket) {
            return false;
        }
        ticket.HeadComplete();
        ticket.Moved(int64_t{1} << 30);
        if (ticket.BeginLong() != CShareLevel::None) {
            return false;
        }
        m_tickets[owner].push_back(std::move(ticket));
        return true;
    }
    size_t Capacity() const override { return CConnectionBudget::kHttpLimits.Sites.Total; }
    size_t Bound() const override { return 2000; }

private:
    // Tickets are given in order, and of an owner's heads that have sent nothing since they came
    // the budget drops the oldest, the idlest, first.
    CConnectionBudget::DropFunction Dropper(const CShareOwner& owner) {
        return [this, owner](CConnectionBudget::Yield) { m_dropped.push_back(owner); };
    }

    CConnectionBudget m_budget;
    std::map<CShareOwner, std::vector<HttpTicket>> m_tickets;
    std::vector<CShareOwner> m_dropped;
};

}  // namespace

CSharePool g_HttpConnectionPool() {
    return {"HTTP connections of the web clients",
            [] { return std::make_unique<CConnectionBudgetDriver>(); }};
}
