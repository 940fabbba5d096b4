/*
 * Keeps one process-wide table pointer behind a reader-writer lock: each hold reads it under a
 * shared lock, and the setter waits until no hold is left.
 */
#include "accounts/transfer_tables.h"

#include <mutex>

#include <boost/thread/shared_mutex.hpp>

namespace {

struct TableSlot {
    boost::shared_mutex mutex;
    IServerTransferTable* table = nullptr;
};

TableSlot& slot() {
    static TableSlot instance;
    return instance;
}

}  // namespace

CServerTransferHold::CServerTransferHold() {
    // Locked before the pointer is read, and kept until the destructor.
    slot().mutex.lock_shared();
    m_table = slot().table;
}

CServerTransferHold::~CServerTransferHold() { slot().mutex.unlock_shared(); }

void g_SetServerTransferTable(IServerTransferTable* table) {
    std::lock_guard<boost::shared_mutex> lock(slot().mutex);
    slot().table = table;
}
