#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "core/connection_budget.h"
#include "share/share_drivers.h"

namespace {

// HTTP connections of the domains' web clients, their heads still arriving: the share's groups
// are domains, the members client addresses.
class CConnectionBudgetDriver : public CShareDriver {
public:
    CConnectionBudgetDriver() : m_budget(CConnectionBudget::kHttpLimits) {
        // Every head has been arriving for longer than a real client takes: each may give way.
        m_budget.SetStaleAge(std::chrono::milliseconds(0));
    }

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        m_dropped.clear();
        CConnectionBudget::Ticket ticket =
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
        std::vector<CConnectionBudget::Ticket>& tickets = m_tickets[owner];
        if (!tickets.empty()) {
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
    // Bytes of the request's body arrive on every connection of the owner now.
    bool MarkActive(const CShareOwner& owner) override {
        for (CConnectionBudget::Ticket& ticket : m_tickets[owner]) {
            ticket.Uploading();
            ticket.Touch();
        }
        return true;
    }
    size_t Capacity() const override { return CConnectionBudget::kHttpLimits.Sites.Total; }
    size_t Bound() const override { return 2000; }

private:
    // Tickets are given in order, and of an owner's heads that have sent nothing since they came
    // the budget drops the oldest, the idlest, first.
    CConnectionBudget::DropFunction Dropper(const CShareOwner& owner) {
        return [this, owner] { m_dropped.push_back(owner); };
    }

    CConnectionBudget m_budget;
    std::map<CShareOwner, std::vector<CConnectionBudget::Ticket>> m_tickets;
    std::vector<CShareOwner> m_dropped;
};

}  // namespace

CSharePool g_HttpConnectionPool() {
    return {"HTTP connections of the web clients",
            [] { return std::make_unique<CConnectionBudgetDriver>(); }};
}
