/*
 * Drives the passive port budget through the share properties by holding claims in a list for each
 * owner. Each claim carries a callback that notes its owner when the budget takes the port back;
 * Take then reports that owner and removes the dead claim, so the list sizes stay equal to the
 * ports held. The budget is called statically, so it is the destruction of the driver's claims
 * that clears the range for the next driver.
 */
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "ftp/passive_port_budget.h"
#include "share/share_drivers.h"

namespace {

// Passive listeners of one domain's range, each waiting longer than a client may need, so that
// it may give way: the share's groups are its accounts, the members their clients' addresses.
class CPassivePortDriver : public CShareDriver {
public:
    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        CPassivePortBudget::Waiting waiting;
        // Twice the limit in the past, so the claim may give way from the moment it is made.
        waiting.since = CPassivePortBudget::Clock::now() - 2 * CPassivePortBudget::kGivesWayAfter;
        waiting.give_way = [this, owner] {
            m_gaveWay = owner;
            m_bGaveWay = true;
        };
        // Cleared before the call, because the callback of an earlier claim may set it while the
        // budget looks for a port.
        m_bGaveWay = false;
        CPassivePortBudget::Claim claim =
            CPassivePortBudget::Take(kDomain, owner.group.c_str(), owner.member.c_str(), kRange,
                                     &outcome.refused, std::move(waiting));
        outcome.granted = claim.Held();
        if (outcome.granted) {
            m_claims[owner].push_back(std::move(claim));
        }
        if (m_bGaveWay) {
            outcome.displaced = true;
            outcome.gave_way = m_gaveWay;
            std::vector<CPassivePortBudget::Claim>& claims = m_claims[m_gaveWay];
            // The callback names the owner but not the claim, so the one that lost its port is
            // found by Held(). A claim just added for the same owner is still held and stays.
            claims.erase(std::remove_if(claims.begin(), claims.end(),
                                        [](const auto& held) { return !held.Held(); }),
                         claims.end());
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<CPassivePortBudget::Claim>& claims = m_claims[owner];
        if (!claims.empty()) {
            // Destroying the claim is what gives the port back.
            claims.pop_back();
        }
    }
    size_t Held(const CShareOwner& owner) override { return m_claims[owner].size(); }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& entry : m_claims) {
            held += entry.first.group == group ? entry.second.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    // The whole range.
    size_t AloneAtLeast() const override { return kRange; }
    size_t Capacity() const override { return kRange; }
    // Equal to the range, so filling for one owner stops after 64 grants without asking for a
    // 65th.
    size_t Bound() const override { return kRange; }

private:
    static constexpr const char* kDomain = "share-properties";
    static constexpr int kRange = 64;
    std::map<CShareOwner, std::vector<CPassivePortBudget::Claim>> m_claims;
    bool m_bGaveWay = false;
    CShareOwner m_gaveWay;
};

}  // namespace

CSharePool g_PassivePortPool() {
    return {"passive ports of a domain's range",
            [] { return std::make_unique<CPassivePortDriver>(); }};
}
