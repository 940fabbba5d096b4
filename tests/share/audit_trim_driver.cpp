#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/audit_trim.h"
#include "share/share_drivers.h"

namespace {

constexpr int64_t kBound = 1000;

// The audit table, one sign-in row a unit (domain and account as group and member): a row is
// never refused; once a row takes the table past its bound, the writer's trim removes rows as
// g_PlanAuditTrim shares them out, each account's oldest first, until a tenth of the bound is
// free. A unit is granted when the owner's new row outlives the trim; whoever lost the most
// rows to it gave way.
class CAuditTrimDriver : public CShareDriver {
public:
    Outcome Take(const CShareOwner& owner) override {
        const int64_t row = ++m_nLastId;
        m_rows[owner].push_back(row);
        ++m_nRows;
        Outcome outcome;
        if (m_nRows > kBound) {
            const std::map<CShareOwner, int64_t> removed = Trim(kBound - kBound / 10);
            const auto most =
                std::max_element(removed.begin(), removed.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            if (most != removed.end() && !(most->first == owner)) {
                outcome.displaced = true;
                outcome.gave_way = most->first;
            }
        }
        const auto& rows = m_rows[owner];
        outcome.granted = std::find(rows.begin(), rows.end(), row) != rows.end();
        if (!outcome.granted) {
            outcome.refused = CShareLevel::Server;
        }
        return outcome;
    }
    // An administrator removes one of the owner's rows.
    void Release(const CShareOwner& owner) override {
        auto found = m_rows.find(owner);
        if (found != m_rows.end() && !found->second.empty()) {
            found->second.pop_front();
            --m_nRows;
        }
    }
    size_t Held(const CShareOwner& owner) override {
        const auto found = m_rows.find(owner);
        return found == m_rows.end() ? 0 : found->second.size();
    }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& rows : m_rows) {
            held += rows.first.group == group ? rows.second.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    size_t AloneAtLeast() const override { return kBound; }
    size_t Capacity() const override { return kBound; }
    size_t Bound() const override { return kBound; }

private:
    // Rows removed of each owner.
    std::map<CShareOwner, int64_t> Trim(int64_t keep) {
        std::vector<AuditAccountRows> accounts;
        std::vector<CShareOwner> owners;
        for (const auto& rows : m_rows) {
            if (!rows.second.empty()) {
                accounts.push_back({rows.first.group, rows.first.member,
                                    static_cast<int64_t>(rows.second.size()), 0,
                                    rows.second.front(), 0});
                owners.push_back(rows.first);
            }
        }
        const std::vector<AuditRemoval> plan = g_PlanAuditTrim(accounts, m_nRows - keep);
        std::map<CShareOwner, int64_t> removed;
        for (size_t i = 0; i < plan.size(); ++i) {
            auto& rows = m_rows[owners[i]];
            for (int64_t n = 0; n < plan[i].sign_ins; ++n) {
                rows.pop_front();
                --m_nRows;
            }
            if (plan[i].sign_ins > 0) {
                removed[owners[i]] = plan[i].sign_ins;
            }
        }
        return removed;
    }

    std::map<CShareOwner, std::deque<int64_t>> m_rows;
    int64_t m_nRows = 0;
    int64_t m_nLastId = 0;
};

}  // namespace

CSharePool g_AuditTrimPool() {
    return {"the audit record's trim",
            [] { return std::unique_ptr<CShareDriver>(std::make_unique<CAuditTrimDriver>()); }};
}
