#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sftp/ssh_thread_slots.h"
#include "share/share_drivers.h"

namespace {

// The running SSH sessions, groups being domains and members accounts, each session from an
// address of its own so that only the shares bind, and each one that may give way (no account
// here has a limit of the administrator's). Another domain may come at any time, unless the
// server is told to have one domain only.
class CSshThreadSlotsDriver : public CShareDriver {
public:
    CSshThreadSlotsDriver()
        : m_slots(CSshThreadSlots::kDefaultLimits,
                  [this](const std::string&) { return m_bOthersMayCome; }) {}

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        CSshThreadSlots::Refusal why = CSshThreadSlots::Refusal::None;
        Session session;
        session.activity = std::make_shared<CUnitActivity>();
        CSshThreadSlots::Yielding yielding{
            [gone = session.gone](const CSshThreadSlots::GaveWay&) { *gone = true; },
            session.activity};
        session.slot =
            m_slots.Acquire(NextAddress(), owner.group, owner.member, why, std::move(yielding));
        // The session that gave way is found by the mark its drop function left.
        for (auto& [holder, sessions] : m_held) {
            for (auto held = sessions.begin(); held != sessions.end();) {
                if (*held->gone) {
                    outcome.displaced = true;
                    outcome.gave_way = holder;
                    held = sessions.erase(held);
                } else {
                    ++held;
                }
            }
        }
        outcome.granted = static_cast<bool>(session.slot);
        switch (why) {
            case CSshThreadSlots::Refusal::None:
                outcome.refused = CShareLevel::None;
                break;
            case CSshThreadSlots::Refusal::Total:
                outcome.refused = CShareLevel::Server;
                break;
            case CSshThreadSlots::Refusal::Domain:
                outcome.refused = CShareLevel::Group;
                break;
            case CSshThreadSlots::Refusal::Account:
            case CSshThreadSlots::Refusal::Address:
                outcome.refused = CShareLevel::Member;
                break;
        }
        if (session.slot) {
            m_held[owner].push_back(std::move(session));
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<Session>& held = m_held[owner];
        if (!held.empty()) {
            held.pop_back();
        }
    }
    // Each of the owner's sessions has a request under way.
    bool MarkActive(const CShareOwner& owner) override {
        for (Session& session : m_held[owner]) {
            session.activity->SetWorking(true);
        }
        return true;
    }
    bool WorkGivesWayAbovePart() const override { return true; }
    size_t Held(const CShareOwner& owner) override {
        return static_cast<size_t>(m_slots.Running(owner.group, owner.member));
    }
    size_t HeldByGroup(const std::string& group) override {
        return static_cast<size_t>(m_slots.Running(group));
    }
    bool UnitsGiveWay() const override { return false; }
    // An account alone: half of what the places kept for accounts without a session leave.
    size_t AloneAtLeast() const override {
        return static_cast<size_t>(CSshThreadSlots::kDefaultLimits.total -
                                   CSshThreadSlots::kDefaultLimits.reserve) /
               2;
    }
    // A domain alone in serving SFTP runs every place.
    size_t GroupAloneAtLeast() const override { return Capacity(); }
    bool OnlyGroup(const std::string&) override {
        m_bOthersMayCome = false;
        return true;
    }
    size_t Capacity() const override {
        return static_cast<size_t>(CSshThreadSlots::kDefaultLimits.total);
    }
    size_t Bound() const override { return Capacity(); }

private:
    struct Session {
        CSshThreadSlots::Slot slot;
        std::shared_ptr<CUnitActivity> activity;
        std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    };

    std::string NextAddress() {
        const unsigned n = m_nAddresses++;
        return "10." + std::to_string(n >> 16 & 0xff) + "." + std::to_string(n >> 8 & 0xff) + "." +
               std::to_string(n & 0xff);
    }

    // Whether another domain may come and serve SFTP; read by the slots' share.
    bool m_bOthersMayCome = true;
    CSshThreadSlots m_slots;
    std::map<CShareOwner, std::vector<Session>> m_held;
    unsigned m_nAddresses = 0;
};

}  // namespace

CSharePool g_SshThreadSlotsPool() {
    return {"SSH sessions", [] { return std::make_unique<CSshThreadSlotsDriver>(); }};
}
