#include "config/log_room_shares.h"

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
    m_nReserved = static_cast<int64_t>(
        SummaryLine(CLogOwner::Kind::None, std::string(), kLargestCount, true, local).size());
}

CLogRoomShares::Verdict CLogRoomShares::Admit(const CLogOwner& owner, int64_t length,
                                              int64_t size) {
    const Key key(owner.kind, owner.name);
    const int64_t after = size + length + m_nReserved;
    if (after > m_nLimit) {
        LeaveOut(key, size);
        return Verdict::Full;
    }
    const bool address = owner.kind == CLogOwner::Kind::Address;
    const int64_t allowance = m_nLimit - after >= Room() / 2 ? Room() / 8 : Room() / 32;
    auto found = m_shares.find(key);
    const int64_t used = found == m_shares.end() ? 0 : found->second.used;
    const size_t& tracked = address ? m_nAddresses : m_nAccounts;
    const bool known = found != m_shares.end() || tracked < kTrackedOwners;
    if (!known || used + length > allowance ||
        (address && m_nAddressesUsed + length > Room() / 4)) {
        LeaveOut(key, size);
        return Verdict::Counted;
    }
    if (found == m_shares.end()) {
        found = m_shares.emplace(key, Share()).first;
        ++(address ? m_nAddresses : m_nAccounts);
    }
    found->second.used += length;
    if (address) {
        m_nAddressesUsed += length;
    }
    return Verdict::Written;
}

void CLogRoomShares::CountLeftOut(const CLogOwner& owner) {
    LeaveOut(Key(owner.kind, owner.name), m_nLimit);
}

void CLogRoomShares::LeaveOut(const Key& key, int64_t size) {
    // Only an owner that has written lines gets a summary of its own: one that never had room
    // (a new address each time) would otherwise set aside room for every line it sends.
    const auto found = m_shares.find(key);
    if (found != m_shares.end()) {
        Share& share = found->second;
        if (!share.noted) {
            const int64_t need = static_cast<int64_t>(
                SummaryLine(key.first, key.second, kLargestCount, false, m_local).size());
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
            text += SummaryLine(entry.first.first, entry.first.second, entry.second.left_out, false,
                                local);
            entry.second.left_out = 0;
        }
    }
    if (m_nOthersLeftOut > 0) {
        text += SummaryLine(CLogOwner::Kind::None, std::string(), m_nOthersLeftOut, true, local);
        m_nOthersLeftOut = 0;
    }
    return text;
}

CStdStr CLogRoomShares::SummaryLine(CLogOwner::Kind kind, const std::string& name, uint64_t count,
                                    bool others, const std::tm& local) {
    CStdStr whose;
    if (others) {
        whose = "other accounts and addresses";
    } else if (kind == CLogOwner::Kind::Account) {
        whose = "the account " + name;
    } else if (kind == CLogOwner::Kind::Address) {
        whose = "the address " + name;
    } else {
        whose = "no account";
    }
    CStdStr text;
    text.Format("%llu more lines of %s were left out past the cap.",
                static_cast<unsigned long long>(count), whose.c_str());
    return g_MakeLogLine(kSummaryCategory, text, local);
}
