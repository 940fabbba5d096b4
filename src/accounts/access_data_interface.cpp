/*
 * Gives the answers of a store that has no connection, no reserve and no further connections to
 * open, so that a derived store overrides just what differs. The rest keeps notes on the calling
 * thread's refused write: the reason, whether its outcome is unknown, and the records left
 * changed. The notes are thread-local, so the clear, the write and the reading must happen on one
 * thread.
 */
#include "accounts/access_data_interface.h"

#include <utility>

CAccess_Data_Interface::~CAccess_Data_Interface() = default;

void CAccess_Data_Interface::Open() {}

void CAccess_Data_Interface::Close() {}

bool CAccess_Data_Interface::InitDatabase() { return true; }

bool CAccess_Data_Interface::Unreachable() const { return false; }

std::vector<CStdStr> CAccess_Data_Interface::UsersNamingGroup(const CStdStr& /*domain*/,
                                                              const CStdStr& /*group_name*/) {
    return {};
}

bool CAccess_Data_Interface::OutcomeUnknown() const { return false; }

bool CAccess_Data_Interface::ReleaseReserve() { return false; }

bool CAccess_Data_Interface::WriteWithReserve(const CStdStr& /*path*/,
                                              const std::function<bool()>& write) {
    return write();
}

void CAccess_Data_Interface::RetryNow() {}

CAccess_Data_Interface::Opener CAccess_Data_Interface::MoreConnections() const { return {}; }

CAccess_Data_Interface::OutageClock CAccess_Data_Interface::OutageSince() const { return {}; }

namespace {

thread_local CStdStr store_refusal;
thread_local bool store_outcome_unknown = false;
// Each record a change could not take back: whether it is a user, and its name.
thread_local std::vector<std::pair<bool, CStdStr>> store_kept;

}  // namespace

CStdStr g_StoreRefusal() { return store_refusal; }

void g_ClearStoreRefusal() {
    store_refusal.clear();
    store_outcome_unknown = false;
    store_kept.clear();
}

void g_NoteStoreRefusal(const CStdStr& reason) {
    if (store_refusal.empty()) {
        store_refusal = reason;
    }
}

bool g_StoreOutcomeUnknown() { return store_outcome_unknown; }

void g_NoteStoreOutcomeUnknown() {
    // Tested before the reason is noted below: if an earlier refusal already stands, the flag
    // stays as it was and goes on matching that reason.
    if (store_refusal.empty()) {
        store_outcome_unknown = true;
    }
    g_NoteStoreRefusal("the account store stopped answering");
}

CStdStr g_StoreKeptChanges() {
    CStdStr text;
    for (const auto& [is_user, name] : store_kept) {
        // The separator depends on the text so far, so user m1 and group g1 give "user 'm1', group
        // 'g1'".
        text += CStdStr(text.empty() ? "" : ", ") + (is_user ? "user '" : "group '") + name + "'";
    }
    return text;
}

std::vector<CStdStr> g_StoreKeptUsers() {
    std::vector<CStdStr> users;
    for (const auto& [is_user, name] : store_kept) {
        if (is_user) {
            users.push_back(name);
        }
    }
    return users;
}

void g_NoteStoreKeptChange(bool is_user, const CStdStr& name) {
    // Duplicates are not filtered: a record noted twice is named twice.
    store_kept.emplace_back(is_user, name);
}
