#pragma once

#include <array>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "core/fair_share.h"
#include "core/registry.h"
#include "core/std_string.h"

// Failed administrator logins of one client address. Nodes of a bucket form a chain that only
// grows while the process runs; a node idle for more than a minute is taken over by another
// address of its bucket.
struct CAntiHack {
    CStdStr m_strAddress;
    int m_nFailCount = 0;
    time_t m_tLastTime = 0;  // seconds of the steady clock
    // The part of m_nFailCount counted for each administrator name, for the first few names; a
    // good login takes back only its own part. Failures beyond these names stay counted.
    std::vector<std::pair<CStdStr, int>> m_vecByName;
    std::unique_ptr<CAntiHack> m_pNext;
};

// The administrators of the administration site, kept in Data/_ADMINISTRATOR/admins.xml, their
// password and address checks, and the count of failed administrator logins per client address.
// Names are compared exactly everywhere. Every operation holds m_mutex.
class CAdminManager : public CSingletonBase<CAdminManager> {
public:
    static constexpr int kHackBuckets = 2048;
    static constexpr int kServerFailuresPerMinute = 30;
    // The latest sign-in addresses kept for each administrator.
    static constexpr size_t kKnownAddressesPerAdmin = 16;
    static constexpr int kStrangerTurnSeconds = 2;
    static constexpr int kStrangerLongestWait = 20;

    // Loads the administrator file.
    CAdminManager();
    ~CAdminManager() override;

    // Writes the administrator file, then deletes the manager.
    void Close() override;

    // Merges the file into the list (an administrator of a name already listed replaces that
    // entry) and writes the merged list back. False when the file could not be read.
    bool LoadAdmin(std::vector<CAdmin>& admins);
    // Writes the list to the file; false, with a line in the administration log, when the file
    // could not be written.
    bool StoreAdmin(const std::vector<CAdmin>& admins);

    // True while the administrator file the start-up load met could not be read and nothing has
    // been written to it since: the list is empty for that reason, not for want of
    // administrators.
    bool FileUnreadable();

    void GetAdminList(std::vector<CAdmin>& admins);
    bool GetAdmin(const CStdStr& name, CAdmin& admin);
    // True when the password's digest matches the stored one. Nothing is recorded: the address
    // rules may still refuse the administrator, and only a sign-in let in is one
    // (UpdateAdminLogin). Failures are not counted here: the caller reports them with
    // AddFailedIp.
    bool CheckAdmin(const CStdStr& name, const CStdStr& password);
    // Records the time and address of a sign-in let in, in memory; the address's key also goes
    // to the file of known addresses, among the administrator's own, so that it stays known
    // after a restart and no other administrator's sign-ins push it out.
    void UpdateAdminLogin(const CStdStr& name, const CStdStr& address);
    // Adds the administrator or replaces the one of that name, which keeps its last login time
    // and address (they are copied into admin). Answers whether the file was written.
    bool AddAdmin(CAdmin& admin);
    // Answers whether the file was written after the removal. The administrator's known
    // addresses go with it.
    bool DeleteAdmin(const CStdStr& name);

    // The administration listener's address rules: 1 refused, 0 admitted.
    int CheckAdminIPMasked(const CStdStr& address);
    // The administrator's own address rules: 1 allowed, 0 refused. An unknown name is allowed.
    int CheckIpSuccess(const CStdStr& name, const CStdStr& address);

    // name is the administrator the failed login was for (may be empty).
    void AddFailedIp(const CStdStr& address, const CStdStr& name = CStdStr());
    // Without a name the address's count drops to 0; with one, only that administrator's
    // failures are taken back, so one account's good logins cannot hide guesses at another.
    void RemoveFailedIp(const CStdStr& address, const CStdStr& name = CStdStr());
    // 1 while the address has four or more failures, the last of them less than a minute ago.
    // Addresses count by their key (g_ClientAddressKey): an IPv6 client by its /64.
    int IsAdminIpBlocked(const CStdStr& address);
    // Seconds until the address's block ends; 0 when it is not blocked.
    int BlockedSecondsLeft(const CStdStr& address);
    // True while the server as a whole has had kServerFailuresPerMinute failed sign-ins in the
    // last minute and the address is a stranger: neither the host itself nor the key of an
    // address some administrator has given the right password from. Guesses spread over many
    // addresses are bounded so, while a stranger's guessing can never keep out an owner who
    // signs in from a known address.
    // A stranger whose turn (ReserveSignInTurn) has come is not paused, for one check.
    bool IsSignInPaused(const CStdStr& address);
    // While sign-ins from strangers are paused, a stranger's sign-in may wait for a turn instead
    // of being refused: the turns of all strangers come kStrangerTurnSeconds apart, so that their
    // checks together stay within the pace the pause keeps. The turns are shared through the
    // one share by address block and address: while every turn is taken, a stranger holding
    // less than an equal part takes the place of the soonest turn of the block holding the most
    // (among equals, an address that signed in wrongly within the last minute, else the one that
    // took a turn first), whose sign-in then finds no turn; an address that signed in wrongly
    // lately takes no turn of one that did not. A turn whose moment has passed holds none of the
    // turns to come. Answers the seconds until the address's turn (0: now), or -1 when it needs
    // none (no pause, the host or a known address) or when every turn within kStrangerLongestWait
    // is taken.
    int ReserveSignInTurn(const CStdStr& address);

    void AddToAdminLog(const CStdStr& text, int category);

    // g_GetAppPath() + "Data/_ADMINISTRATOR/admins.xml".
    static CStdStr AdminFilePath();
    // The address keys of each administrator's latest good sign-ins, one a line, each
    // administrator's oldest first: "<key> <name>", the name with "%", CR and LF written as
    // "%25", "%0D" and "%0A". A line of a key alone, as earlier versions wrote, belongs to no one.
    // g_GetAppPath() + "Data/_ADMINISTRATOR/signin_addresses.txt".
    static CStdStr KnownAddressFilePath();

protected:
    // Seconds of a clock that only moves forward; tests step it.
    virtual time_t CurrentSeconds();

private:
    CAntiHack* FindFailedIp(const CStdStr& address);
    void DropOldServerFailures(time_t now);
    bool IsKnownAddress(const CStdStr& key) const;
    // Sign-ins from strangers are paused now, and the address is one.
    bool IsPausedStranger(const CStdStr& address, time_t now);
    void LoadKnownAddresses();
    bool StoreKnownAddresses();

    std::recursive_mutex m_mutex;
    std::vector<CAdmin> m_vecAdmin;
    std::array<std::unique_ptr<CAntiHack>, kHackBuckets> m_hackArray;
    // Times of the server's failed sign-ins of the last minute, at most
    // kServerFailuresPerMinute of them.
    std::deque<time_t> m_dequeServerFailures;
    // Address keys of the latest good sign-ins of each administrator, newest last, as the file
    // keeps them; "" holds the keys of no one's.
    std::map<CStdStr, std::deque<CStdStr>> m_mapKnownAddresses;
    // Strangers' turns while sign-ins are paused: whose, the second of the turn, and whether it
    // still holds one of the turns to come in the share.
    struct Turn {
        CShareOwner address;
        time_t slot = 0;
        bool counted = true;
    };
    static CFairShare::Limits TurnLimits();
    void DropTurn(std::deque<Turn>::iterator turn);
    void ReleasePassedTurns(time_t now);
    // The address has failed sign-ins within the last minute.
    bool FailedLately(const CShareOwner& address, time_t now);
    std::deque<Turn> m_dequeTurns;
    CFairShare m_turnShare{TurnLimits()};
    time_t m_tNextTurn = 0;
    bool m_bPauseLogged = false;
    // False after the start-up load met a file it could not read, until the list is written
    // again: writing the empty list at shut-down would wipe a file that can still be repaired.
    bool m_bListMatchesFile = true;
};
