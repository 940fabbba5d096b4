/*
 * Keeps a domain's three handler tables in memory and writes changes through to their files. The
 * constructor fills the tables, and the getters and setters of each protocol go through GetEvent
 * and SetEvent, which clamp the index and lock the table. Close saves the tables a last time and
 * destroys the object.
 */
#include "events/event_manager.h"

#include "config/domain_log.h"

CEventManager::CEventManager(const CStdStr& domain) : CMultiBase<CEventManager>(domain) {
    LoadEvents(EventKind::Ftp);
    LoadEvents(EventKind::Ssh);
    LoadEvents(EventKind::Web);
}

CEventManager::~CEventManager() = default;

// Needs an object created with new, and no caller may use the pointer afterwards. The results of
// the saves are ignored, so the manager goes away even when a write fails.
void CEventManager::Close() {
    // A deleted domain's directory is gone by now, so these write nothing for it.
    SaveEvents(EventKind::Ftp);
    SaveEvents(EventKind::Ssh);
    SaveEvents(EventKind::Web);
    // Actions on the pools hold copies of their texts and the domain's name, never the manager.
    delete this;
}

// Takes no lock itself: callers must hold m_mutex_event while they read or write through the
// reference. An unknown kind falls back to the FTP table.
CEventManager::Records& CEventManager::RecordsOf(EventKind kind) {
    switch (kind) {
        case EventKind::Ssh:
            return m_sshEvents;
        case EventKind::Web:
            return m_webEvents;
        case EventKind::Ftp:
        default:
            return m_ftpEvents;
    }
}

tag_event CEventManager::GetEvent(EventKind kind, int index) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
    return RecordsOf(kind)[static_cast<size_t>(g_ClampEventIndex(kind, index))];
}

bool CEventManager::SetEvent(EventKind kind, int index, tag_event record) {
    tag_event before;
    const size_t position = static_cast<size_t>(g_ClampEventIndex(kind, index));
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
        before = RecordsOf(kind)[position];
        RecordsOf(kind)[position] = std::move(record);
    }
    // SaveEvents takes the lock itself, so it is free during the file write. Other threads can
    // already read the new handler in that time, even if a failed save then takes it back.
    if (SaveEvents(kind)) {
        return true;
    }
    // The domain goes on acting on the handler its file holds.
    std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
    RecordsOf(kind)[position] = std::move(before);
    return false;
}

tag_event CEventManager::GetFTPEvent(int index) { return GetEvent(EventKind::Ftp, index); }
tag_event CEventManager::GetSSHEvent(int index) { return GetEvent(EventKind::Ssh, index); }
tag_event CEventManager::GetWebEvent(int index) { return GetEvent(EventKind::Web, index); }

bool CEventManager::SetFTPEvent(int index, tag_event record) {
    return SetEvent(EventKind::Ftp, index, std::move(record));
}
bool CEventManager::SetSSHEvent(int index, tag_event record) {
    return SetEvent(EventKind::Ssh, index, std::move(record));
}
bool CEventManager::SetWebEvent(int index, tag_event record) {
    return SetEvent(EventKind::Web, index, std::move(record));
}

void CEventManager::AddToDomainLog(const CStdStr& text, int category) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, text);
    }
}
