/*
 * Keeps one process-wide provider pointer and asks it for a fresh list at each lookup.
 */
#include "core/domain_names.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<IDomainNames*> domain_names_provider{nullptr};

}  // namespace

void g_SetDomainNames(IDomainNames* provider) { domain_names_provider.store(provider); }

IDomainNames* g_GetDomainNames() { return domain_names_provider.load(); }

bool g_IsDomainLoaded(const CStdStr& name) {
    if (name.empty()) {
        return false;
    }
    // Loaded once, so the pointer tested for null is the one called, even if replaced meanwhile.
    const IDomainNames* provider = g_GetDomainNames();
    if (!provider) {
        return false;
    }
    const std::vector<CStdStr> names = provider->LoadedDomainNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}
