#include "config/log_room_shares.h"

#include <algorithm>
#include <limits>

#include "config/log_line.h"

namespace {

// The summaries are messages of their own, as the notes at the cap and the bound.
constexpr int kSummaryCategory = 1;
constexpr uint64_t kLargestCount = std::numeric_limits<uint64_t>::max();

}  // namespace

void CLogRoomShares::SetRoom(int64_t cap, int64_t limit, const std::tm& local) {
    if (m_bConfigured) {
        return;
    }
    m_bConfigured = true;
    m_nCap = cap;
    m_nLimit = limit;
    m_local = local;
    // The others' summary may be needed when the room is all but used up.
    m_nReserved = static_cast<int64_t>(SummaryLine(Key(), kLargestCount, true, local).size());
}

CLogRoomShares::Verdict CLogRoomShares::Admit(const CLogOwner& owner, int64_t length, int64_t size,
                                              Clock::time_point now) {
    const Key key = KeyOf(owner);
    const int64_t after = size + length + m_nReserved;
    if (after > m_nLimit) {
        LeaveOut(key, size);
        return Verdict::Full;
    }
    if (!m_bStarted) {
        m_bStarted = true;
        m_start = now;
    }
    ++m_nTurn;
    const bool address = IsAddress(key);
    const int64_t free = m_nLimit - after;
    const int64_t allowance = free >= Room() / 2 ? Room() / 8 : Room() / 32;
    auto found = m_shares.find(key);
    if (found != m_shares.end()) {
        found->second.last_turn = m_nTurn;
    }
    const int64_t used = found == m_shares.end() ? 0 : found->second.used;
    if (used + length > allowance || (address && m_nAddressesUsed + length > Room() / 4)) {
        LeaveOut(key, size);
        return Verdict::Counted;
    }
    // What the others leave of the newcomers' room stays free for them.
    const int64_t kept =
        std::max<int64_t>(0, Room() / 4 - m_nNewcomerAccounts - m_nNewcomerAddresses);
    int64_t* newcomers = nullptr;
    if (free < kept) {
        int64_t& taken = address ? m_nNewcomerAddresses : m_nNewcomerAccounts;
        // A newcomer's first line fits its share however small the room.
        if ((used > 0 && used + length > Room() / 256) ||
            taken + length > NewcomerRoomOpen(now) / 2) {
            LeaveOut(key, size);
            return Verdict::Counted;
        }
        newcomers = &taken;
    }
    if (found == m_shares.end()) {
        found = Track(key);
    }
    found->second.used += length;
    if (address) {
        m_nAddressesUsed += length;
    }
    if (newcomers) {
        *newcomers += length;
    }
    return Verdict::Written;
}

int64_t CLogRoomShares::NewcomerRoomOpen(Clock::time_point now) const {
    const auto parts = std::min<int64_t>(
        kNewcomerParts, kNewcomerPartsAtOnce + (now - m_start) / kNewcomerPartEvery);
    return Room() / 4 * parts / kNewcomerParts;
}

std::map<CLogRoomShares::Key, CLogRoomShares::Share>::iterator CLogRoomShares::Track(
    const Key& key) {
    const bool address = IsAddress(key);
    size_t& tracked = address ? m_nAddresses : m_nAccounts;
    if (tracked >= kTrackedOwners) {
        // The owner quiet for longest makes way; what it left out is told with the others'.
        auto quiet = m_shares.end();
        for (auto it = m_shares.begin(); it != m_shares.end(); ++it) {
            if (IsAddress(it->first) == address &&
                (quiet == m_shares.end() || it->second.last_turn < quiet->second.last_turn)) {
                quiet = it;
            }
        }
        if (quiet != m_shares.end()) {
            m_nOthersLeftOut += quiet->second.left_out;
            if (quiet->second.noted) {
                m_nReserved -= SummaryRoom(quiet->first);
            }
            m_shares.erase(quiet);
            --tracked;
        }
    }
    ++tracked;
    Share share;
    share.last_turn = m_nTurn;
    return m_shares.emplace(key, share).first;
}

void CLogRoomShares::CountLeftOut(const CLogOwner& owner) { LeaveOut(KeyOf(owner), m_nLimit); }

void CLogRoomShares::LeaveOut(const Key& key, int64_t size) {
    // Only an owner that has written lines gets a summary of its own: one that never had room
    // (a new address each time) would otherwise set aside room for every line it sends.
    const auto found = m_shares.find(key);
    if (found != m_shares.end()) {
        Share& share = found->second;
        if (!share.noted) {
            const int64_t need = SummaryRoom(key);
            if (size + m_nReserved + need <= m_nLimit) {
                m_nReserved += need;
                share.noted = true;
            }
        }
        if (share.noted) {
            ++share.left_out;
            return;
        }
    }
    ++m_nOthersLeftOut;
}

int64_t CLogRoomShares::SummaryRoom(const Key& key) const {
    return static_cast<int64_t>(SummaryLine(key, kLargestCount, false, m_local).size());
}

bool CLogRoomShares::HasLeftOut() const {
    if (m_nOthersLeftOut > 0) {
        return true;
    }
    for (const auto& entry : m_shares) {
        if (entry.second.left_out > 0) {
            return true;
        }
    }
    return false;
}

CStdStr CLogRoomShares::TakeSummaries(const std::tm& local) {
    CStdStr text;
    for (auto& entry : m_shares) {
        if (entry.second.left_out > 0) {
            text += SummaryLine(entry.first, entry.second.left_out, false, local);
            entry.second.left_out = 0;
        }
    }
    if (m_nOthersLeftOut > 0) {
        text += SummaryLine(Key(), m_nOthersLeftOut, true, local);
        m_nOthersLeftOut = 0;
    }
    return text;
}

CStdStr CLogRoomShares::SummaryLine(const Key& key, uint64_t count, bool others,
                                    const std::tm& local) {
    const std::string& name = std::get<2>(key);
    CStdStr whose;
    if (others) {
        whose = "other accounts and addresses";
    } else if (std::get<0>(key) == CLogOwner::Kind::Address) {
        whose = "the address " + name;
    } else if (std::get<0>(key) == CLogOwner::Kind::Account) {
        whose = (std::get<1>(key) == CLogOwner::Lines::Files ? "file actions of the account "
                                                             : "the account ") +
                name;
    } else {
        whose = "no account";
    }
    CStdStr text;
    text.Format("%llu more lines of %s were left out past the cap.",
                static_cast<unsigned long long>(count), whose.c_str());
    return g_MakeLogLine(kSummaryCategory, text, local);
}
