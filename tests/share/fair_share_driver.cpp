#include <set>
#include <string>
#include <utility>

#include "share/share_drivers.h"

namespace {

// The share on its own: a unit is granted where the share says so, and where it names whose
// unit gives way, that one is given back first.
class CFairShareDriver : public CShareDriver {
public:
    CFairShareDriver(const CFairShare::Limits& limits, CFairShare::GroupsMayCome may_come)
        : m_share(limits, may_come), m_bGroupsMayCome(static_cast<bool>(may_come)) {}

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        // Owners whose units are all at work have none that may give way.
        const auto may_give = [this](const CShareOwner& holder) {
            return m_active.count(holder) == 0;
        };
        CFairShare::Verdict verdict = m_share.Ask(owner, 1, may_give);
        if (!verdict.Granted() && verdict.has_giver) {
            m_share.Give(verdict.giver);
            outcome.displaced = true;
            outcome.gave_way = verdict.giver;
            verdict = m_share.Ask(owner, 1, may_give);
        }
        outcome.granted = verdict.Granted();
        outcome.refused = verdict.refused;
        if (outcome.granted) {
            m_share.Take(owner);
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override { m_share.Give(owner); }
    size_t Held(const CShareOwner& owner) override { return m_share.Held(owner); }
    size_t HeldByGroup(const std::string& group) override { return m_share.Held(group); }
    bool UnitsGiveWay() const override { return m_share.GetLimits().units_give_way; }
    size_t AloneAtLeast() const override { return m_nAlone; }
    // Alone on the server a group takes every unit.
    size_t GroupAloneAtLeast() const override { return Capacity(); }
    bool OnlyGroup(const std::string&) override {
        if (!m_bGroupsMayCome) {
            return false;
        }
        m_share.SetGroupsMayCome([](const std::string&) { return false; });
        return true;
    }
    bool MarkActive(const CShareOwner& owner) override {
        m_active.insert(owner);
        return UnitsGiveWay();
    }
    size_t Capacity() const override { return m_share.GetLimits().capacity; }
    size_t Bound() const override { return 100000; }

    size_t m_nAlone = 0;

private:
    CFairShare m_share;
    const bool m_bGroupsMayCome;
    std::set<CShareOwner> m_active;
};

}  // namespace

CSharePool g_FairShareGivingWayPool() {
    return {"the share, units giving way", [] {
                CFairShare::Limits limits;
                limits.capacity = 256;
                limits.member_room = {0, 1};
                limits.units_give_way = true;
                auto driver = std::make_unique<CFairShareDriver>(limits, nullptr);
                driver->m_nAlone = 256;
                return std::unique_ptr<CShareDriver>(std::move(driver));
            }};
}

CSharePool g_FairShareKeptRoomPool() {
    return {"the share, room kept for newcomers", [] {
                CFairShare::Limits limits;
                limits.capacity = 512;
                limits.member_part = {1, 2};
                limits.group_part = {1, 2};
                // Other domains may come at any time.
                auto driver = std::make_unique<CFairShareDriver>(
                    limits, [](const std::string&) { return true; });
                // Alone: half of what the newcomers' room leaves.
                driver->m_nAlone = (512 - 64) / 2;
                return std::unique_ptr<CShareDriver>(std::move(driver));
            }};
}
