#include "vfs/user_file_manager.h"

#include "accounts/user_manager.h"

CUserFileManager::CUserFileManager(const CStdStr& domain) : CMultiBase<CUserFileManager>(domain) {}

CUserFileManager::~CUserFileManager() = default;

void CUserFileManager::Close() {
    delete this;  // the registry handed ownership over with Close
}

bool CUserFileManager::CheckQuota(const CStdStr& user, int64_t bytes, bool apply) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (!users.valid() || !users->CheckAddUserQuota(user, bytes, apply)) {
        return false;
    }
    // A file operation of the web client ends no session that would write the booking.
    if (apply && bytes > 0) {
        users->StoreBookings(user);
    }
    return true;
}

bool CUserFileManager::GrowthHeld(const CStdStr& user, CStdStr& message) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (!users.valid() || users->TransferHeld(user, true).empty()) {
        return false;
    }
    message = kGrowthHeld;
    return true;
}

void CUserFileManager::GiveBackQuota(const CStdStr& user, int64_t bytes) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (users.valid()) {
        users->DecUserQuota(user, bytes);
        // A web client's deletion ends no session that would write it; a kill before the next
        // round would keep the quota counted for good.
        if (bytes > 0) {
            users->StoreBookings(user);
        }
    }
}
