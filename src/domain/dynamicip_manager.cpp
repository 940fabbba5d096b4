#include "domain/dynamicip_manager.h"

CDynamicipManager::CDynamicipManager(const CStdStr& domain)
    : CMultiBase<CDynamicipManager>(domain) {}

CDynamicipManager::~CDynamicipManager() = default;

void CDynamicipManager::Close() {
    delete this;  // the registry handed ownership over with Close
}
