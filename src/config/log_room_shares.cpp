#include "config/log_room_shares.h"

#include <algorithm>
#include <limits>

#include "config/log_line.h"

namespace {

// The summaries are messages of their own, as the notes at the cap and the bound.
constexpr int kSummaryCategory = 1;
constexpr uint64_t kLargestCount = std::numeric_limits<uint64_t>::max();

// The kinds of kept lines.
const char kSessions[] = "sign-ins";
const char kFiles[] = "file actions";
const char kAddresses[] = "addresses";
const char* const kKinds[] = {kSessions, kFiles, kAddresses};
// The member of a kind whose lines are told with the others': lines of no account and no
// address, and owners that made way for newer ones. Of the addresses' kind, it names the
// addresses told as one.
const char kOthers[] = "";

// Of the room the summaries leave, the part owners' summaries may take.
constexpr int64_t kSummariesPart = 16;
// Of the room, the most one kind may hold, and what is kept for each other kind while it holds
// less.
constexpr size_t kKindPart = 2;
constexpr size_t kKindKept = 8;
// Turns of Admit after which an owner's grant not yet written goes back: a bunch of lines (a
// command and its replies) comes within far fewer.
constexpr uint64_t kQuietTurns = 64;

// Within a kind: a member holding units grows to a third of what the others leave outside an
// eighth kept for members holding little; the kind's part is set before each grant.
CFairShare::Limits kind_limits() {
    CFairShare::Limits limits;
    limits.member_room = {1, 8};
    limits.member_part = {1, 3};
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
    // The others' summary, and the addresses', may be needed when the room is all but used up;
    // ever new addresses, the commonest flood, have their first note however many owners took
    // the summaries' room.
    m_nOthersRoom = static_cast<int64_t>(OthersSummaryLine(kLargestCount, local).size()) +
                    AddressesRoom(true, local) + AddressesRoom(false, local);
    m_bAddressesNoteKept = true;
    m_nSummariesRoom = std::max<int64_t>(0, limit - cap) / kSummariesPart;
    m_kinds.clear();
    for (const char* kind : kKinds) {
        m_kinds.emplace(kind, CFairShare(kind_limits()));
    }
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

CFairShare& CLogRoomShares::KindShare(const std::string& kind) {
    auto found = m_kinds.find(kind);
    if (found == m_kinds.end()) {
        found = m_kinds.emplace(kind, CFairShare(kind_limits())).first;
    }
    return found->second;
}

size_t CLogRoomShares::HeldByAll() const {
    size_t held = 0;
    for (const auto& kind : m_kinds) {
        held += kind.second.Held();
    }
    return held;
}

int64_t CLogRoomShares::Reserved() const {
    return m_nOthersRoom + (m_nSummariesRoom - m_nNotesWritten) +
           (static_cast<int64_t>(HeldByAll()) - m_nWritten);
}

void CLogRoomShares::UpdateCapacity(int64_t size) {
    // The file's bytes that did not come through the shares: what it held before, the notes at
    // the cap. The lines that start runs come out of the summaries' room.
    const int64_t outside = size - m_nWritten - m_nNotesWritten;
    const int64_t open = m_nLimit - m_nOthersRoom - m_nSummariesRoom - outside;
    m_nOpen = std::max(HeldByAll(), static_cast<size_t>(std::max<int64_t>(0, open)));
}

size_t CLogRoomShares::KindAllowance(const std::string& kind) const {
    const size_t kept = m_nOpen / kKindKept;
    size_t others = 0;
    for (const auto& other : m_kinds) {
        if (other.first != kind) {
            others += std::max(other.second.Held(), kept);
        }
    }
    const size_t left = m_nOpen > others ? m_nOpen - others : 0;
    return std::min(m_nOpen / kKindPart, left);
}

void CLogRoomShares::SetBalance(Tally& tally, const std::string& kind, int64_t balance) {
    m_nBalanceOfKind[kind] += balance - tally.balance;
    tally.balance = balance;
}

void CLogRoomShares::TakeBackQuietBalances(const std::string& kind) {
    CFairShare& share = KindShare(kind);
    for (auto it = m_owners.lower_bound(CShareOwner{kind, kOthers});
         it != m_owners.end() && it->first.group == kind; ++it) {
        Tally& tally = it->second;
        if (tally.balance > 0 && m_nTurn - tally.last_turn >= kQuietTurns) {
            share.Give(it->first, static_cast<size_t>(tally.balance));
            SetBalance(tally, kind, 0);
        }
    }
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
        SetBalance(tally->second, who.group, balance - length);
        tally->second.in_run = false;
        m_nWritten += length;
        return Verdict::Written;
    }
    UpdateCapacity(size);
    CFairShare& share = KindShare(who.group);
    const size_t allowance = KindAllowance(who.group);
    CFairShare::Limits limits = share.GetLimits();
    limits.capacity = std::max(share.Held(), allowance);
    // An account that has written less than two bunches, and less than its kind's room for
    // newcomers, may still take from that room: a sign-in and a transfer over another protocol.
    limits.member_light = std::max<size_t>(
        1,
        std::min<size_t>(2 * kFirstGrant, CFairShare::NewcomerRoom(allowance, limits.member_room)));
    share.SetLimits(limits);
    const auto need = static_cast<size_t>(length - balance);
    // An account's lines come in bunches (a sign-in and its reply, a transfer's command and
    // replies): its first grant is room for them, while what its kind's owners were granted and
    // have not written stays within the kind's room for newcomers. An address's block is one
    // line.
    size_t grant = need;
    if (who.member != kOthers && who.group != kAddresses && share.Held(who) == 0 &&
        static_cast<size_t>(kFirstGrant) > need) {
        const auto fits = [&] {
            const int64_t room = static_cast<int64_t>(
                CFairShare::NewcomerRoom(allowance, share.GetLimits().member_room));
            return m_nBalanceOfKind[who.group] + kFirstGrant - static_cast<int64_t>(need) <= room;
        };
        if (!fits()) {
            TakeBackQuietBalances(who.group);
        }
        if (fits()) {
            grant = static_cast<size_t>(kFirstGrant);
        }
    }
    CShareLevel level = CShareLevel::None;
    if (HeldByAll() + need > m_nOpen) {
        level = CShareLevel::Server;
    } else {
        CFairShare::Verdict verdict = share.Ask(who, grant);
        if (!verdict.Granted() && grant > need) {
            grant = need;
            verdict = share.Ask(who, grant);
        }
        // Within a kind's share the whole is the kind's part.
        level = verdict.refused == CShareLevel::Server ? CShareLevel::Group : verdict.refused;
    }
    if (level != CShareLevel::None) {
        if (refused) {
            *refused = level;
        }
        // What it was granted and cannot use for this line goes back; a later line asks anew.
        if (tally != m_owners.end() && balance > 0) {
            share.Give(who, static_cast<size_t>(balance));
            SetBalance(tally->second, who.group, 0);
        }
        LeaveOut(who, level);
        return level == CShareLevel::Server ? Verdict::Full : Verdict::Counted;
    }
    if (tally == m_owners.end() && who.member != kOthers) {
        tally = Track(who);
    }
    // A new address has room again: the addresses told as one are no longer being left out.
    if (who.group == kAddresses && share.Held(who) == 0) {
        m_addresses.in_run = false;
    }
    share.Take(who, grant);
    if (tally != m_owners.end()) {
        SetBalance(tally->second, who.group, balance + static_cast<int64_t>(grant) - length);
        tally->second.in_run = false;
    }
    m_nWritten += length;
    return Verdict::Written;
}

CLogRoomShares::Owners::iterator CLogRoomShares::Track(const CShareOwner& owner) {
    size_t& tracked = m_nTrackedOfKind[owner.group];
    if (tracked >= kTrackedOwners) {
        // The owner of the kind quiet for longest makes way; what it wrote stays taken, by the
        // others of its kind, what it was granted and did not write goes back, and what it left
        // out is told with theirs.
        auto quiet = m_owners.end();
        for (auto it = m_owners.lower_bound(CShareOwner{owner.group, kOthers});
             it != m_owners.end() && it->first.group == owner.group; ++it) {
            if (quiet == m_owners.end() || it->second.last_turn < quiet->second.last_turn) {
                quiet = it;
            }
        }
        if (quiet != m_owners.end()) {
            CFairShare& share = KindShare(owner.group);
            const size_t held = share.Held(quiet->first);
            const auto unwritten = static_cast<size_t>(quiet->second.balance);
            SetBalance(quiet->second, owner.group, 0);
            share.Give(quiet->first, held);
            share.Take(CShareOwner{owner.group, kOthers}, held - std::min(held, unwritten));
            if (owner.group == kAddresses) {
                m_addresses.left_out += quiet->second.left_out;
                if (quiet->second.left_out > 0 && m_addresses.refused == CShareLevel::None) {
                    m_addresses.refused = quiet->second.refused;
                }
            } else {
                m_nOthersLeftOut += quiet->second.left_out;
            }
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
        if (!tally.noted && m_nNotedRoom + m_nNotesWritten < m_nSummariesRoom) {
            const int64_t need = SummaryRoom(owner);
            if (m_nNotedRoom + m_nNotesWritten + need <= m_nSummariesRoom) {
                m_nNotedRoom += need;
                tally.noted = true;
            }
        }
        if (tally.noted) {
            ++tally.left_out;
            tally.refused = level;
            // The line that says a run begins, where the file stays open and the room holds it.
            if (!tally.in_run && level != CShareLevel::Server) {
                const auto note = static_cast<int64_t>(StartNote(owner, level, m_local).size());
                if (m_nNotedRoom + m_nNotesWritten + note <= m_nSummariesRoom) {
                    m_nNotesWritten += note;
                    m_vecStarts.emplace_back(owner, level);
                    tally.in_run = true;
                }
            }
            return;
        }
    }
    if (owner.group == kAddresses) {
        LeaveOutAddresses(level);
        return;
    }
    ++m_nOthersLeftOut;
}

void CLogRoomShares::LeaveOutAddresses(CShareLevel level) {
    ++m_addresses.left_out;
    m_addresses.refused = level;
    if (m_addresses.in_run || level == CShareLevel::Server) {
        return;
    }
    const CShareOwner addresses{kAddresses, kOthers};
    if (m_bAddressesNoteKept) {
        // The room kept for it is written now.
        m_bAddressesNoteKept = false;
        m_nOthersRoom -= AddressesRoom(false, m_local);
    } else {
        const auto note = static_cast<int64_t>(StartNote(addresses, level, m_local).size());
        if (m_nNotedRoom + m_nNotesWritten + note > m_nSummariesRoom) {
            return;
        }
        m_nNotesWritten += note;
    }
    m_vecStarts.emplace_back(addresses, level);
    m_addresses.in_run = true;
}

CStdStr CLogRoomShares::TakeStartNotes(const std::tm& local) {
    CStdStr text;
    for (const auto& start : m_vecStarts) {
        text += StartNote(start.first, start.second, local);
    }
    m_vecStarts.clear();
    return text;
}

int64_t CLogRoomShares::SummaryRoom(const CShareOwner& owner) const {
    size_t room = 0;
    for (const CShareLevel level : {CShareLevel::Server, CShareLevel::Group, CShareLevel::Member}) {
        room = std::max(room, SummaryLine(owner, kLargestCount, level, m_local).size());
    }
    return static_cast<int64_t>(room);
}

bool CLogRoomShares::HasLeftOut() const {
    if (m_nOthersLeftOut > 0 || m_addresses.left_out > 0) {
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
    if (m_addresses.left_out > 0) {
        text += SummaryLine(CShareOwner{kAddresses, kOthers}, m_addresses.left_out,
                            m_addresses.refused, local);
        m_addresses.left_out = 0;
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

CStdStr CLogRoomShares::Whose(const CShareOwner& owner) {
    if (owner.group == kAddresses) {
        return owner.member == kOthers ? CStdStr("addresses without a login")
                                       : "the address " + owner.member;
    }
    if (owner.group == kFiles) {
        return "file actions of the account " + owner.member;
    }
    return "the account " + owner.member;
}

CStdStr CLogRoomShares::Why(const CShareOwner& owner, CShareLevel refused) {
    switch (refused) {
        case CShareLevel::Member:
            return owner.member == kOthers ? ": their shares were used up"
                                           : ": its share was used up";
        case CShareLevel::Group:
            return ": the share of " + owner.group + " was used up";
        case CShareLevel::Server:
            return ": the room was used up";
        case CShareLevel::None:
            break;
    }
    return "";
}

CStdStr CLogRoomShares::SummaryLine(const CShareOwner& owner, uint64_t count, CShareLevel refused,
                                    const std::tm& local) {
    // The level of the share that was full when its last line was left out.
    return summary_text(count, Whose(owner), Why(owner, refused), local);
}

CStdStr CLogRoomShares::OthersSummaryLine(uint64_t count, const std::tm& local) {
    return summary_text(count, "other accounts and addresses", "", local);
}

int64_t CLogRoomShares::AddressesRoom(bool summary, const std::tm& local) {
    const CShareOwner addresses{kAddresses, kOthers};
    size_t room = 0;
    for (const CShareLevel level : {CShareLevel::Server, CShareLevel::Group, CShareLevel::Member}) {
        room = std::max(room, summary ? SummaryLine(addresses, kLargestCount, level, local).size()
                                      : StartNote(addresses, level, local).size());
    }
    return static_cast<int64_t>(room);
}

CStdStr CLogRoomShares::StartNote(const CShareOwner& owner, CShareLevel refused,
                                  const std::tm& local) {
    return g_MakeLogLine(kSummaryCategory,
                         "Lines of " + Whose(owner) + " are left out past the cap from now on" +
                             Why(owner, refused) + ".",
                         local);
}
