#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/ssh_startups.h"
#include "share/share_drivers.h"

namespace {

// The SSH connections logging in, groups being IPv6 /48 blocks and members /64 addresses. No
// connection ever becomes stuck (the clock stands still) and no roll drops one early, so only
// the share decides who gives way. An address's share is as large as the idle pool's room: with
// the default ten, an address beyond it gives way to any newcomer once the pool is busy, and two
// addresses could not hold half of the pool each.
class CSshStartupsDriver : public CShareDriver {
public:
    static constexpr CSshStartups::Limits kLimits{64, 30, 128, 64};

    CSshStartupsDriver()
        : m_startups(
              kLimits, [] { return 99; }, [] { return CSshStartups::Clock::time_point(); }) {}

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        auto gone = std::make_shared<bool>(false);
        CSshStartups::Refusal why = CSshStartups::Refusal::None;
        std::shared_ptr<bool>& active = m_active[owner];
        if (!active) {
            active = std::make_shared<bool>(false);
        }
        // The clock stands still: a client whose bytes come, comes now.
        CSshStartups::Ticket ticket = m_startups.Admit(
            AddressOf(owner), [gone](CSshStartups::GiveWay) { *gone = true; }, why,
            [active]() -> std::optional<CSshStartups::Clock::time_point> {
                if (*active) {
                    return CSshStartups::Clock::time_point();
                }
                return std::nullopt;
            });
        // The connection that gave way is found by the mark its drop function left.
        for (auto& [holder, connections] : m_held) {
            for (auto connection = connections.begin(); connection != connections.end();) {
                if (*connection->gone) {
                    outcome.displaced = true;
                    outcome.gave_way = holder;
                    connection = connections.erase(connection);
                } else {
                    ++connection;
                }
            }
        }
        outcome.granted = static_cast<bool>(ticket);
        switch (why) {
            case CSshStartups::Refusal::None:
                outcome.refused = CShareLevel::None;
                break;
            case CSshStartups::Refusal::Full:
            case CSshStartups::Refusal::EarlyDrop:
            case CSshStartups::Refusal::Waiting:
                outcome.refused = CShareLevel::Server;
                break;
            case CSshStartups::Refusal::Address:
            case CSshStartups::Refusal::HeldBack:
                outcome.refused = CShareLevel::Member;
                break;
        }
        if (ticket) {
            m_held[owner].push_back(Connection{std::move(ticket), gone});
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<Connection>& connections = m_held[owner];
        if (!connections.empty()) {
            connections.pop_back();
        }
    }
    size_t Held(const CShareOwner& owner) override {
        const auto found = m_held.find(owner);
        return found == m_held.end() ? 0 : found->second.size();
    }
    size_t HeldByGroup(const std::string& group) override {
        size_t held = 0;
        for (const auto& [owner, connections] : m_held) {
            held += owner.group == group ? connections.size() : 0;
        }
        return held;
    }
    bool UnitsGiveWay() const override { return true; }
    // An address alone fills the room of the idle pool; from there on it holds its share.
    size_t AloneAtLeast() const override { return static_cast<size_t>(kLimits.start); }
    // An address block alone fills the pool.
    size_t GroupAloneAtLeast() const override { return Capacity(); }
    // The clients of the owner's connections send bytes now.
    bool MarkActive(const CShareOwner& owner) override {
        std::shared_ptr<bool>& active = m_active[owner];
        if (!active) {
            active = std::make_shared<bool>(false);
        }
        *active = true;
        return true;
    }
    size_t Capacity() const override { return static_cast<size_t>(kLimits.full); }
    size_t Bound() const override { return Capacity(); }

private:
    struct Connection {
        CSshStartups::Ticket ticket;
        std::shared_ptr<bool> gone;
    };

    // An address of its own per member, within a /48 of its own per group.
    std::string AddressOf(const CShareOwner& owner) {
        const auto group = m_mapGroups.emplace(owner.group, m_mapGroups.size()).first->second;
        const auto member = m_mapMembers.emplace(owner, m_mapMembers.size()).first->second;
        char text[64];
        std::snprintf(text, sizeof(text), "2001:db8:%zx:%zx::1", group, member);
        return text;
    }

    CSshStartups m_startups;
    std::map<CShareOwner, std::vector<Connection>> m_held;
    // Whether the owner's clients send bytes.
    std::map<CShareOwner, std::shared_ptr<bool>> m_active;
    std::map<std::string, size_t> m_mapGroups;
    std::map<CShareOwner, size_t> m_mapMembers;
};

}  // namespace

CSharePool g_SshStartupsPool() {
    return {"SSH connections logging in", [] { return std::make_unique<CSshStartupsDriver>(); }};
}
