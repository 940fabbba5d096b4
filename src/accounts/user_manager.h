#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "accounts/access_data_interface.h"
#include "accounts/account_codes.h"
#include "accounts/account_mutex.h"
#include "accounts/account_records.h"
#include "accounts/booking_spool.h"
#include "accounts/session_counter.h"
#include "accounts/store_lanes.h"
#include "accounts/transfer_tables.h"
#include "config/option_manager.h"
#include "config/variable_sources.h"
#include "core/registry.h"
#include "core/std_string.h"

// The accounts of one domain: the user and group caches over the domain's account store, the
// login check, connection admission, quotas, time-outs and file masks, speed and volume limits,
// credits and transfer statistics, and the periodic saving of changed users. Every account
// operation of the front ends goes through it.
//
// The caches and the counters kept in cached records are guarded by m_mutex, which no round trip to
// the store holds: every call to the store lets it go (see StoreAccess), so that a login or a
// transfer never waits for another account's write, and a call waits only for its own connection
// (see CStoreLanes). A record being written, or read because it is not cached, is marked (see
// MarkRecord) so that nothing else writes, reads, drops or replaces it meanwhile. The session
// registry is called only while m_mutex is not held, so the registry may call in here (logout,
// transfer end) under its own lock.
class CUserManager : public CMultiBase<CUserManager> {
public:
    // Periods of the timers and the clock; tests shorten and replace them.
    struct Timing {
        std::chrono::milliseconds FirstSave{1000};
        std::chrono::milliseconds SavePeriod{300 * 1000};
        // The saver's period while the store refuses a user's counters, so that the uploads
        // held meanwhile go on soon after the store takes them again.
        std::chrono::milliseconds RetryPeriod{10 * 1000};
        std::chrono::milliseconds ClearSessionPeriod{60 * 1000};
        std::chrono::milliseconds ClosePoll{100};
        // How often the store is asked whether it answers, so that an outage and its end are
        // told (and the bookings kept meanwhile stored) with nobody logging in.
        std::chrono::milliseconds StoreWatchPeriod{5 * 1000};
        // The longest wait for one call to the store, whatever its driver does; a call that runs
        // longer counts as unanswered and its record stays marked until it answers. A stop waits
        // as long for a record another thread is writing.
        std::chrono::milliseconds StoreCallBound{30 * 1000};
        // Seconds since 1970; the system clock when empty.
        std::function<std::time_t()> Now;
    };

    // The LDAP directory of the domain; the functions of auth_openldap.h when empty.
    struct LdapDirectory {
        std::function<bool(const CStdStr& domain, const CStdStr& user, const CStdStr& password)>
            CheckAccount;
        std::function<CStdStr(const CStdStr& domain, const CStdStr& user)> GetGroups;
    };

    // Builds the account store of a database access style (Userdata_Access_Style 2 MySQL,
    // 3 ODBC) for the domain, reading the domain's options itself; null falls back to the XML
    // files. Called under the manager's lock and holding no option manager.
    using StoreFactory =
        std::function<std::unique_ptr<CAccess_Data_Interface>(const CStdStr& domain)>;

    // A web session not registered again for this long is ended.
    static constexpr std::time_t kWebSessionLifeSeconds = 600;
    // The longest user or group name every store keeps (the database columns' width).
    static constexpr size_t kAccountNameMaxBytes = 64;

    // An expiry time a login can read: a day of the calendar and a time of day ("2027-01-05
    // 08:00:00" and the shorter forms). Logins take any other text as passed.
    static bool ExpiryReadable(const CStdStr& text);

    explicit CUserManager(const CStdStr& domain);
    CUserManager(const CStdStr& domain, Timing timing, LdapDirectory ldap = LdapDirectory());
    ~CUserManager() override;

    // Registers the store of a database access style; an empty factory removes it. A style
    // without a factory falls back to the XML files with a line in the domain log.
    static void RegisterStore(int access_style, StoreFactory factory);
    // What AddUser calls, outside the manager's lock, when a user's ShowHiddenFile changed: the
    // listing cache of the whole server is cleared.
    static void SetListCacheReset(std::function<void()> reset);

    // Set-up, saving and shut-down. Between Initial and StoreUserdata the domain's folder holds
    // kRunMarkName, so that a start finds out that the last run ended without its last flush.
    static constexpr char kRunMarkName[] = ".accounts-running";
    void Initial();
    void Reset();
    // Re-opens the store when the domain's options now choose another one than the store in use
    // (another kind, or another database): a saved switch takes effect at the domain's next
    // start. True when the store was replaced.
    bool ApplyStoreChoice();
    // Since when the account store has not answered (seconds since 1970), 0 while it answers or
    // when it has no back end to lose. Waits for no call to the store.
    std::time_t StoreUnreachableSince();
    // The last outage of the account store that ended: when it began and when the store
    // answered again (seconds since 1970), both 0 when none ended since the domain started.
    struct StoreOutageSpan {
        std::time_t Began = 0;
        std::time_t Ended = 0;
    };
    StoreOutageSpan LastStoreOutage();
    // Stores what the spool of bookings kept on local disk holds (see CBookingSpool), each user
    // once the store took it, with a line in the domain log; what the store does not take stays
    // kept. Called at the start and when the store answers again.
    void ApplyKeptBookings();
    // True while the options choose another store than the one the domain runs on (or last
    // ran on): a switch that waits for the domain's next start.
    bool StoreChoiceWaits();
    void StoreUserdata();
    // Flushes the caches, stops the timers and deletes the manager from a timer once no
    // handler is pending. The caller does not use the manager afterwards.
    void Close() override;
    int KickAllConnections();
    void DisconnectDatabase();
    void ReconnectDatabase();
    void handle_save_user(const boost::system::error_code& error);
    void handle_clear_expired_session(const boost::system::error_code& error);
    void handle_close(const boost::system::error_code& error);
    void handle_store_watch(const boost::system::error_code& error);

    // Login check.
    // Whether a session of the account may go on: the account still exists, is enabled and has
    // not expired. Live sessions ask before each command (an LDAP account answers at login).
    bool IsAccountUsable(const CStdStr& user_name);
    int CheckUser(const CStdStr& user_name, const CStdStr& password, const CStdStr& address,
                  int protocol, bool check_password);
    bool CheckAccessTime(const CStdStr& user_name);
    // At a login: the address and the time go into the cached record, stored with its next
    // save of the counters.
    void UpdateUserLogin(const CStdStr& user_name, const CStdStr& address);
    // The user's last login address, or time (now), stored at once; the cache changes only once
    // the store took it. False when there is no such user or the store refused it.
    bool UpdateUserLoginIP(const CStdStr& user_name, const CStdStr& address);
    bool ResetUserLoginTime(const CStdStr& user_name);

    // Connection admission. limit is written only with the per-address refusals.
    int CheckUserConnection(const CStdStr& user_name, const CStdStr& address, bool new_session,
                            int& limit);
    // The counts drop at once, and what the session booked is written soon on the blocking
    // threads, with the domain's volume counters, whatever other sessions the user has open.
    // When the last session of the user ended, the user then leaves the cache. A transfer of
    // the session that outlives it has its bookings written when it lets the user go (see
    // PinUser).
    void DecUserConnection(const CStdStr& user_name, const CStdStr& address);
    // What a transfer that ends outside a session of its own booked (a web-client or link
    // transfer, a web-client file operation) is written as a session's end writes it: the user's
    // counters and the domain's volume counters, soon, on the blocking threads; the user stays
    // cached. A write queued and not yet begun takes later bookings along.
    void StoreBookings(const CStdStr& user_name);
    // A transfer or a file operation that books to the user holds it in the cache while it runs,
    // as a session does: neither the end of the user's last session nor a kick of every session
    // drops a pinned user, so that what the work books later is kept. Once its last pin goes, a
    // user whose sessions ended or were kicked meanwhile is written and dropped as at a session's
    // end. The user need not be cached. Returns the pin for UnpinUser; 0, holding nothing, for an
    // empty name.
    uint64_t PinUser(const CStdStr& user_name);
    void UnpinUser(const CStdStr& user_name, uint64_t pin);
    int GetOnlineUserCnts(const CStdStr& user_name);

    // Quotas, time-outs and file masks.
    // A refusal books nothing: a request that does not fit leaves the room to one that does.
    bool CheckAddUserQuota(const CStdStr& user_name, int64_t bytes, bool apply);
    // Books bytes that already reached the disk, whether they fit or not; false once the quota
    // is used up, so the transfer stops.
    bool ChargeUserQuota(const CStdStr& user_name, int64_t bytes);
    void DecUserQuota(const CStdStr& user_name, int64_t bytes);
    // Quota bytes booked for a file that has no name in its folder yet (a guest's upload through
    // an upload link, which no one can continue) count against the quota like any others but
    // are left out of every write of the user until given back with a negative count, when the
    // file takes its name or goes: a kill meanwhile loses them together with the partial file,
    // which the next start removes.
    void HoldUnplacedQuota(const CStdStr& user_name, int64_t bytes);
    bool GetUserQuota(const CStdStr& user_name, int64_t& current, int64_t& maximum);
    // Why no new transfer of the direction may start for the user, or "": while the store
    // refuses the user's counters and they hold a booking it has not taken in a counter that a
    // limit of that direction reads (quota and upload volume above the stored ones, or download
    // volume above and credit below), as large as the room that limit leaves, that booking lost
    // at a stop would let the user past the limit unnoticed. The same holds while the domain's
    // option file has not taken such a count of a volume the domain limits in that direction.
    // The saver retries them every RetryPeriod.
    CStdStr TransferHeld(const CStdStr& user_name, bool upload);
    int GetConnectTimeOut(const CStdStr& user_name);
    int GetTransferTimeOut(const CStdStr& user_name);
    // The most sessions the administrator lets the account run at once: its own limit, else its
    // group's, else the domain's default, as admission applies them; 0 when none is set.
    int GetSessionLimit(const CStdStr& user_name);
    // True when the file name is banned for the user.
    bool CheckFileMask(const CStdStr& user_name, const CStdStr& file_name);

    // Password change and account switches.
    // The new password is stored first and cached once the store took it; a refused write
    // leaves the old one in force, in the store and the cache, and answers CHANGE_PASS_NOT_STORED
    // or the store's state. With login_address, the last login address is written with it.
    int ChangeUserPass(const CStdStr& user_name, const CStdStr& old_password,
                       const CStdStr& new_password,
                       const std::optional<CStdStr>& login_address = std::nullopt);
    bool CanChangePass(const CStdStr& user_name);
    bool CheckCanSendMessage(const CStdStr& user_name);
    // False when the user is not cached or the store refused the record, which then stays as it
    // was in the cache too.
    bool SetUserAccountEnable(const CStdStr& user_name, bool enable);
    void UpdateUserGroupList(const CStdStr& user_name, std::vector<CStdStr> old_groups,
                             std::vector<CStdStr> new_groups);
    void NormalizeUserDirPath(CUser& user);
    void NormalizeGroupDirPath(CGroup& group);
    CStdStr GetSSHPublicKeyPath(const CStdStr& user_name, bool& public_key_auth, int& method);

    // Users. GetUserExist, GetUser and AddUpdateUser expect m_mutex held by the caller; their
    // pointers are valid while it is, until a read of the store lets it go (GetUser of a user
    // not cached does), or for as long as the caller marks the record. AddUpdateUser moves the
    // live session counts between groups by sessions, a snapshot of the session registry taken
    // before m_mutex.
    CUser* GetUserExist(const CStdStr& user_name);
    CUser* GetUser(const CStdStr& user_name, const CStdStr& ldap_login_name);
    bool GetUserCopy(const CStdStr& user_name, CUser& user, bool local_only);
    // Whether the last user GetUser had to read from the store, or the last GetUserList, is
    // missing because the store did not answer, rather than because there is no such user.
    bool StoreUnreachable();
    bool IsADUser(const CStdStr& user_name);
    // What a save makes of the record to store, given the user as the manager holds it now (null
    // when there is none). Called under the manager's lock, so that no change the server makes
    // itself (a password the user set, counters) falls between that read and the write; it may
    // change the record but not its name, and returns false to stop the save. It must not block.
    using UserMerge = std::function<bool(const CUser* current, CUser& user)>;
    // Stores the user, then caches it; the cache changes only once the store took the record.
    // False for a name no store can keep, an LDAP account, a merge that stopped the save, or a
    // store that refused.
    bool AddUser(CUser& user, const UserMerge& merge = UserMerge());
    void AddUpdateUser(CUser* target, CUser& source, const std::vector<CAccountSession>& sessions);
    // False when there is no such user or the store refused the record; the cache then keeps
    // the statistics.
    bool ResetUserStatistic(const CStdStr& user_name);
    // The user leaves its groups' member lists, then the store; its sessions are kicked. False,
    // with every group as it was, when the store refused a write.
    bool DeleteUser(const CStdStr& user_name);
    // False when there is no such user or the store refused the record.
    bool AddUserDirectory(const CStdStr& user_name, const CDirectory& directory);
    // Stored at once, as a refusal that lived only in the cache would vanish with the next
    // flush. False when there is no such user or the store refused it; the cache then keeps
    // the record as it was.
    bool AddUserIPMask(const CStdStr& user_name, const CBlockedIp& mask);
    bool AddUserFileMask(const CStdStr& user_name, const CFileMask& mask);
    int GetUserList(CStdStr& list);
    int GetUserListPage(CStdStr& list, int page, const CStdStr& sort_field,
                        const CStdStr& sort_order);
    void GetPageCount(int& count, int& pages);
    // The fields the message variables show, from GetUserCopy (LDAP accounts included).
    bool GetVariableUser(const CStdStr& user_name, CVariableUser& user);

    // Groups. GetGroupExist, GetGroup and AddUpdateGroup expect m_mutex held, with pointers as
    // for users.
    CGroup* GetGroupExist(const CStdStr& group_name);
    CGroup* GetGroup(const CStdStr& group_name);
    bool GetGroupCopy(const CStdStr& group_name, CGroup& group);
    // As AddUser, for a group. The users the member list names join the group in their own
    // records, and those it no longer names leave it, all in one change: when the store refuses
    // one of them, the group and every member stay as they were. With `shown_members` (the list
    // a page showed), only the members added to or dropped from that list join or leave; who
    // joined or left the group meanwhile stays so.
    bool AddGroup(CGroup& group, const std::vector<CStdStr>* shown_members = nullptr);
    void AddUpdateGroup(CGroup* target, CGroup& source);
    // False when there is no such group or the store refused it; the cache then keeps the
    // statistics.
    bool ResetGroupStatistic(const CStdStr& group_name);
    // Every member leaves the group, then the group goes from the store. False when the store
    // refused a member or the group: the group and its members then stay as they were.
    bool DeleteGroup(const CStdStr& group_name);
    // As AddUserIPMask, for a group.
    bool AddGroupDirectory(const CStdStr& group_name, const CDirectory& directory);
    bool AddGroupIPMask(const CStdStr& group_name, const CBlockedIp& mask);
    // Every group of the user gets the rule, or, when the store refuses one, none does.
    bool AddGroupIPMaskByUserName(const CStdStr& user_name, const CBlockedIp& mask);
    bool AddGroupFileMask(const CStdStr& group_name, const CFileMask& mask);
    // Moves the user's name into the member lists of its groups and out of the others that are
    // cached. False when the store refused a group; the groups written are then taken back.
    bool AddGroupUserList(CUser& user);
    int GetGroupList(CStdStr& list);
    int GetGroupListPage(CStdStr& list, int page);
    void GetGroupPageCount(int& count, int& pages);

    // Transfer speed limits, in KB/s with 0 for none. A transfer is identified by the id of the
    // session running it; kinds are TRANSFER_KIND_UPLOAD and TRANSFER_KIND_DOWNLOAD. With mark,
    // the session's transfer state is set to the direction first.
    int GetDownloadLimitSpeed(const CStdStr& user_name, int current_speed, long transfer_id,
                              bool mark);
    int GetUploadLimitSpeed(const CStdStr& user_name, int current_speed, long transfer_id,
                            bool mark);
    // The cap a download of the user's that started now would get (KB/s, 0 for none), for a
    // read that leaves in one piece (the web editor's text); nothing is recorded.
    int GetNewDownloadLimitSpeed(const CStdStr& user_name);
    void AddTransferCon(const CStdStr& user_name, long transfer_id, int kind);
    void DecTransferCon(const CStdStr& user_name, long transfer_id, int kind);
    void SetTransferSpeedZero(const CStdStr& user_name, long transfer_id);

    // Transfer volume limits. With apply, the bytes of an allowed check are counted; a refusal
    // counts nothing and leaves the counters as they are.
    bool CheckUploadLimit(const CStdStr& user_name, int64_t bytes, bool apply);
    bool CheckDownloadLimit(const CStdStr& user_name, int64_t bytes, bool apply);
    // Books bytes that have already moved against the user's and the domain's volumes of the
    // direction, whether they fit or not: no refusal can take them back. False once a volume is
    // used up, so that the transfer stops.
    bool ChargeUploadVolume(const CStdStr& user_name, int64_t bytes);
    bool ChargeDownloadVolume(const CStdStr& user_name, int64_t bytes);
    // Gives back volume counted for bytes that never moved (a piece counted before it was sent
    // and cut short, a block counted before it was stored and never stored): from the user's
    // count and the domain's, as far as they hold it.
    void ReturnUploadVolume(const CStdStr& user_name, int64_t bytes);
    void ReturnDownloadVolume(const CStdStr& user_name, int64_t bytes);
    // Whether a download volume applies to the user's downloads: its own, or one of the
    // domain's periods. Such downloads go in stretches checked one by one, not in one piece.
    bool DownloadVolumeLimited(const CStdStr& user_name);
    // The reply text naming the limit of the domain's last refusal; direction 0 upload, other
    // download.
    void GetLimitErrInfo(const CStdStr& user_name, int direction, CStdStr& text);
    void StartLimitResetTimer();
    void handle_reset_limit_timeout(const boost::system::error_code& error);
    void ResetTransferLimit();

    // Credits and per-user transfer statistics; users that are not cached are left alone.
    bool HasSufficientCredit(const CStdStr& user_name, int64_t size);
    void GetCurrentCredit(const CStdStr& user_name, CStdStr& text);
    void UpdateTotalReceiveByte(const CStdStr& user_name, int64_t bytes, const CStdStr& path);
    void UpdateTotalSendByte(const CStdStr& user_name, int64_t bytes, const CStdStr& path);
    void UpdateReceiveFile(const CStdStr& user_name, int count, const CStdStr& path);
    void UpdataSendFile(const CStdStr& user_name, int count, const CStdStr& path);
    void UpdataSendTempFile(const CStdStr& user_name, int step, const CStdStr& path);
    void UpdateReceiveFailedFile(const CStdStr& user_name, int step);
    void UpdataSendFailedFile(const CStdStr& user_name, int step);

    // Number ranges and IPv4 blocks as regular expressions. FormatCIDR gives the block of
    // "a.b.c.d/n" with a bracketed range for each part that varies, FormatNumRange replaces each
    // "[lo-hi]" by an alternation matching exactly those decimal numbers. Texts they cannot read
    // come back unchanged.
    static CStdStr FormatCIDR(const CStdStr& text);
    static CStdStr FormatNumRange(const CStdStr& text);
    // Empty when lo > hi or lo < 0.
    static CStdStr regex_for_range(int lo, int hi);
    static CStdStr ten_range(int lo, int hi);
    static CStdStr naive_range(int lo, int hi);
    static int floor_digit_n(int value, int n);

private:
    using OptionsPtr = CMultiBase<COptionManager>::PTR;

    // The LDAP options the login check and the LDAP account copies read, taken at once so that
    // no option manager is held while the directory is asked.
    struct LdapSettings {
        bool Enabled = false;
        CStdStr UserMapping;
        CStdStr GroupMapping;
        CStdStr Directory;
        bool OwnDir = false;
        bool DirLowercase = false;
        bool Rights[11] = {};  // options LDAP_Enable_FileRead .. LDAP_Enable_UnzipFile
        bool Weblink = false;
        bool Uplink = false;
    };

    // Never hold the result while waiting for m_mutex: the option manager's release would wait
    // for it while this thread waits for the lock.
    OptionsPtr Options() const;
    // Call it without holding an option manager.
    void AddToDomainLog(int category, const CStdStr& text);
    std::time_t Now() const;
    std::tm LocalNow() const;

    void ArmSaveTimer(std::chrono::milliseconds delay);
    void ArmStoreWatchTimer();
    // Notes the store's state as the watch finds it: the start and the end of an outage are
    // told in the domain log once each. True when an outage ended.
    bool NoteStoreState(std::time_t down_since);
    // The counters of the record as a write stores them (quota held for unplaced uploads left
    // out).
    static CBookedCounters StoredForm(const CUser& user);
    // The spool of bookings kept on local disk: read by Initial.
    CStdStr SpoolPath() const;
    void OpenSpool();
    // Saves the spool unless the last flush gathers its changes; on a full disk the store's
    // reserve is given back for it. Expects m_mutex held.
    bool SaveSpool();
    // A user read from the store whose bookings are kept: the kept counters are merged into the
    // record, which is then due for a write (true). Expects m_mutex held.
    bool MergeKeptBookings(const CStdStr& user_name, CUser& user);
    // Keeps on local disk the counters of every cached user the store has not taken (the first
    // step of the last flush, so that a kill or a hanging store during the rest loses none).
    // False when the spool could not be written.
    bool KeepUnstoredBookings();
    // The bookings written promptly (see QueueBookingWrite) in rounds: every user due when a
    // round begins is written in it, with one durable step for the round.
    void QueueBookingWrite(const CStdStr& user_name, bool departing);
    void WriteDueBookings();
    void ArmClearSessionTimer();
    void ArmCloseTimer();
    void CancelTimers();
    // Writes each changed user that is no LDAP account and no other thread is writing, without
    // m_mutex held during the write; the flag is set again when the store refused it. Then looks
    // again at the records whose last write had no known outcome. False when a changed user was
    // left to another thread's write or not stored.
    bool SaveChangedUsers();
    // Notes how a write of the user's counters went: a refusal keeps the record's changed flag
    // and holds its limited transfers (see TransferHeld) and brings the next save forward.
    // Expects m_mutex held; the user may be gone from the cache.
    void NoteCountersWrite(const CStdStr& user_name, bool stored);
    // After the store took `written`, a copy of the cached user: its limit counters are what
    // the store holds. Expects m_mutex held; the user may be gone from the cache.
    void NoteStoredCounters(const CStdStr& user_name, const CUser& written);
    static void TakeStoredCounters(CUser& user, const CUser& written);
    // The run mark: made by Initial, with a line in the domain log when the last run left it;
    // removed by StoreUserdata after the last flush.
    CStdStr RunMarkPath() const;
    void MarkRunning();
    void MarkStopped();
    // A saver round that began at `since` stored every account's counters and the domain's:
    // the run mark takes that time.
    void NoteAllStored(std::time_t since);
    // Arms the saver for RetryPeriod unless it is due sooner.
    void HurrySaver();
    // Writes the user's counters from the cached record and notes how it went (see
    // NoteCountersWrite); the flag is cleared for the write and set again when it fails. Expects
    // m_mutex held and the user marked by this thread.
    bool WriteCounters(const CStdStr& user_name, CUser& cached);
    // A cached user with no session left leaves the cache, or once the transfers that pin it let
    // it go (see PinUser): at once when it holds nothing to write, otherwise once SaveEndedUser
    // wrote it. True when that write is due: m_nPendingUserSaves counts it, and the caller queues
    // it with QueueEndedUserSave once it let m_mutex go.
    bool LeaveCacheWhenIdle(const CStdStr& user_name);
    void QueueEndedUserSave(const CStdStr& user_name);
    // Whether a transfer pins the user. Expects m_mutex held.
    bool Pinned(const CStdStr& user_name) const;
    // Writes the user's changed counters. Another thread writing the record is waited for (see
    // MarkRecord) with wait; without, or when the wait fails, the counters are left to that
    // write and to the saver, brought forward. Expects m_mutex held; true when the store took
    // them.
    bool WriteChangedCounters(const CStdStr& user_name, bool wait);
    // Writes every changed user and the groups, and drops them from the caches; a user whose
    // write the store refused stays cached with its groups, to be written later, and is named in
    // the domain log. A record another thread is writing stays cached, named, until the store
    // answers that write; the last flush (last) waits for it up to StoreCallBound first. The last
    // flush before the store goes retries what was refused once the store gave back its
    // reserve, and names in the log what each left unstored. Any other flush follows a kick of
    // every session: the records it keeps count no session, and a user a transfer pins stays,
    // written, with its groups, for what the cut transfer books late (see PinUser).
    void FlushCaches(bool last);
    // What the cached record holds that the stored one does not, as a part of a log line:
    // "upload counter of qa: 1,572,864 bytes not stored". Expects m_mutex held.
    CStdStr DescribeUnstored(const CStdStr& user_name, const CUser& cached);
    // "1,572,864"
    static CStdStr GroupedDigits(int64_t value);
    // Writes the domain's volume counters when the option file lacks them; true when it holds
    // them. The first refusal is named in the domain log, and holds the domain's limited
    // transfers (see TransferHeld) until a write succeeds. May be called with m_mutex held,
    // which it lets go for the write as a call to the store does (see StoreAccess).
    bool StoreDomainCounters();
    // Names in the domain log what the domain's volume counters hold that the option file does
    // not: at the last flush as lost, otherwise as kept in memory.
    void LogDomainCountersKept(bool last);
    // Why the domain holds transfers of the direction (see TransferHeld), or "".
    CStdStr DomainTransferHeld(bool upload);
    std::unique_ptr<CAccess_Data_Interface> CreateStore();
    // Asks the store to reach its back end (and prepare it) now; true when it answered.
    bool ProbeStore();
    // The store the options choose now: its kind and the settings of its database, and the same
    // for a person, without the password.
    struct StoreChoice {
        CStdStr settings;
        CStdStr description;
    };
    StoreChoice ChosenStore() const;
    // Runs the listing-cache reset set with SetListCacheReset, if any.
    static void ResetListCache();

    // False without an option manager.
    bool ReadLdapSettings(LdapSettings& settings) const;
    // A name that can be a file name of its own: not empty, "." or "..", no control bytes, and
    // g_UserNameValid.
    static bool AccountNameUsable(const CStdStr& name);
    // How one write of a record went.
    enum class WriteOutcome { Stored, Refused, Unreachable, Unknown };
    // Before and after a write of the user's counters: a user with kept bookings has them saved
    // with the write's counters first (false when that failed: the write must not go), and
    // dropped once the store took them.
    bool SpoolBeforeWrite(const CStdStr& user_name, const CUser& written);
    void SpoolAfterWrite(const CStdStr& user_name, const CUser& written, WriteOutcome outcome);
    // StoreUser for a record of the store, or UpdateUser (the counters and the login fields)
    // with counters_only, of a copy of `user` made first; LDAP accounts never reach the store and
    // count as stored. A call left running keeps the user marked until it answers (Unknown).
    // Expects m_mutex held and the user marked by this thread.
    WriteOutcome StoreUserRecord(const CStdStr& user_name, const CUser& user,
                                 bool counters_only = false);
    // As StoreUserRecord for a group: StoreGroup with operation and member, or UpdateGroup (the
    // statistics) with statistics_only.
    WriteOutcome StoreGroupRecord(const CStdStr& group_name, const CGroup& group, int operation,
                                  const CStdStr& member, bool statistics_only = false);
    // Deletes the record from the store, as StoreUserRecord.
    WriteOutcome DeleteRecord(bool is_user, const CStdStr& name);
    // Stores `changed`, a copy of the cached record with a change made, and only once the store
    // took it puts it in the cache, with what the server counted meanwhile on top (see
    // ApplyWritten); otherwise the cache keeps the record as it was. The counters go with any
    // write: the changed flag is cleared for it and set again when it fails. Expects m_mutex
    // held and the user marked by this thread.
    WriteOutcome WriteUserFirst(const CStdStr& user_name, CUser& cached, const CUser& changed,
                                bool counters_only = false);
    // The cached record becomes `written`, stored from `base` (the cached record when the copy
    // was made), keeping what the server changed in the cache since: the counts added on top,
    // a newer last login, the live sessions and transfers.
    static void ApplyWritten(CUser& cached, const CUser& base, const CUser& written);
    static void ApplyWritten(CGroup& cached, const CGroup& base, const CGroup& written);
    // What the server keeps in a record by itself, carried over from the cached record when the
    // rest is read again from the store or taken back.
    static void KeepServerFields(const CUser& cached, CUser& fresh);
    static void KeepServerFields(const CGroup& cached, CGroup& fresh);
    // After a write whose outcome the store could not tell: the record is read again once the
    // store answers (see SaveChangedUsers), so that the cache shows what the store holds.
    void MarkUnsettled(bool is_user, const CStdStr& name);
    // Reads the unsettled records again, keeping the run-time parts and counters of the cached
    // ones. Runs on the saver's strand.
    void SettleRecords();

    // The records a change of several account records has written so far, each with what it
    // held before, so that when the store refuses one the earlier ones are taken back and the
    // store and the caches agree again. Used under m_mutex.
    struct AccountChange {
        struct Step {
            bool IsUser = false;
            CStdStr Name;
            // False when the change made the record: taking it back deletes it.
            bool Existed = true;
            CUser UserBefore;
            CGroup GroupBefore;
        };
        std::vector<Step> Steps;
    };
    // Stores `updated`, the user as the change makes it from `before` (the cached record, or an
    // empty one for a user the change makes), and records the step; once stored the cache shows
    // it (an LDAP account is changed in the cache only). False when the store refused it: the
    // cache then stays as it was and the change's earlier steps are taken back. Expects the
    // record marked by this thread.
    bool StoreUserStep(AccountChange& change, const CStdStr& user_name, const CUser& updated,
                       const CUser& before, bool existed);
    bool StoreGroupStep(AccountChange& change, const CStdStr& group_name, const CGroup& updated,
                        const CGroup& before, bool existed, int operation, const CStdStr& member);
    bool RecordStep(AccountChange& change, bool stored, AccountChange::Step step);
    // After a load of a record a change reads found nothing: true, with the change taken back
    // and the refusal noted, when the store did not answer (m_bStoreUnreachable), as the record
    // may exist; false for a record that is not there.
    bool MemberUnanswered(AccountChange& change);
    // Writes back what the change wrote, newest first, and puts the cached records back. A
    // record the store will not take back stays as written, in the cache too, and is logged.
    void TakeBack(AccountChange& change);

    // One lane of the store (see CStoreLanes) with m_mutex let go for the life of the object, so
    // that logins and transfers go on while the call waits for the back end. Cached records the
    // caller holds may have changed or gone when it ends, except those it marked. Null when there
    // is no store.
    class StoreAccess {
    public:
        StoreAccess(CAccountMutex& mutex, const std::shared_ptr<CStoreLanes>& lanes);
        StoreAccess(const StoreAccess&) = delete;
        StoreAccess& operator=(const StoreAccess&) = delete;
        explicit operator bool() const { return m_lease.has_value(); }
        CAccess_Data_Interface* operator->() const { return m_lease->operator->(); }
        // The last call ran past StoreCallBound and was left running; null when it answered.
        std::shared_ptr<CStoreLanes::Pending> LeftRunning() const;

    private:
        CAccountMutex::Released m_released;
        std::optional<CStoreLanes::Lease> m_lease;
    };
    StoreAccess Store();
    // How a write through `store` went, its result being `stored`.
    static WriteOutcome OutcomeOf(bool stored, const StoreAccess& store);

    // A mark of a record (see MarkRecord).
    struct Mark {
        std::thread::id Owner;
        int Count = 0;
    };
    // Marks the record for the calling thread, again when it holds it already. When another
    // thread marks it, or a write of it was left running, waits without m_mutex until that ends,
    // at most StoreCallBound, if this thread may wait (see MayWaitForMarks). False when it may
    // not wait or the wait ran out. Expects m_mutex held.
    bool MarkRecord(bool is_user, const CStdStr& name);
    void UnmarkRecord(bool is_user, const CStdStr& name);
    // Whether a thread other than the caller marks the record, or a write of it was left running.
    bool MarkedByOther(bool is_user, const CStdStr& name);
    // A thread waits for another's mark only while it holds none, or holds the writers' turn,
    // so that no two threads ever wait for each other.
    bool MayWaitForMarks();
    // Waits without m_mutex until a mark ends or the deadline passes; false when it passed.
    bool WaitForMarks(std::chrono::steady_clock::time_point deadline);
    // Keeps the record marked for every thread until the call left running answers.
    void PinUntilAnswered(const std::shared_ptr<CStoreLanes::Pending>& call, bool is_user,
                          const CStdStr& name);

    // The marks one operation takes, all ended with it.
    class RecordMarks {
    public:
        explicit RecordMarks(CUserManager& manager) : m_manager(manager) {}
        ~RecordMarks();
        RecordMarks(const RecordMarks&) = delete;
        RecordMarks& operator=(const RecordMarks&) = delete;
        bool User(const CStdStr& name) { return Take(true, name); }
        bool Group(const CStdStr& name) { return Take(false, name); }

    private:
        bool Take(bool is_user, const CStdStr& name);

        CUserManager& m_manager;
        std::vector<std::pair<bool, CStdStr>> m_marked;
    };
    // The writers' turn for the life of the object: a change of several records (a user and its
    // groups, a group and its members) runs only after the one before it ended. Taken before
    // any cached record is in hand.
    class WriterTurn {
    public:
        explicit WriterTurn(CUserManager& manager);
        ~WriterTurn();
        WriterTurn(const WriterTurn&) = delete;
        WriterTurn& operator=(const WriterTurn&) = delete;

    private:
        CUserManager& m_manager;
    };
    // Fails the operation that could not mark a record: the store is busy with it.
    static void NoteRecordBusy();
    // A group from the cache, or read from the store and cached; null when there is none, or
    // when the calling thread may not wait for the mark another holds on it (see MarkRecord).
    // note_unreachable sets m_bStoreUnreachable from the read.
    CGroup* FindGroup(const CStdStr& group_name, bool note_unreachable);
    // Stores the group as change_group makes it, marked meanwhile; false as StoreGroupStep.
    bool ChangeGroup(const CStdStr& group_name, const std::function<void(CGroup&)>& change_group);
    // The same for a user.
    bool ChangeUser(const CStdStr& user_name, const std::function<void(CUser&)>& change_user);

    // The three stored password forms; digests compared in constant time.
    static bool PasswordMatches(const CStdStr& stored, const CStdStr& password);
    // An expiry time that cannot be read counts as passed and is logged.
    bool IsExpired(const CUser& user_record, const CStdStr& user_name);
    int CheckLdapLogin(const CStdStr& user_name, const CStdStr& password, int protocol);
    // Creates one directory level with the server's DefaultFolderPerm; failures are ignored.
    static void CreateLdapOwnDirectory(const CStdStr& path);
    bool MapLdapUser(const CStdStr& user_name, const LdapSettings& settings, CUser& user);
    bool MapLdapGroup(const CStdStr& user_name, const LdapSettings& settings, CUser& user);
    bool CopyMappedUser(const CStdStr& user_name, const CStdStr& local_name, CUser& user);
    void BuildVirtualLdapUser(const CStdStr& user_name, const LdapSettings& settings, CUser& user);

    std::vector<CAccountSession> SessionSnapshot();
    void MoveGroupSessions(const CStdStr& user_name, std::vector<CStdStr> old_groups,
                           std::vector<CStdStr> new_groups,
                           const std::vector<CAccountSession>& sessions);
    // The user's groups that are cached, in the order of its group names.
    std::vector<CGroup*> CachedGroups(const CUser& user);
    int FirstPositiveSetting(const CStdStr& user_name, int CUser::*user_value,
                             int CGroup::*group_value, int domain_option);

    // Which limits and maps a speed computation of one direction uses.
    struct SpeedDirection;
    static const SpeedDirection ms_DownloadSpeed;
    static const SpeedDirection ms_UploadSpeed;
    // With record false the transfer is one about to start: it counts at every level, but
    // nothing is marked or recorded for it.
    int GetLimitSpeed(const SpeedDirection& direction, const CStdStr& user_name, int current_speed,
                      long transfer_id, bool mark, bool record = true);

    // With charge, the bytes are counted whatever the limits say (see ChargeUploadVolume), and
    // the answer is whether they leave room.
    bool CheckTransferLimit(bool upload, const CStdStr& user_name, int64_t bytes, bool apply,
                            bool charge = false);
    void ReturnTransferVolume(bool upload, const CStdStr& user_name, int64_t bytes);
    // Expects m_mutex held.
    void ArmLimitResetTimer(int seconds);

    CAccountMutex m_mutex;
    std::map<std::string, std::unique_ptr<CUser>> m_mapUser;
    std::map<std::string, std::unique_ptr<CGroup>> m_mapGroup;
    // Under m_mutex; a call in progress keeps the lanes it uses after they were replaced.
    std::shared_ptr<CStoreLanes> m_pAccessData;
    // Under m_mutex: the choice the store in use was made from.
    StoreChoice m_storeChoice;
    // Under m_mutex: the marked records, and how many marks each thread holds.
    std::map<std::string, Mark> m_userMarks;
    std::map<std::string, Mark> m_groupMarks;
    std::map<std::thread::id, int> m_marksHeld;
    // Under m_mutex: records whose write was left running, and how many such calls are out.
    std::map<std::string, int> m_pinnedUsers;
    std::map<std::string, int> m_pinnedGroups;
    int m_nUnansweredCalls = 0;
    // Under m_mutex: the writers' turn (see WriterTurn).
    std::thread::id m_turnOwner;
    int m_nTurnDepth = 0;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timerLimitReset;
    boost::asio::steady_timer m_timerSaveUser;
    boost::asio::steady_timer m_timerClearSession;
    bool m_bDomainLimitRefused = false;
    CStdStr m_strLimitUnit;
    int64_t m_llLimitMax = 0;
    // Under m_mutex: the last load of a user got no answer from the store.
    bool m_bStoreUnreachable = false;
    boost::asio::steady_timer m_timerClose;
    int m_nLimitTimerWaits = 0;
    int m_nClearSessionWaits = 0;
    int m_nSaveUserWaits = 0;
    // Saves of ended users handed to the blocking threads and not yet finished; under m_mutex.
    int m_nPendingUserSaves = 0;
    // Under m_mutex: users whose bookings are due for the writer's next round, those among them
    // whose last session ended (they leave the cache once written), and whether the writer runs.
    std::set<std::string> m_dueBookings;
    std::set<std::string> m_departingUsers;
    bool m_bBookingWriterBusy = false;
    // Under m_mutex: bookings kept on local disk; null before Initial.
    std::unique_ptr<CBookingSpool> m_pSpool;
    // Under m_mutex: the last flush saves the spool once at its end; the users it kept there
    // itself, whose writes the store then took, are no news for the log.
    bool m_bSpoolGathered = false;
    std::set<std::string> m_keptAtStop;
    // Under m_mutex: the spool could not be saved, which the log has said.
    bool m_bSpoolFailureLogged = false;
    boost::asio::steady_timer m_timerStoreWatch;
    int m_nStoreWatchWaits = 0;
    // Under m_mutex: the outage the watch saw last, and the last that ended.
    std::time_t m_watchedOutageSince = 0;
    StoreOutageSpan m_lastOutage;
    // Under m_mutex: the pins of each user that transfers hold (see PinUser), and the pinned
    // users that the end or the kick of their sessions would have dropped.
    std::map<std::string, std::set<uint64_t>> m_userPins;
    std::set<std::string> m_heldDepartures;
    // Under m_mutex: pinned users one of whose sessions ended while another went on; each pin let
    // go has the bookings written, until the last.
    std::set<std::string> m_bookAtUnpin;
    // Under m_mutex: a HurrySaver run posted to the strand and not yet run.
    bool m_bSaverHurried = false;
    // Under m_mutex: records to read again, their last write's outcome unknown.
    std::set<std::string> m_unsettledUsers;
    std::set<std::string> m_unsettledGroups;
    std::atomic<bool> m_bClosing{false};
    Timing m_timing;
    LdapDirectory m_ldap;
};
