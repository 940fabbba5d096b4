#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sftp/ssh_startups.h"
#include "share/share_drivers.h"

namespace {

// The SSH connections logging in, groups being IPv6 /48 blocks and members /64 addresses, all on
// one domain's port unless a property names the port (TakeAt). A
// connection that has made no step is stuck at once (as if its client had let its first
// deadline pass), one that made a step is at work until the deadline of its next, and the clock
// moves only when the properties move it; no roll drops a connection early, so only the share
// and the stages decide who gives way. An address's share is the whole pool: with the default
// ten, an address beyond it gives way to any newcomer once the pool is busy, and at its share an
// address's stuck connection gives way to its own next one, so that filling never ends.
class CSshStartupsDriver : public CShareDriver {
public:
    static constexpr CSshStartups::Limits kLimits{64, 30, 128, 128};

    CSshStartupsDriver()
        : m_startups(
              kLimits, [] { return 99; }, [now = m_now] { return *now; }) {
        m_startups.SetStaleAge(std::chrono::milliseconds(0));
    }

    Outcome Take(const CShareOwner& owner) override { return Ask(owner, nullptr); }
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
    // Each of the owner's connections makes the next step of its login, up to the service
    // request.
    bool MarkActive(const CShareOwner& owner) override {
        for (Connection& connection : m_held[owner]) {
            if (connection.stage < CSshStartups::Stage::ServiceRequested) {
                connection.stage =
                    static_cast<CSshStartups::Stage>(static_cast<int>(connection.stage) + 1);
            }
            connection.ticket.Reached(connection.stage);
        }
        return true;
    }
    bool Elapse(std::chrono::milliseconds time) override {
        *m_now += time;
        return true;
    }
    // Bytes that complete no step make the session report at most the stage it is in (the SSH
    // library reports one stage more than once).
    bool SendNoise(const CShareOwner& owner) override {
        for (Connection& connection : m_held[owner]) {
            connection.ticket.Reached(connection.stage);
        }
        return true;
    }
    std::chrono::milliseconds StageDeadline() const override {
        return CSshStartups::kDefaultIdleAge;
    }
    std::chrono::milliseconds AskToAuthenticate(const CShareOwner& owner) override {
        for (Connection& connection : m_held[owner]) {
            connection.stage = CSshStartups::Stage::Authenticating;
            connection.ticket.Reached(connection.stage);
        }
        return CSshStartups::kDefaultTypingGrace;
    }
    bool Queue(const CShareOwner& owner) override {
        CSshStartups::Refusal why = CSshStartups::Refusal::None;
        Ask(owner, &m_turns[owner], &why);
        return why == CSshStartups::Refusal::Waiting;
    }
    Outcome AskAgain(const CShareOwner& owner) override { return Ask(owner, &m_turns[owner]); }
    bool WorkGivesWayAbovePart() const override { return true; }
    bool QueueSilently(const CShareOwner& owner) override {
        CSshStartups::Refusal why = CSshStartups::Refusal::None;
        CSshArrival silent;
        silent.identified = false;
        Ask(owner, &m_turns[owner], &why, silent);
        return why == CSshStartups::Refusal::Unidentified && !m_turns[owner];
    }
    bool QueueAnswered(const CShareOwner& owner, bool& answered) override {
        CSshStartups::Refusal why = CSshStartups::Refusal::None;
        CSshArrival arrival;
        answered = false;
        arrival.answer = [&answered] { answered = true; };
        Ask(owner, &m_turns[owner], &why, arrival);
        return why == CSshStartups::Refusal::Waiting;
    }
    bool SharedByDomain() const override { return true; }
    Outcome TakeAt(const std::string& domain, const CShareOwner& owner) override {
        CSshArrival arrival;
        arrival.domain = domain;
        return Ask(owner, nullptr, nullptr, arrival);
    }
    size_t Capacity() const override { return static_cast<size_t>(kLimits.full); }
    size_t Bound() const override { return Capacity(); }

private:
    struct Connection {
        CSshStartups::Ticket ticket;
        std::shared_ptr<bool> gone;
        CSshStartups::Stage stage = CSshStartups::Stage::Connected;
    };

    Outcome Ask(const CShareOwner& owner, CSshStartups::Turn* turn,
                CSshStartups::Refusal* refused = nullptr, const CSshArrival& arrival = {}) {
        Outcome outcome;
        auto gone = std::make_shared<bool>(false);
        CSshStartups::Refusal why = CSshStartups::Refusal::None;
        CSshStartups::Ticket ticket = m_startups.Admit(
            AddressOf(owner), [gone](CSshStartups::GiveWay) { *gone = true; }, why, {}, turn,
            arrival);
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
            case CSshStartups::Refusal::Unidentified:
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
        if (refused) {
            *refused = why;
        }
        return outcome;
    }

    // An address of its own per member, within a /48 of its own per group.
    std::string AddressOf(const CShareOwner& owner) {
        const auto group = m_mapGroups.emplace(owner.group, m_mapGroups.size()).first->second;
        const auto member = m_mapMembers.emplace(owner, m_mapMembers.size()).first->second;
        char text[64];
        std::snprintf(text, sizeof(text), "2001:db8:%zx:%zx::1", group, member);
        return text;
    }

    std::shared_ptr<CSshStartups::Clock::time_point> m_now =
        std::make_shared<CSshStartups::Clock::time_point>();
    CSshStartups m_startups;
    std::map<CShareOwner, std::vector<Connection>> m_held;
    // The places in the line of the newcomers that wait.
    std::map<CShareOwner, CSshStartups::Turn> m_turns;
    std::map<std::string, size_t> m_mapGroups;
    std::map<CShareOwner, size_t> m_mapMembers;
};

}  // namespace

CSharePool g_SshStartupsPool() {
    return {"SSH connections logging in", [] { return std::make_unique<CSshStartupsDriver>(); }};
}
