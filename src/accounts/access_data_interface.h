#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"

// The account store of a domain: users and groups kept in XML files or a database. A store object
// serves one call at a time; the domain's account manager keeps it so (see CStoreLanes), and a
// store that can opens further connections for calls made at once. Every operation names the
// domain, so one class serves any domain. No operation throws; failures are results (false, 0)
// and lines in the domain log.
class CAccess_Data_Interface {
public:
    CAccess_Data_Interface() = default;
    CAccess_Data_Interface(const CAccess_Data_Interface&) = delete;
    CAccess_Data_Interface& operator=(const CAccess_Data_Interface&) = delete;
    virtual ~CAccess_Data_Interface();

    // Connect to and disconnect from the back end; a store without a connection keeps these.
    virtual void Open();
    virtual void Close();
    // Prepares the back end after construction (a database store creates its tables). A database
    // store that could not reach its back end then does so at the first later call that reaches
    // it, before that call's own statements.
    virtual bool InitDatabase();
    // True when the last call got no answer from the back end (it could not be reached, broke
    // off or ran out of time), as opposed to an answer such as "no such record". A store
    // without a back end to lose never fails so.
    virtual bool Unreachable() const;
    // True when the last write was sent and the back end stopped answering before it said
    // whether it took it (the connection broke during the statement or its commit): the record
    // may be stored or not.
    virtual bool OutcomeUnknown() const;
    // Gives back room the store keeps aside on its disk for the last writes of a stop; false
    // when it keeps none or has none left. A store on a full disk makes it again once it can.
    virtual bool ReleaseReserve();
    // Runs write, one of the server's own writes of counters into the file at path: where the
    // disk has no room for the file's save, the reserve lends the room for it and takes it back
    // afterwards, so that a disk others filled does not stop the counting. A store without a
    // reserve runs write alone.
    virtual bool WriteWithReserve(const CStdStr& path, const std::function<bool()>& write);
    // The next call tries the back end even if it failed a moment ago: a stop's last writes must
    // not be refused by the pause that spares a server which is down.
    virtual void RetryNow();
    // How to open another connection to the same back end, for calls made while this one is
    // busy: each made store shares with this one what connections of one server must agree on
    // (an outage, the statistics counted so far). Empty for a store that serves every call
    // through this object. The function may be called on any thread, after this store is gone.
    using Opener = std::function<std::unique_ptr<CAccess_Data_Interface>()>;
    virtual Opener MoreConnections() const;
    // Since when the back end has not answered, as the wall-clock second of the first call that
    // found it gone, or 0 while it answers. What reads it may run on any thread, after this store
    // is gone; empty for a store without a back end to lose.
    using OutageClock = std::function<std::time_t()>;
    virtual OutageClock OutageSince() const;

    // One line per user, each beginning with the name and ending in "\n"; answers the count.
    virtual int GetUserList(const CStdStr& domain, CStdStr& list) = 0;
    // One page (from 1) sorted by sort_field in sort_order ("asc" or "desc"); a store without
    // paging answers with its whole list.
    virtual int GetUserListPage(const CStdStr& domain, CStdStr& list, int page,
                                const CStdStr& sort_field, const CStdStr& sort_order) = 0;
    virtual void GetPageCount(int& count, int& pages, const CStdStr& domain) = 0;
    // With check_password a store that can loads the user only when the stored digest equals
    // password; the account manager passes "" and false and compares passwords itself.
    virtual bool LoadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password,
                          CUser& user, bool check_password) = 0;
    // Writes the whole record, creating the user when needed.
    virtual bool StoreUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) = 0;
    virtual bool DeleteUser(const CStdStr& domain, const CStdStr& user_name) = 0;
    // Writes the fields that change while the server runs. False when they did not reach the
    // store: the caller keeps the record's StatisticsChanged set so that a later save retries.
    virtual bool UpdateUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) = 0;

    virtual int GetGroupList(const CStdStr& domain, CStdStr& list) = 0;
    virtual int GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) = 0;
    virtual void GetGroupPageCount(int& count, int& pages, const CStdStr& domain) = 0;
    virtual bool LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) = 0;
    // operation 0 writes the whole record (member is ""); 1 says that member left the group and
    // 2 that it joined; the record already holds the updated member list.
    virtual bool StoreGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                            int operation, const CStdStr& member) = 0;
    virtual bool DeleteGroup(const CStdStr& domain, const CStdStr& group_name) = 0;
    // Writes the group's statistics.
    virtual bool UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                             const CGroup& group) = 0;
    // The users whose own records name the group, for a store that keeps membership on both
    // sides (a user file may name a group before its file exists); a store that keeps it once
    // answers none.
    virtual std::vector<CStdStr> UsersNamingGroup(const CStdStr& domain, const CStdStr& group_name);
};

// Operation codes of StoreGroup.
enum StoreGroupOperation : int {
    STORE_GROUP_WHOLE = 0,
    STORE_GROUP_MEMBER_LEFT = 1,
    STORE_GROUP_MEMBER_JOINED = 2,
};

// Why the calling thread's last account write was refused, as the end of a sentence for a person
// ("the account store cannot be reached"); empty when only the store's log can say. Kept per
// thread like the file saves' errno, and the first reason since the clear stands: a page's
// function clears it, makes its change (whose take-back may fail for reasons of its own) and
// reads it.
CStdStr g_StoreRefusal();
void g_ClearStoreRefusal();
void g_NoteStoreRefusal(const CStdStr& reason);
// Whether the thread's refused write since the clear may have been stored all the same (the store
// stopped answering after it was sent); the refusal then reads "the account store stopped
// answering".
bool g_StoreOutcomeUnknown();
void g_NoteStoreOutcomeUnknown();
// The records a refused change of several records could not take back, as the account manager's
// log line names them ("user 'm1', user 'm2'"), and the users among them; empty when it took back
// all it wrote. Cleared with the refusal.
CStdStr g_StoreKeptChanges();
std::vector<CStdStr> g_StoreKeptUsers();
void g_NoteStoreKeptChange(bool is_user, const CStdStr& name);
