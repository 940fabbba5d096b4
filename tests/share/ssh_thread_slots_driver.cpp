#include <map>
#include <string>
#include <vector>

#include "sftp/ssh_thread_slots.h"
#include "share/share_drivers.h"

namespace {

// The running SSH sessions, groups being domains and members accounts, each session from an
// address of its own so that only the shares bind. Another domain may come at any time, unless
// the server is told to have one domain only.
class CSshThreadSlotsDriver : public CShareDriver {
public:
    CSshThreadSlotsDriver()
        : m_slots(CSshThreadSlots::kDefaultLimits,
                  [this](const std::string&) { return m_bOthersMayCome; }) {}

    Outcome Take(const CShareOwner& owner) override {
        Outcome outcome;
        CSshThreadSlots::Refusal why = CSshThreadSlots::Refusal::None;
        CSshThreadSlots::Slot slot = m_slots.Acquire(NextAddress(), owner.group, owner.member, why);
        outcome.granted = static_cast<bool>(slot);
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
        if (slot) {
            m_held[owner].push_back(std::move(slot));
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        std::vector<CSshThreadSlots::Slot>& held = m_held[owner];
        if (!held.empty()) {
            held.pop_back();
        }
    }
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
    std::string NextAddress() {
        const unsigned n = m_nAddresses++;
        return "10." + std::to_string(n >> 16 & 0xff) + "." + std::to_string(n >> 8 & 0xff) + "." +
               std::to_string(n & 0xff);
    }

    // Whether another domain may come and serve SFTP; read by the slots' share.
    bool m_bOthersMayCome = true;
    CSshThreadSlots m_slots;
    std::map<CShareOwner, std::vector<CSshThreadSlots::Slot>> m_held;
    unsigned m_nAddresses = 0;
};

}  // namespace

CSharePool g_SshThreadSlotsPool() {
    return {"SSH sessions", [] { return std::make_unique<CSshThreadSlotsDriver>(); }};
}
