#include <utility>

#include "accounts/user_manager.h"
#include "config/domain_log.h"

bool CUserManager::StoreUserStep(AccountChange& change, const CStdStr& user_name, CUser& cached,
                                 const CUser& before, bool existed) {
    const WriteOutcome outcome = StoreUserRecord(user_name, cached);
    const bool stored = outcome == WriteOutcome::Stored;
    if (stored) {
        // The whole record went, counters and all.
        cached.CountersUnstored = false;
    } else {
        cached = before;
        if (outcome == WriteOutcome::Unknown) {
            MarkUnsettled(true, user_name);
        }
    }
    return RecordStep(change, stored, AccountChange::Step{true, user_name, existed, before, {}});
}

bool CUserManager::StoreGroupStep(AccountChange& change, const CStdStr& group_name, CGroup& cached,
                                  const CGroup& before, bool existed, int operation,
                                  const CStdStr& member) {
    bool stored = false;
    bool unknown = false;
    if (m_pAccessData) {
        StoreAccess store = Store();
        stored = store->StoreGroup(m_strDomain, group_name, cached, operation, member);
        unknown = !stored && store->OutcomeUnknown();
    }
    if (!stored) {
        cached = before;
        if (unknown) {
            MarkUnsettled(false, group_name);
        }
    }
    return RecordStep(change, stored, AccountChange::Step{false, group_name, existed, {}, before});
}

bool CUserManager::RecordStep(AccountChange& change, bool stored, AccountChange::Step step) {
    if (!stored) {
        TakeBack(change);
        return false;
    }
    change.Steps.push_back(std::move(step));
    return true;
}

void CUserManager::TakeBack(AccountChange& change) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CStdStr kept;
    for (auto step = change.Steps.rbegin(); step != change.Steps.rend(); ++step) {
        bool restored = true;
        if (step->IsUser) {
            const auto cached = m_mapUser.find(step->Name);
            const bool ldap = cached != m_mapUser.end() && cached->second->LDAPUser;
            if (!ldap && m_pAccessData) {
                StoreAccess store = Store();
                restored = step->Existed
                               ? store->StoreUser(m_strDomain, step->Name, step->UserBefore)
                               : store->DeleteUser(m_strDomain, step->Name);
                if (!restored && store->OutcomeUnknown()) {
                    MarkUnsettled(true, step->Name);
                }
            }
            if (restored && cached != m_mapUser.end()) {
                if (step->Existed) {
                    *cached->second = step->UserBefore;
                } else {
                    m_mapUser.erase(cached);
                }
            }
        } else {
            if (m_pAccessData) {
                StoreAccess store = Store();
                restored = step->Existed
                               ? store->StoreGroup(m_strDomain, step->Name, step->GroupBefore,
                                                   STORE_GROUP_WHOLE, CStdStr())
                               : store->DeleteGroup(m_strDomain, step->Name);
                if (!restored && store->OutcomeUnknown()) {
                    MarkUnsettled(false, step->Name);
                }
            }
            const auto cached = m_mapGroup.find(step->Name);
            if (restored && cached != m_mapGroup.end()) {
                if (step->Existed) {
                    *cached->second = step->GroupBefore;
                } else {
                    m_mapGroup.erase(cached);
                }
            }
        }
        if (!restored) {
            kept += CStdStr(kept.empty() ? "" : ", ") + (step->IsUser ? "user '" : "group '") +
                    step->Name + "'";
            g_NoteStoreKeptChange(step->IsUser, step->Name);
        }
    }
    change.Steps.clear();
    if (!kept.empty()) {
        // The records named stay as the refused change wrote them; the caches show the same.
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                       "A change of several accounts was refused by the account store and could "
                       "not be taken back in full; these keep the change: " +
                           kept + ". Check them on the administration pages.");
    }
}
