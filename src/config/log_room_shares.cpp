#include "config/log_room_shares.h"

#include <algorithm>
#include <limits>

#include "config/log_line.h"

namespace {

// The summaries are messages of their own, as the notes at the cap and the bound.
constexpr int kSummaryCategory = 1;
constexpr uint64_t kLargestCount = std::numeric_limits<uint64_t>::max();

// The kinds of kept lines: the groups of the share.
const char kSessions[] = "sign-ins";
const char kFiles[] = "file actions";
const char kAddresses[] = "addresses";
// The member of a kind whose lines are told with the others': lines of no account and no
// address, and owners that made way for newer ones.
const char kOthers[] = "";

// Of the room the summaries leave, the part owners' summaries may take.
constexpr int64_t kSummariesPart = 16;

CFairShare::Limits room_limits() {
    CFairShare::Limits limits;
    limits.group_room = {0, 1};
    limits.member_room = {1, 8};
    limits.group_part = {1, 2};
    limits.member_part = {1, 4};
    return limits;
}

}  // namespace

void CLogRoomShares::SetRoom(int64_t cap, int64_t limit, const std::tm& local) {
    if (m_bConfigured) {
        return;
    }
    m_bConfigured = true;
    m_nLimit = limit;
    m_local = local;
    // The others' summary may be needed when the room is all but used up.
    m_nOthersRoom = static_cast<int64_t>(OthersSummaryLine(kLargestCount, local).size());
    m_nSummariesRoom = std::max<int64_t>(0, limit - cap) / kSummariesPart;
    // Another kind of lines may come at any time.
    m_share = CFairShare(room_limits(), [](const std::string&) { return true; });
}

CShareOwner CLogRoomShares::ShareOwnerOf(const CLogOwner& owner) {
    switch (owner.kind) {
        case CLogOwner::Kind::Account:
            return CShareOwner{owner.lines == CLogOwner::Lines::Files ? kFiles : kSessions,
                               g_ShareOwnerOfAccount("", owner.name).member};
        case CLogOwner::Kind::Address:
            return CShareOwner{kAddresses, owner.name};
        case CLogOwner::Kind::None:
            break;
    }
    return CShareOwner{kSessions, kOthers};
}

int64_t CLogRoomShares::Reserved() const {
    return m_nOthersRoom + m_nSummariesRoom + (static_cast<int64_t>(m_share.Held()) - m_nWritten);
}

void CLogRoomShares::UpdateCapacity(int64_t size) {
    // The file's bytes that did not come through the share: what it held before, the notes.
    const int64_t outside = size - m_nWritten;
    const int64_t open = m_nLimit - m_nOthersRoom - m_nSummariesRoom - outside;
    m_share.SetCapacity(
        std::max<size_t>(m_share.Held(), static_cast<size_t>(std::max<int64_t>(0, open))));
}

CLogRoomShares::Verdict CLogRoomShares::Admit(const CLogOwner& owner, int64_t length, int64_t size,
                                              CShareLevel* refused) {
    const CShareOwner who = ShareOwnerOf(owner);
    ++m_nTurn;
    auto tally = m_owners.find(who);
    int64_t balance = 0;
    if (tally != m_owners.end()) {
        tally->second.last_turn = m_nTurn;
        balance = tally->second.balance;
    }
    if (balance >= length) {
        tally->second.balance -= length;
        m_nWritten += length;
        return Verdict::Written;
    }
    UpdateCapacity(size);
    const auto need = static_cast<size_t>(length - balance);
    // An account's lines come in bunches (a sign-in and its reply, a transfer's command and
    // replies): its first grant is room for them. An address's block is one line.
    const bool first_of_account =
        who.member != kOthers && who.group != kAddresses && m_share.Held(who) == 0;
    size_t grant = first_of_account ? std::max<size_t>(need, kFirstGrant) : need;
    CFairShare::Verdict verdict = m_share.Ask(who, grant);
    if (!verdict.Granted() && grant > need) {
        grant = need;
        verdict = m_share.Ask(who, grant);
    }
    if (!verdict.Granted()) {
        if (refused) {
            *refused = verdict.refused;
        }
        LeaveOut(who, verdict.refused);
        return verdict.refused == CShareLevel::Server ? Verdict::Full : Verdict::Counted;
    }
    if (tally == m_owners.end() && who.member != kOthers) {
        tally = Track(who);
    }
    m_share.Take(who, grant);
    if (tally != m_owners.end()) {
        tally->second.balance = balance + static_cast<int64_t>(grant) - length;
    }
    m_nWritten += length;
    return Verdict::Written;
}

std::map<CShareOwner, CLogRoomShares::Tally>::iterator CLogRoomShares::Track(
    const CShareOwner& owner) {
    size_t& tracked = m_nTrackedOfKind[owner.group];
    if (tracked >= kTrackedOwners) {
        // The owner of the kind quiet for longest makes way; what it holds stays taken, by the
        // others of its kind, and what it left out is told with theirs.
        auto quiet = m_owners.end();
        for (auto it = m_owners.lower_bound(CShareOwner{owner.group, kOthers});
             it != m_owners.end() && it->first.group == owner.group; ++it) {
            if (quiet == m_owners.end() || it->second.last_turn < quiet->second.last_turn) {
                quiet = it;
            }
        }
        if (quiet != m_owners.end()) {
            const size_t held = m_share.Held(quiet->first);
            m_share.Give(quiet->first, held);
            m_share.Take(CShareOwner{owner.group, kOthers}, held);
            m_nOthersLeftOut += quiet->second.left_out;
            if (quiet->second.noted) {
                m_nNotedRoom -= SummaryRoom(quiet->first);
            }
            m_owners.erase(quiet);
            --tracked;
        }
    }
    ++tracked;
    Tally tally;
    tally.last_turn = m_nTurn;
    return m_owners.emplace(owner, tally).first;
}

void CLogRoomShares::CountLeftOut(const CLogOwner& owner) {
    LeaveOut(ShareOwnerOf(owner), CShareLevel::Server);
}

void CLogRoomShares::LeaveOut(const CShareOwner& owner, CShareLevel level) {
    // Only an owner that has written lines gets a summary of its own, while the summaries' room
    // holds it: one that never had room (a new address each time), or many owners, would
    // otherwise take the room with summaries.
    const auto found = m_owners.find(owner);
    if (found != m_owners.end()) {
        Tally& tally = found->second;
        if (!tally.noted && m_nNotedRoom < m_nSummariesRoom) {
            const int64_t need = SummaryRoom(owner);
            if (m_nNotedRoom + need <= m_nSummariesRoom) {
                m_nNotedRoom += need;
                tally.noted = true;
            }
        }
        if (tally.noted) {
            ++tally.left_out;
            tally.refused = level;
            return;
        }
    }
    ++m_nOthersLeftOut;
}

int64_t CLogRoomShares::SummaryRoom(const CShareOwner& owner) const {
    size_t room = 0;
    for (const CShareLevel level : {CShareLevel::Server, CShareLevel::Group, CShareLevel::Member}) {
        room = std::max(room, SummaryLine(owner, kLargestCount, level, m_local).size());
    }
    return static_cast<int64_t>(room);
}

bool CLogRoomShares::HasLeftOut() const {
    if (m_nOthersLeftOut > 0) {
        return true;
    }
    return std::any_of(m_owners.begin(), m_owners.end(),
                       [](const auto& entry) { return entry.second.left_out > 0; });
}

CStdStr CLogRoomShares::TakeSummaries(const std::tm& local) {
    CStdStr text;
    for (auto& entry : m_owners) {
        if (entry.second.left_out > 0) {
            text += SummaryLine(entry.first, entry.second.left_out, entry.second.refused, local);
            entry.second.left_out = 0;
        }
    }
    if (m_nOthersLeftOut > 0) {
        text += OthersSummaryLine(m_nOthersLeftOut, local);
        m_nOthersLeftOut = 0;
    }
    return text;
}

namespace {

CStdStr summary_text(uint64_t count, const CStdStr& whose, const CStdStr& why,
                     const std::tm& local) {
    CStdStr text;
    text.Format("%llu more lines of %s were left out past the cap%s.",
                static_cast<unsigned long long>(count), whose.c_str(), why.c_str());
    return g_MakeLogLine(kSummaryCategory, text, local);
}

}  // namespace

CStdStr CLogRoomShares::SummaryLine(const CShareOwner& owner, uint64_t count, CShareLevel refused,
                                    const std::tm& local) {
    CStdStr whose;
    if (owner.group == kAddresses) {
        whose = "the address " + owner.member;
    } else if (owner.group == kFiles) {
        whose = "file actions of the account " + owner.member;
    } else {
        whose = "the account " + owner.member;
    }
    // The level of the share that was full when its last line was left out.
    CStdStr why;
    switch (refused) {
        case CShareLevel::Member:
            why = ": its share was used up";
            break;
        case CShareLevel::Group:
            why = ": the share of " + owner.group + " was used up";
            break;
        case CShareLevel::Server:
            why = ": the room was used up";
            break;
        case CShareLevel::None:
            break;
    }
    return summary_text(count, whose, why, local);
}

CStdStr CLogRoomShares::OthersSummaryLine(uint64_t count, const std::tm& local) {
    return summary_text(count, "other accounts and addresses", "", local);
}
