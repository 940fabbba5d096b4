/*
 * Carries out changes that span several account records as a chain of steps that either all stand
 * or are undone. Each step writes one user or group record to the store and brings the cache in
 * line; once stored, it is added to the change together with the record as it was before. A step
 * that is not stored makes the earlier ones be taken back, newest first, and its caller gets
 * false. Callers therefore pass the same change to each step and stop at the first false.
 */
#include <utility>

#include "accounts/user_manager.h"
#include "config/domain_log.h"

bool CUserManager::StoreUserStep(AccountChange& change, const CStdStr& user_name,
                                 const CUser& updated, const CUser& before, bool existed) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // `before` may be the cached record itself, which the write changes.
    AccountChange::Step step{true, user_name, existed, before, {}};
    // Stays Refused unless a write reports otherwise. Unknown also ends in false, but the name is
    // marked unsettled first, since the store may or may not hold the new record.
    WriteOutcome outcome = WriteOutcome::Refused;
    if (CUser* cached = GetUserExist(user_name)) {
        outcome = WriteUserFirst(user_name, *cached, updated);
    } else {
        outcome = StoreUserRecord(user_name, updated);
        // The cache is looked up again after the write: an entry that is there by now is left in
        // place rather than replaced.
        if (outcome == WriteOutcome::Stored && !GetUserExist(user_name)) {
            auto made = std::make_unique<CUser>(updated);
            // The entry mirrors a record that has just been stored, so it starts with no
            // statistics waiting to be written.
            made->StatisticsChanged = false;
            made->CountersUnstored = false;
            TakeStoredCounters(*made, updated);
            m_mapUser[user_name] = std::move(made);
        } else if (outcome == WriteOutcome::Unknown) {
            MarkUnsettled(true, user_name);
        }
    }
    return RecordStep(change, outcome == WriteOutcome::Stored, std::move(step));
}

bool CUserManager::StoreGroupStep(AccountChange& change, const CStdStr& group_name,
                                  const CGroup& updated, const CGroup& before, bool existed,
                                  int operation, const CStdStr& member) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    AccountChange::Step step{false, group_name, existed, {}, before};
    const CGroup* cached = GetGroupExist(group_name);
    // Copied by value before the write, because the cached group may change while the store works.
    // ApplyWritten needs this earlier state beside the updated one.
    const CGroup base = cached ? *cached : CGroup();
    const WriteOutcome outcome = StoreGroupRecord(group_name, updated, operation, member);
    if (outcome == WriteOutcome::Stored) {
        if (CGroup* now = GetGroupExist(group_name)) {
            ApplyWritten(*now, base, updated);
        } else {
            m_mapGroup[group_name] = std::make_unique<CGroup>(updated);
        }
    } else if (outcome == WriteOutcome::Unknown) {
        MarkUnsettled(false, group_name);
    }
    return RecordStep(change, outcome == WriteOutcome::Stored, std::move(step));
}

// The step that failed is not in the list yet, so only the steps before it are undone. With users
// A and B stored and C refused, B is restored first, then A.
bool CUserManager::RecordStep(AccountChange& change, bool stored, AccountChange::Step step) {
    if (!stored) {
        TakeBack(change);
        return false;
    }
    change.Steps.push_back(std::move(step));
    return true;
}

void CUserManager::TakeBack(AccountChange& change) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CStdStr kept;
    for (auto step = change.Steps.rbegin(); step != change.Steps.rend(); ++step) {
        bool restored = true;
        if (step->IsUser) {
            CUser* cached = GetUserExist(step->Name);
            // A record the change created is undone by deleting it. Without a store, or for a
            // cached LDAP user, nothing is deleted there and only the cache entry goes.
            if (!step->Existed) {
                if (m_pAccessData && !(cached && cached->LDAPUser)) {
                    const WriteOutcome outcome = DeleteRecord(true, step->Name);
                    restored = outcome == WriteOutcome::Stored;
                    if (outcome == WriteOutcome::Unknown) {
                        MarkUnsettled(true, step->Name);
                    }
                }
                // The cache entry goes only once the deletion is confirmed, so that a record left
                // in the store does not vanish from view.
                if (restored) {
                    m_mapUser.erase(step->Name);
                }
            } else {
                // What the server counted since stays: only the change is taken back.
                CUser back = step->UserBefore;
                if (cached) {
                    KeepServerFields(*cached, back);
                }
                if (!m_pAccessData) {
                    if (cached) {
                        *cached = back;
                    }
                } else if (cached) {
                    // WriteUserFirst also updates the cached record, so no assignment is needed as
                    // in the branch without a store.
                    restored = WriteUserFirst(step->Name, *cached, back) == WriteOutcome::Stored;
                } else {
                    const WriteOutcome outcome = StoreUserRecord(step->Name, back);
                    restored = outcome == WriteOutcome::Stored;
                    if (outcome == WriteOutcome::Unknown) {
                        MarkUnsettled(true, step->Name);
                    }
                }
            }
        } else {
            const CGroup* cached = GetGroupExist(step->Name);
            if (!step->Existed) {
                if (m_pAccessData) {
                    const WriteOutcome outcome = DeleteRecord(false, step->Name);
                    restored = outcome == WriteOutcome::Stored;
                    if (outcome == WriteOutcome::Unknown) {
                        MarkUnsettled(false, step->Name);
                    }
                }
                if (restored) {
                    m_mapGroup.erase(step->Name);
                }
            } else {
                CGroup back = step->GroupBefore;
                if (cached) {
                    KeepServerFields(*cached, back);
                }
                const CGroup base = cached ? *cached : CGroup();
                if (m_pAccessData) {
                    // The group is written back whole, even where the step itself had only added
                    // or removed one member.
                    const WriteOutcome outcome =
                        StoreGroupRecord(step->Name, back, STORE_GROUP_WHOLE, CStdStr());
                    restored = outcome == WriteOutcome::Stored;
                    if (outcome == WriteOutcome::Unknown) {
                        MarkUnsettled(false, step->Name);
                    }
                }
                CGroup* now = GetGroupExist(step->Name);
                if (restored && now) {
                    ApplyWritten(*now, base, back);
                }
            }
        }
        // Failure on one record does not stop the loop; the others are still restored. The names
        // gather into text such as "group 'staff', user 'ann'".
        if (!restored) {
            kept += CStdStr(kept.empty() ? "" : ", ") + (step->IsUser ? "user '" : "group '") +
                    step->Name + "'";
            g_NoteStoreKeptChange(step->IsUser, step->Name);
        }
    }
    // Emptied so that a second call on the same change finds nothing to undo.
    change.Steps.clear();
    if (!kept.empty()) {
        // The records named stay as the refused change wrote them; the caches show the same.
        AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                       "A change of several accounts was refused by the account store and could "
                       "not be taken back in full; these keep the change: " +
                           kept + ". Check them on the administration pages.");
    }
}
