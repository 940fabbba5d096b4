/*
 * Hands out numeric session ids, makes and checks web session ids, and holds the pointer to the
 * server-wide session figures. A session file's path is built only from an id that passed the form
 * check, so no slash or dot from a request gets into it.
 */
#include "domain/session_registry.h"

#include <atomic>

#include "core/global_function.h"

namespace {

std::atomic<IServerSessionTables*> server_session_tables{nullptr};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

CSessionIdPool::CSessionIdPool(long last, long highest) : m_nId(last), m_nHighest(highest) {}

long CSessionIdPool::Acquire() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A session that outlived ten million others still holds its id after the wrap.
    for (long tried = 0; tried < m_nHighest; ++tried) {
        // The search goes on from the last id, so a released one is not reused at once. With a
        // highest id of 3, a last id of 3 and only 2 held, three calls give 1, then 3, then -1.
        ++m_nId;
        if (m_nId > m_nHighest || m_nId < 1) {
            m_nId = 1;
        }
        if (m_held.insert(m_nId).second) {
            return m_nId;
        }
    }
    return -1;
}

void CSessionIdPool::Release(long id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(id);
}

bool CSessionIdPool::IsHeld(long id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.count(id) != 0;
}

CSessionIdPool& CSessionIdPool::Process() {
    static CSessionIdPool pool;
    return pool;
}

CStdStr g_CreateWebSessionId() { return g_GetSecureRandomHex(kWebSessionIdLength / 2); }

bool g_IsValidWebSessionId(const CStdStr& id) {
    if (id.size() != static_cast<size_t>(kWebSessionIdLength)) {
        return false;
    }
    for (const char c : id) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

CStdStr g_WebSessionFilePath(const CStdStr& id) {
    if (!g_IsValidWebSessionId(id)) {
        return CStdStr();
    }
    return g_GetAppPath() + "session/" + id + ".lua";
}

// The atomic protects only the pointer, not the object behind it.
void g_SetServerSessionTables(IServerSessionTables* tables) { server_session_tables.store(tables); }

IServerSessionTables* g_GetServerSessionTables() { return server_session_tables.load(); }
