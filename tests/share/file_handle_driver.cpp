#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/file_handle_budget.h"
#include "share/share_drivers.h"

namespace {

// Open files of transfers: a domain's accounts, while other domains serve.
class CFileHandleDriver : public CShareDriver {
public:
    CFileHandleDriver() : m_budget({kTotal, kTotal / 4}) {
        m_budget.SetOtherDomainsServe([](const std::string&) { return true; });
    }

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        CFileHandleBudget::Ticket ticket =
            m_budget.Acquire(owner.group.c_str(), owner.member.c_str(), &outcome.refused);
        outcome.granted = static_cast<bool>(ticket);
        if (ticket) {
            m_tickets[owner].push_back(std::move(ticket));
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<CFileHandleBudget::Ticket>& tickets = m_tickets[owner];
        if (!tickets.empty()) {
            tickets.pop_back();
        }
    }
    size_t Held(const CShareOwner& owner) override {
        return m_budget.InUse(owner.group.c_str(), owner.member.c_str());
    }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& entry : m_tickets) {
            held += entry.first.group == group ? entry.second.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return false; }
    // An account's quarter of the budget.
    size_t AloneAtLeast() const override { return kTotal / 4; }
    // A domain alone: all but the eighth kept for its accounts holding none, since an open file
    // cannot be taken back.
    size_t GroupAloneAtLeast() const override { return kTotal - kTotal / 8; }
    bool OnlyGroup(const std::string&) override {
        m_budget.SetOtherDomainsServe([](const std::string&) { return false; });
        return true;
    }
    size_t Capacity() const override { return kTotal; }
    size_t Bound() const override { return kTotal; }

private:
    static constexpr size_t kTotal = 768;
    // Declared first: the tickets give their files back to it.
    CFileHandleBudget m_budget;
    std::map<CShareOwner, std::vector<CFileHandleBudget::Ticket>> m_tickets;
};

}  // namespace

CSharePool g_FileHandlePool() {
    return {"open files of transfers", [] { return std::make_unique<CFileHandleDriver>(); }};
}
