#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/log_line.h"
#include "share/share_drivers.h"

namespace {

constexpr int64_t kCapKB = 128;
constexpr int64_t kLine = 100;

// A domain log's room past its cap, one line of kLine bytes a unit. The room's groups are the
// kinds of lines, so the groups the properties name are taken, in the order they first come,
// as the sign-ins of accounts, their file actions and the lines of addresses. Bytes written are
// never given back; a line given back is one the file never had: the room is asked again for
// the lines that stay, in their order.
class CLogRoomDriver : public CShareDriver {
public:
    CLogRoomDriver() { Restart(); }

    Outcome Take(const CShareOwner& owner) override {
        if (m_bReplay) {
            Replay();
        }
        Outcome outcome;
        outcome.granted = Write(owner, &outcome.refused);
        if (outcome.granted) {
            m_lines.push_back(owner);
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        for (auto line = m_lines.rbegin(); line != m_lines.rend(); ++line) {
            if (*line == owner) {
                m_lines.erase(std::next(line).base());
                m_bReplay = true;
                return;
            }
        }
    }
    size_t Held(const CShareOwner& owner) override {
        return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), owner));
    }
    size_t HeldByGroup(const std::string& group) override {
        return static_cast<size_t>(
            std::count_if(m_lines.begin(), m_lines.end(),
                          [&group](const CShareOwner& line) { return line.group == group; }));
    }
    bool UnitsGiveWay() const override { return false; }
    // An account alone writes no less than an eighth of the room, as before the share.
    size_t AloneAtLeast() const override { return static_cast<size_t>(Room() / 8 / kLine); }
    // A kind alone writes nearly half of the room: all of its half but the summaries' sixteenth
    // and the grant its last account has not written.
    size_t GroupAloneAtLeast() const override {
        return static_cast<size_t>(Room() * 7 / 16 / kLine);
    }
    size_t Capacity() const override { return static_cast<size_t>(Room() / kLine); }
    size_t Bound() const override { return Capacity(); }

private:
    static int64_t Limit() { return g_LogFileBound(kCapKB) - 100; }
    static int64_t Room() { return Limit() - kCapKB * 1024; }

    CLogOwner LogOwnerOf(const CShareOwner& owner) {
        auto kind = std::find(m_kinds.begin(), m_kinds.end(), owner.group);
        if (kind == m_kinds.end()) {
            m_kinds.push_back(owner.group);
            kind = m_kinds.end() - 1;
        }
        switch (kind - m_kinds.begin()) {
            case 0:
                return CLogOwner::Account(owner.member);
            case 1:
                return CLogOwner::AccountFiles(owner.member);
            case 2:
                return CLogOwner::Address(owner.member);
            default:
                ADD_FAILURE() << "the log has three kinds of lines, not " << owner.group;
                return CLogOwner::Address(owner.member);
        }
    }

    bool Write(const CShareOwner& owner, CShareLevel* refused) {
        const bool written = m_shares->Admit(LogOwnerOf(owner), kLine, m_nSize, refused) ==
                             CLogRoomShares::Verdict::Written;
        m_nSize += written ? kLine : 0;
        // The line that says where an owner's run of lines left out begins.
        m_nSize += static_cast<int64_t>(m_shares->TakeStartNotes(std::tm{}).size());
        return written;
    }

    void Restart() {
        m_shares = std::make_unique<CLogRoomShares>();
        m_shares->SetRoom(kCapKB * 1024, Limit(), std::tm{});
        m_nSize = kCapKB * 1024;
    }

    // What each owner was granted and did not write goes back when its next line is refused,
    // so the lines asked in another order may take the room differently: those that no longer
    // fit are lines the file never had either.
    void Replay() {
        m_bReplay = false;
        Restart();
        std::vector<CShareOwner> kept;
        for (const CShareOwner& line : m_lines) {
            if (Write(line, nullptr)) {
                kept.push_back(line);
            }
        }
        m_lines.swap(kept);
    }

    std::unique_ptr<CLogRoomShares> m_shares;
    int64_t m_nSize = 0;
    std::vector<std::string> m_kinds;
    std::vector<CShareOwner> m_lines;
    bool m_bReplay = false;
};

}  // namespace

CSharePool g_LogRoomPool() {
    return {"the log's room past its cap",
            [] { return std::unique_ptr<CShareDriver>(std::make_unique<CLogRoomDriver>()); }};
}
