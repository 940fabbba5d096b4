#include <map>
#include <utility>
#include <vector>

#include "ftp/passive_port_budget.h"
#include "share/share_drivers.h"

namespace {

// Passive listeners of one domain's range: the share's groups are its accounts, the members
// their clients' addresses.
class CPassivePortDriver : public CShareDriver {
public:
    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        CPassivePortBudget::Claim claim = CPassivePortBudget::Take(
            kDomain, owner.group.c_str(), owner.member.c_str(), kRange, &outcome.refused);
        outcome.granted = claim.Held();
        if (outcome.granted) {
            m_claims[owner].push_back(std::move(claim));
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<CPassivePortBudget::Claim>& claims = m_claims[owner];
        if (!claims.empty()) {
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
    bool UnitsGiveWay() const override { return false; }
    // Half of what the eighth kept for accounts holding none leaves, but for the eighth of that
    // kept for the account's other addresses.
    size_t AloneAtLeast() const override { return 24; }
    size_t Capacity() const override { return kRange; }
    size_t Bound() const override { return kRange; }

private:
    static constexpr const char* kDomain = "share-properties";
    static constexpr int kRange = 64;
    std::map<CShareOwner, std::vector<CPassivePortBudget::Claim>> m_claims;
};

}  // namespace

CSharePool g_PassivePortPool() {
    return {"passive ports of a domain's range",
            [] { return std::make_unique<CPassivePortDriver>(); }};
}
