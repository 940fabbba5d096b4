/*
 * Maps each domain to a shared entry whose counter callers use under the entry's shared lock. The
 * registry mutex guards only the map and is released before an entry is locked. Replacing or
 * unregistering changes the map first, then takes the old entry's exclusive lock, which waits
 * until its holds are gone.
 */
#include "accounts/session_counter.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Built on first use, so registration works even during static initialization.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<CSessionCounterHold::Entry>>& registry() {
    static std::map<std::string, std::shared_ptr<CSessionCounterHold::Entry>> entries;
    return entries;
}

}  // namespace

CSessionCounterHold::CSessionCounterHold(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {
    // The entry may have been unregistered since the lookup; the counter read under the lock is
    // then null and the hold tests false.
    m_entry->mutex.lock_shared();
    m_counter = m_entry->counter;
}

CSessionCounterHold::~CSessionCounterHold() {
    // Default and moved-from holds have no entry, hence no lock to release.
    if (m_entry) {
        m_entry->mutex.unlock_shared();
    }
}

void g_RegisterSessionCounter(const CStdStr& domain, ISessionCounter* counter) {
    auto entry = std::make_shared<CSessionCounterHold::Entry>();
    entry->counter = counter;
    std::shared_ptr<CSessionCounterHold::Entry> previous;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto& slot = registry()[domain];
        previous = std::move(slot);
        slot = std::move(entry);
    }
    // Waiting outside the registry mutex keeps other domains' lookups from blocking.
    if (previous) {
        std::lock_guard<boost::shared_mutex> wait(previous->mutex);
        previous->counter = nullptr;
    }
}

void g_UnregisterSessionCounter(const CStdStr& domain) {
    std::shared_ptr<CSessionCounterHold::Entry> entry;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        const auto found = registry().find(domain);
        if (found == registry().end()) {
            return;
        }
        entry = std::move(found->second);
        registry().erase(found);
    }
    // Waits for the holds taken before the entry left the map.
    std::lock_guard<boost::shared_mutex> wait(entry->mutex);
    entry->counter = nullptr;
}

CSessionCounterHold g_GetSessionCounter(const CStdStr& domain) {
    std::shared_ptr<CSessionCounterHold::Entry> entry;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        const auto found = registry().find(domain);
        if (found == registry().end()) {
            return CSessionCounterHold();
        }
        entry = found->second;
    }
    return CSessionCounterHold(std::move(entry));
}
