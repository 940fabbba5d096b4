#pragma once

#include <mutex>
#include <unordered_set>

#include "core/std_string.h"
#include "domain/connection.h"

// Session ids for the whole process: every domain's registry draws from one pool, so an id names
// one session server-wide (transfer tables and logs rely on that).
class CSessionIdPool {
public:
    // last: the id handed out most recently; the next one follows it. highest: the id after
    // which the ids start again at 1.
    explicit CSessionIdPool(long last = 0, long highest = kMaxSessionId);

    // The next id after the last one handed out that no live session holds, from 1 up to the
    // highest and then 1 again; the id counts as held until Release. -1 when every id is held.
    long Acquire();
    void Release(long id);
    bool IsHeld(long id) const;

    // The pool the registries use.
    static CSessionIdPool& Process();

private:
    mutable std::mutex m_mutex;
    long m_nId;
    long m_nHighest;
    std::unordered_set<long> m_held;
};

// Web session ids: the server issues 64 lower-case hexadecimal digits from a secure generator.
// The id names the file <installation directory>/session/<id>.lua, which the registry deletes,
// so only ids of exactly that form are accepted from requests.
constexpr int kWebSessionIdLength = 64;
CStdStr g_CreateWebSessionId();
bool g_IsValidWebSessionId(const CStdStr& id);
// The session file of a valid id; the empty text for any other.
CStdStr g_WebSessionFilePath(const CStdStr& id);

// The server-wide session figures that the domain manager keeps. The session registries report
// to it through this interface; the domain manager registers itself.
class IServerSessionTables {
public:
    virtual ~IServerSessionTables() = default;

    // Raises the server's peak of simultaneous sessions to the sum over all domains.
    virtual void SetServerMaxOnlineSessions() = 0;
    virtual int GetServerMaxOnlineSessions() = 0;
    // Removes the transfer from the server-wide table of that direction (1 upload, 2 download).
    virtual void DeleteTraSes(long transfer_id, int direction) = 0;
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetServerSessionTables(IServerSessionTables* tables);
IServerSessionTables* g_GetServerSessionTables();
