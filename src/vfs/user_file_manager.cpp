#include "vfs/user_file_manager.h"

#include "accounts/user_manager.h"

CUserFileManager::CUserFileManager(const CStdStr& domain) : CMultiBase<CUserFileManager>(domain) {}

CUserFileManager::~CUserFileManager() = default;

void CUserFileManager::Close() {
    delete this;  // the registry handed ownership over with Close
}

bool CUserFileManager::CheckQuota(const CStdStr& user, int64_t bytes, bool apply) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    return users.valid() && users->CheckAddUserQuota(user, bytes, apply);
}

void CUserFileManager::GiveBackQuota(const CStdStr& user, int64_t bytes) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (users.valid()) {
        users->DecUserQuota(user, bytes);
    }
}
