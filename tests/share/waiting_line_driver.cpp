/*
 * Runs the shared-pool properties against a CWaitingLine of 224 places. Take joins the line under
 * a fresh id, and Release leaves it with the owner's newest one. Two maps mirror the line, id to
 * owner and owner to ids, and the held counts come from this mirror, not from the line, so each
 * departure, by choice or by being pushed out, has to go through Forget.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/waiting_line.h"
#include "share/share_drivers.h"

namespace {

// Newcomers waiting for a place of a full pool, the owners of the properties waiting as they
// are (address blocks and addresses, or domains and accounts).
class CWaitingLineDriver : public CShareDriver {
public:
    CWaitingLineDriver() : m_line(kCapacity) {}

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        const uint64_t id = m_nNextId++;
        const CWaitingLine::Joined joined = m_line.Join(id, owner);
        outcome.granted = joined.joined;
        outcome.refused = joined.joined ? CShareLevel::None : CShareLevel::Server;
        if (joined.pushed_out != 0) {
            outcome.displaced = true;
            // The owner is stored in the outcome before Forget erases the id's entry in m_owners.
            // Say A holds ids 1 and 2 and B joins as 3, pushing out 2: A keeps {1}, B gets {3} and
            // the outcome names A.
            outcome.gave_way = m_owners.at(joined.pushed_out);
            Forget(outcome.gave_way, joined.pushed_out);
        }
        if (joined.joined) {
            m_owners[id] = owner;
            m_waiting[owner].push_back(id);
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<uint64_t>& ids = m_waiting[owner];
        if (!ids.empty()) {
            m_line.Leave(ids.back());
            Forget(owner, ids.back());
        }
    }
    size_t Held(const CShareOwner& owner) override { return m_waiting[owner].size(); }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& entry : m_waiting) {
            held += entry.first.group == group ? entry.second.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    size_t AloneAtLeast() const override { return kCapacity; }
    size_t Capacity() const override { return kCapacity; }
    size_t Bound() const override { return kCapacity; }

private:
    static constexpr size_t kCapacity = 224;

    void Forget(const CShareOwner& owner, uint64_t id) {
        std::vector<uint64_t>& ids = m_waiting[owner];
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        m_owners.erase(id);
    }

    CWaitingLine m_line;
    // Starts at 1 because Take reads a pushed_out of 0 as nobody pushed out.
    uint64_t m_nNextId = 1;
    std::map<uint64_t, CShareOwner> m_owners;
    std::map<CShareOwner, std::vector<uint64_t>> m_waiting;
};

}  // namespace

CSharePool g_WaitingLinePool() {
    return {"newcomers waiting for a place of a full pool",
            [] { return std::make_unique<CWaitingLineDriver>(); }};
}
