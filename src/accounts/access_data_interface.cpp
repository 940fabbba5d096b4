#include "accounts/access_data_interface.h"

CAccess_Data_Interface::~CAccess_Data_Interface() = default;

void CAccess_Data_Interface::Open() {}

void CAccess_Data_Interface::Close() {}

bool CAccess_Data_Interface::InitDatabase() { return true; }

bool CAccess_Data_Interface::Unreachable() const { return false; }

std::vector<CStdStr> CAccess_Data_Interface::UsersNamingGroup(const CStdStr& /*domain*/,
                                                              const CStdStr& /*group_name*/) {
    return {};
}

namespace {

thread_local CStdStr store_refusal;

}  // namespace

CStdStr g_StoreRefusal() { return store_refusal; }

void g_ClearStoreRefusal() { store_refusal.clear(); }

void g_NoteStoreRefusal(const CStdStr& reason) {
    if (store_refusal.empty()) {
        store_refusal = reason;
    }
}
