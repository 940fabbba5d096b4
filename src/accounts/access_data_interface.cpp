#include "accounts/access_data_interface.h"

CAccess_Data_Interface::~CAccess_Data_Interface() = default;

void CAccess_Data_Interface::Open() {}

void CAccess_Data_Interface::Close() {}

bool CAccess_Data_Interface::InitDatabase() { return true; }

bool CAccess_Data_Interface::Unreachable() const { return false; }

bool CAccess_Data_Interface::OutcomeUnknown() const { return false; }

bool CAccess_Data_Interface::ReleaseReserve() { return false; }

namespace {

thread_local CStdStr store_refusal;
thread_local bool store_outcome_unknown = false;
thread_local CStdStr store_kept_changes;

}  // namespace

CStdStr g_StoreRefusal() { return store_refusal; }

void g_ClearStoreRefusal() {
    store_refusal.clear();
    store_outcome_unknown = false;
    store_kept_changes.clear();
}

void g_NoteStoreRefusal(const CStdStr& reason) {
    if (store_refusal.empty()) {
        store_refusal = reason;
    }
}

bool g_StoreOutcomeUnknown() { return store_outcome_unknown; }

void g_NoteStoreOutcomeUnknown() {
    if (store_refusal.empty()) {
        store_outcome_unknown = true;
    }
    g_NoteStoreRefusal("the account store stopped answering");
}

CStdStr g_StoreKeptChanges() { return store_kept_changes; }

void g_NoteStoreKeptChanges(const CStdStr& records) {
    store_kept_changes += (store_kept_changes.empty() ? "" : ", ") + records;
}
