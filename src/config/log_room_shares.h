#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "core/fair_share.h"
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
// lines, in bytes that are never given back, through the server's one share (CFairShare):
// - its groups are the kinds of lines: the sign-ins and sessions of accounts, the accounts' file
//   actions, and the lines of addresses (blocks); each kind grows to half of what the other
//   kinds leave, so a flood of one kind, by however many accounts or addresses, never takes the
//   room of another;
// - its members are the accounts and addresses: each grows to a quarter of what all others
//   leave, and only outside an eighth of its kind's part, kept for accounts and addresses that
//   have written nothing past the cap. An account's first grant is room for the lines of a
//   sign-in or a transfer (kFirstGrant); an address's is its line;
// - up to kTrackedOwners accounts or addresses of each kind are told apart; a new one takes the
//   place of the one that has been quiet longest, whose room is then held by the others of its
//   kind and whose lines left out are counted with theirs.
// A line past its owner's share is only counted. Room for one summary line of the others, and
// for summaries of owners with lines left out up to a sixteenth of the room, is set aside, so
// the summaries always fit and many owners cannot use the room up with them.
// One object serves one file under one cap.
class CLogRoomShares {
public:
    static constexpr size_t kTrackedOwners = 512;
    static constexpr int64_t kFirstGrant = 512;

    enum class Verdict {
        Written,  // the line fits its owner's share: charged, to be written
        Counted,  // past the owner's share: counted for the summary
        Full,     // the room is used up: counted; the file is closed
    };

    // cap and limit: the file's cap and the size that kept lines and summaries may fill, in
    // bytes. The summaries are dated with local.
    void SetRoom(int64_t cap, int64_t limit, const std::tm& local);

    // Decides a kept line of length bytes that would take a file of size bytes past its cap;
    // where it is not written, refused names the level of the share that was full.
    Verdict Admit(const CLogOwner& owner, int64_t length, int64_t size,
                  CShareLevel* refused = nullptr);
    // Counts a kept line left out after the file was closed.
    void CountLeftOut(const CLogOwner& owner);

    // Bytes below the limit that the file's other lines must leave: the summaries' room and what
    // owners were granted and have not yet written.
    int64_t Reserved() const;
    // Owners told apart now.
    size_t Tracked() const { return m_owners.size(); }
    bool HasLeftOut() const;
    // One line for each owner with lines left out, naming the share that was full ("12 more
    // lines of the account demo were left out past the cap: its share was used up."), then one
    // for the others; the counts start again from zero.
    CStdStr TakeSummaries(const std::tm& local);

private:
    struct Tally {
        // Granted and not yet written.
        int64_t balance = 0;
        uint64_t left_out = 0;
        // Room for its summary is set aside.
        bool noted = false;
        // When it last had a line, in turns of Admit.
        uint64_t last_turn = 0;
        // The level of the share that was full when its last line was left out.
        CShareLevel refused = CShareLevel::None;
    };

    static CShareOwner ShareOwnerOf(const CLogOwner& owner);
    static CStdStr SummaryLine(const CShareOwner& owner, uint64_t count, CShareLevel refused,
                               const std::tm& local);
    static CStdStr OthersSummaryLine(uint64_t count, const std::tm& local);
    int64_t SummaryRoom(const CShareOwner& owner) const;
    // What the share may hand out now: what it handed out and what the file leaves.
    void UpdateCapacity(int64_t size);
    void LeaveOut(const CShareOwner& owner, CShareLevel level);
    std::map<CShareOwner, Tally>::iterator Track(const CShareOwner& owner);

    CFairShare m_share{CFairShare::Limits{}};
    std::map<CShareOwner, Tally> m_owners;
    std::map<std::string, size_t> m_nTrackedOfKind;
    int64_t m_nLimit = 0;
    std::tm m_local{};
    // The summaries' room: of the others' line, and what owners' summaries may take.
    int64_t m_nOthersRoom = 0;
    int64_t m_nSummariesRoom = 0;
    int64_t m_nNotedRoom = 0;
    // Bytes of the lines the share let in.
    int64_t m_nWritten = 0;
    uint64_t m_nTurn = 0;
    uint64_t m_nOthersLeftOut = 0;
    bool m_bConfigured = false;
};
