#include "events/event_manager.h"

CEventManager::CEventManager(const CStdStr& domain) : CMultiBase<CEventManager>(domain) {}

CEventManager::~CEventManager() = default;

void CEventManager::Close() {
    delete this;  // the registry handed ownership over with Close
}

void CEventManager::DoFTPEvent(int /*event*/, long /*session_id*/) {}

void CEventManager::DoSSHEvent(int /*event*/, long /*session_id*/) {}

void CEventManager::DoWebEvent(int /*event*/, const CStdStr& /*web_session_id*/,
                               const CStdStr& /*domain*/, const CStdStr& /*address*/,
                               const CStdStr& /*path*/, const CStdStr& /*web_link*/) {}

bool CEventManager::BeforeFTPEvent(int /*event*/, long /*session_id*/) { return true; }

bool CEventManager::BeforeSSHEvent(int /*event*/, long /*session_id*/) { return true; }

bool CEventManager::BeforeWebEvent(int /*event*/, const CStdStr& /*web_session_id*/,
                                   const CStdStr& /*domain*/, const CStdStr& /*address*/,
                                   const CStdStr& /*path*/) {
    return true;
}

bool CEventManager::BeforeFTPLoginEvent(bool& self_authenticated, long /*session_id*/,
                                        const CStdStr& /*user*/, const CStdStr& /*password*/) {
    self_authenticated = false;
    return true;
}

bool CEventManager::BeforeSSHLoginEvent(bool& self_authenticated, long /*session_id*/,
                                        const CStdStr& /*user*/, const CStdStr& /*password*/) {
    self_authenticated = false;
    return true;
}

bool CEventManager::BeforeWebLoginEvent(bool& self_authenticated, const CStdStr& /*user_key*/,
                                        const CStdStr& /*domain*/, const CStdStr& /*address*/,
                                        const CStdStr& /*user*/, const CStdStr& /*password*/) {
    self_authenticated = false;
    return true;
}
