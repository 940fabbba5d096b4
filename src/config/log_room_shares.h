#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "core/std_string.h"

// Whose share of a log file's room past its cap a kept line takes: the account it was written
// for, or the client's address where no account is signed in (an address block).
struct CLogOwner {
    enum class Kind { None, Account, Address };

    Kind kind = Kind::None;
    std::string name;

    static CLogOwner Account(const std::string& name) { return {Kind::Account, name}; }
    static CLogOwner Address(const std::string& address) { return {Kind::Address, address}; }
};

// Shares out the room between a log file's cap and its hard bound among the owners of the kept
// lines, so that no account and no address can take it from the others:
// - an owner takes up to an eighth of the room while more than half of it stays free, and a
//   thirty-second of it after that;
// - the addresses together take at most a quarter of it;
// - up to kTrackedOwners accounts and as many addresses are told apart; the lines of an owner
//   beyond them are counted with the others.
// A line past its owner's share is only counted. Room for one summary line of each owner with
// lines left out, and for one of the others, is set aside, so the summaries always fit.
// One object serves one file under one cap.
class CLogRoomShares {
public:
    static constexpr size_t kTrackedOwners = 512;

    enum class Verdict {
        Written,  // the line fits its owner's share: charged, to be written
        Counted,  // past the owner's share: counted for the summary
        Full,     // the room is used up: counted; the file is closed
    };

    // cap and limit: the file's cap and the size that kept lines and summaries may fill, in
    // bytes. The summaries are dated with local.
    void SetRoom(int64_t cap, int64_t limit, const std::tm& local);

    // Decides a kept line of length bytes that would take a file of size bytes past its cap.
    Verdict Admit(const CLogOwner& owner, int64_t length, int64_t size);
    // Counts a kept line left out after the file was closed.
    void CountLeftOut(const CLogOwner& owner);

    // Bytes set aside for the summaries.
    int64_t Reserved() const { return m_nReserved; }
    bool HasLeftOut() const;
    // One line for each owner with lines left out ("12 more lines of the account demo were
    // left out past the cap."), then one for the others; the counts start again from zero.
    CStdStr TakeSummaries(const std::tm& local);

private:
    using Key = std::pair<CLogOwner::Kind, std::string>;
    struct Share {
        int64_t used = 0;
        uint64_t left_out = 0;
        // Room for its summary is set aside.
        bool noted = false;
    };

    static CStdStr SummaryLine(CLogOwner::Kind kind, const std::string& name, uint64_t count,
                               bool others, const std::tm& local);
    int64_t Room() const { return m_nLimit - m_nCap; }
    void LeaveOut(const Key& key, int64_t size);

    int64_t m_nCap = 0;
    int64_t m_nLimit = 0;
    std::tm m_local{};
    int64_t m_nReserved = 0;
    int64_t m_nAddressesUsed = 0;
    std::map<Key, Share> m_shares;
    size_t m_nAccounts = 0;
    size_t m_nAddresses = 0;
    uint64_t m_nOthersLeftOut = 0;
    bool m_bConfigured = false;
};
