#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "core/std_string.h"

// What the account manager reads of one live session of its domain.
struct CAccountSession {
    int32_t Id = 0;
    CStdStr User;
    CStdStr IP;
    CStdStr WebSessionId;      // empty for FTP and SFTP sessions
    int64_t RegisterTime = 0;  // seconds since 1970 of the record's latest registration
    int TransferState = 0;     // 0 none, 1 upload, 2 download
};

// The session registry of one domain as the account manager needs it. The registry lives in a
// later library: it implements this interface and registers itself for its domain with
// g_RegisterSessionCounter. The account manager calls it only while holding none of its own
// locks, so the registry may call into the account manager under its own lock.
class ISessionCounter {
public:
    virtual ~ISessionCounter() = default;

    // Sessions of the domain from this client address, the address compared as given.
    virtual int GetIpSessionCount(const CStdStr& address) = 0;
    virtual int GetAllSessionCount() = 0;
    // A copy of every registered session in ascending id order.
    virtual std::vector<CAccountSession> GetSessions() = 0;
    // Ends and removes those of the listed web sessions that are still registered, in
    // ascending id order.
    virtual void ClearExpiredSession(const std::vector<int32_t>& ids) = 0;
    // Closes every session of the domain; the registry's result.
    virtual int KickAllConnections() = 0;
    // Closes every session whose user name equals the name ignoring case; the registry's result.
    virtual int KickUserName(const CStdStr& user_name) = 0;
};

// A registered counter held for a short use: while a hold exists, unregistering its domain
// waits. Empty when the domain has no registered counter.
class CSessionCounterHold {
public:
    struct Entry {
        boost::shared_mutex mutex;
        ISessionCounter* counter = nullptr;
    };

    CSessionCounterHold() = default;
    explicit CSessionCounterHold(std::shared_ptr<Entry> entry);
    CSessionCounterHold(CSessionCounterHold&& other) noexcept = default;
    CSessionCounterHold& operator=(CSessionCounterHold&& other) = delete;
    ~CSessionCounterHold();

    explicit operator bool() const { return m_counter != nullptr; }
    ISessionCounter* operator->() const { return m_counter; }

private:
    std::shared_ptr<Entry> m_entry;
    ISessionCounter* m_counter = nullptr;
};

// Makes the counter the one of the domain, replacing an earlier one. The counter is not owned.
void g_RegisterSessionCounter(const CStdStr& domain, ISessionCounter* counter);
// Removes the domain's counter once no hold of it remains. Call it before the counter goes away
// and without holding a lock that the counter's operations take.
void g_UnregisterSessionCounter(const CStdStr& domain);
CSessionCounterHold g_GetSessionCounter(const CStdStr& domain);
