#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/std_string.h"

// Whose share of a log file's room past its cap a kept line takes: the account it was written
// for, or the client's address where no account is signed in (an address block). An account's
// file actions (transfers, deletions, renames, folders) take a share apart from that of its
// sign-ins and sessions, so that its own sign-in loop cannot leave them out.
struct CLogOwner {
    enum class Kind { None, Account, Address };
    enum class Lines { Sessions, Files };

    Kind kind = Kind::None;
    std::string name;
    Lines lines = Lines::Sessions;

    static CLogOwner Account(const std::string& name) {
        return {Kind::Account, name, Lines::Sessions};
    }
    static CLogOwner AccountFiles(const std::string& name) {
        return {Kind::Account, name, Lines::Files};
    }
    static CLogOwner Address(const std::string& address) {
        return {Kind::Address, address, Lines::Sessions};
    }
};

// Shares out the room between a log file's cap and its hard bound among the owners of the kept
// lines, so that no account and no address can take it from the others:
// - an owner takes up to an eighth of the room while more than half of it stays free, and a
//   thirty-second of it after that;
// - the addresses together take at most a quarter of it;
// - a quarter of it is kept for owners that have written little past the cap (newcomers): each
//   takes up to a 256th of the room from it (its first line in any case), accounts and
//   addresses at most half of it each.
//   Half of it is open from the first line past the cap and another eighth every quarter of an
//   hour after that, so that a burst of new owners cannot take it all at once;
// - up to kTrackedOwners accounts and as many addresses are told apart; a new one takes the
//   place of the one that has been quiet longest, whose lines left out are then counted with
//   the others'.
// A line past its owner's share is only counted. Room for one summary line of each owner with
// lines left out, and for one of the others, is set aside, so the summaries always fit.
// One object serves one file under one cap.
class CLogRoomShares {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kTrackedOwners = 512;
    // The newcomers' room opens in eighths: four at once, one more every quarter of an hour.
    static constexpr int kNewcomerParts = 8;
    static constexpr int kNewcomerPartsAtOnce = 4;
    static constexpr std::chrono::minutes kNewcomerPartEvery{15};

    enum class Verdict {
        Written,  // the line fits its owner's share: charged, to be written
        Counted,  // past the owner's share: counted for the summary
        Full,     // the room is used up: counted; the file is closed
    };

    // cap and limit: the file's cap and the size that kept lines and summaries may fill, in
    // bytes. The summaries are dated with local.
    void SetRoom(int64_t cap, int64_t limit, const std::tm& local);

    // Decides a kept line of length bytes that would take a file of size bytes past its cap,
    // at the moment now.
    Verdict Admit(const CLogOwner& owner, int64_t length, int64_t size, Clock::time_point now);
    // Counts a kept line left out after the file was closed.
    void CountLeftOut(const CLogOwner& owner);

    // Bytes set aside for the summaries.
    int64_t Reserved() const { return m_nReserved; }
    // Owners told apart now.
    size_t Tracked() const { return m_shares.size(); }
    bool HasLeftOut() const;
    // One line for each owner with lines left out ("12 more lines of the account demo were
    // left out past the cap."), then one for the others; the counts start again from zero.
    CStdStr TakeSummaries(const std::tm& local);

private:
    using Key = std::tuple<CLogOwner::Kind, CLogOwner::Lines, std::string>;
    struct Share {
        int64_t used = 0;
        uint64_t left_out = 0;
        // Room for its summary is set aside.
        bool noted = false;
        // When it last had a line, in turns of Admit.
        uint64_t last_turn = 0;
    };

    static Key KeyOf(const CLogOwner& owner) { return Key(owner.kind, owner.lines, owner.name); }
    static bool IsAddress(const Key& key) { return std::get<0>(key) == CLogOwner::Kind::Address; }
    static CStdStr SummaryLine(const Key& key, uint64_t count, bool others, const std::tm& local);
    int64_t SummaryRoom(const Key& key) const;
    int64_t Room() const { return m_nLimit - m_nCap; }
    // The part of the newcomers' room open at the moment.
    int64_t NewcomerRoomOpen(Clock::time_point now) const;
    void LeaveOut(const Key& key, int64_t size);
    std::map<Key, Share>::iterator Track(const Key& key);

    int64_t m_nCap = 0;
    int64_t m_nLimit = 0;
    std::tm m_local{};
    int64_t m_nReserved = 0;
    int64_t m_nAddressesUsed = 0;
    // What accounts and addresses took of the newcomers' room.
    int64_t m_nNewcomerAccounts = 0;
    int64_t m_nNewcomerAddresses = 0;
    std::map<Key, Share> m_shares;
    size_t m_nAccounts = 0;
    size_t m_nAddresses = 0;
    uint64_t m_nTurn = 0;
    uint64_t m_nOthersLeftOut = 0;
    bool m_bConfigured = false;
    bool m_bStarted = false;
    Clock::time_point m_start;
};
