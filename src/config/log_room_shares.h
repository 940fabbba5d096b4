#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
// - the kinds of lines are the sign-ins and sessions of accounts, the accounts' file actions
//   (transfers, deletions, renames, folders), and the lines of addresses (blocks). A kind grows
//   to half of the room, and into what the other kinds leave but an eighth of the room kept for
//   each other kind while it holds less: a flood of one kind, by however many accounts or
//   addresses, never takes the room of another, while what two busy kinds leave free is theirs;
// - within a kind, each account or address is a member of a share of the kind's part: it grows
//   to a third of what the others of its kind leave, and only outside an eighth of the kind's
//   part, kept for accounts and addresses that have written nothing past the cap. An account's
//   first grant is room for the lines of a sign-in or a transfer (kFirstGrant) while the grants
//   not yet written of its kind stay within that eighth, else room for its line: however many
//   accounts come at once, they reserve no more. What an account quiet for a while was granted
//   and has not written goes back to the share;
// - up to kTrackedOwners accounts or addresses of each kind are told apart; a new one takes the
//   place of the one that has been quiet longest, whose lines written are then held by the others
//   of its kind and whose lines left out are counted with theirs.
// A line past its owner's share is only counted; when an owner's lines begin to be left out, one
// line says so (TakeStartNotes), once for each run of lines left out. Addresses without a summary
// of their own (ever new ones, or those that made way) are told as one: "addresses without a
// login", with a line where their run begins and a count of their own. Room for the summary lines
// of the others and of those addresses and for the first line of their run, and for the other
// such lines and the summaries of owners with lines left out up to a sixteenth of the room, is set
// aside, so they always fit and many owners cannot use the room up with them. One object serves
// one file under one cap.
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
    // The lines that say whose lines began to be left out since the last call ("Lines of the
    // account demo are left out past the cap from now on: its share was used up.", "Lines of
    // addresses without a login are ..."), for the file right after the line that started the
    // run; their room was set aside.
    CStdStr TakeStartNotes(const std::tm& local);

    // Bytes below the limit that the file's other lines must leave: the summaries' room and what
    // owners were granted and have not yet written.
    int64_t Reserved() const;
    // Owners told apart now.
    size_t Tracked() const { return m_owners.size(); }
    bool HasLeftOut() const;
    // One line for each owner with lines left out, naming the share that was full ("12 more
    // lines of the account demo were left out past the cap: its share was used up."), then one
    // for the addresses without a summary of their own and one for the others; the counts start
    // again from zero.
    CStdStr TakeSummaries(const std::tm& local);

private:
    struct Tally {
        // Granted and not yet written.
        int64_t balance = 0;
        uint64_t left_out = 0;
        // Room for its summary is set aside.
        bool noted = false;
        // Its lines are being left out, and the line that says so came.
        bool in_run = false;
        // When it last had a line, in turns of Admit.
        uint64_t last_turn = 0;
        // The level of the share that was full when its last line was left out.
        CShareLevel refused = CShareLevel::None;
    };
    using Owners = std::map<CShareOwner, Tally>;

    static CShareOwner ShareOwnerOf(const CLogOwner& owner);
    static CStdStr Whose(const CShareOwner& owner);
    static CStdStr Why(const CShareOwner& owner, CShareLevel refused);
    static CStdStr SummaryLine(const CShareOwner& owner, uint64_t count, CShareLevel refused,
                               const std::tm& local);
    static CStdStr OthersSummaryLine(uint64_t count, const std::tm& local);
    // The room of the longest line for the addresses told as one: its summary, or its note.
    static int64_t AddressesRoom(bool summary, const std::tm& local);
    static CStdStr StartNote(const CShareOwner& owner, CShareLevel refused, const std::tm& local);
    int64_t SummaryRoom(const CShareOwner& owner) const;
    CFairShare& KindShare(const std::string& kind);
    size_t HeldByAll() const;
    // What the kind may hold of what the shares may hand out now.
    size_t KindAllowance(const std::string& kind) const;
    // What the shares may hand out now: what they handed out and what the file leaves.
    void UpdateCapacity(int64_t size);
    void SetBalance(Tally& tally, const std::string& kind, int64_t balance);
    // Gives back what owners of the kind quiet for a while were granted and have not written.
    void TakeBackQuietBalances(const std::string& kind);
    void LeaveOut(const CShareOwner& owner, CShareLevel level);
    // Counts a line of the addresses told as one; the first of a run adds the note.
    void LeaveOutAddresses(CShareLevel level);
    Owners::iterator Track(const CShareOwner& owner);

    std::map<std::string, CFairShare> m_kinds;
    // What the shares may hand out now.
    size_t m_nOpen = 0;
    Owners m_owners;
    std::map<std::string, size_t> m_nTrackedOfKind;
    // Granted to the owners of each kind and not yet written.
    std::map<std::string, int64_t> m_nBalanceOfKind;
    int64_t m_nLimit = 0;
    std::tm m_local{};
    // The summaries' room: of the others' line, and what owners' summaries and the lines that
    // start runs may take.
    int64_t m_nOthersRoom = 0;
    int64_t m_nSummariesRoom = 0;
    int64_t m_nNotedRoom = 0;
    int64_t m_nNotesWritten = 0;
    // Owners whose run of lines left out began since the last TakeStartNotes.
    std::vector<std::pair<CShareOwner, CShareLevel>> m_vecStarts;
    // Bytes of the lines the shares let in.
    int64_t m_nWritten = 0;
    uint64_t m_nTurn = 0;
    uint64_t m_nOthersLeftOut = 0;
    // The addresses told as one; its first note has room of its own while this is set.
    Tally m_addresses;
    bool m_bAddressesNoteKept = false;
    bool m_bConfigured = false;
};
