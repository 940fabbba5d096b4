#include "core/connection_budget.h"

#include <utility>

// A browser opens about six connections to a site; an address behind which several people sit
// still fits in 64.
const CConnectionBudget::Limits CConnectionBudget::kHttpLimits = {1024, 64, 128, 8};

CConnectionBudget::CConnectionBudget(const Limits& limits) : m_limits(limits) {}

CConnectionBudget::Ticket CConnectionBudget::Acquire(const CStdStr& address) {
    std::string key(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapAddress.find(key);
    const std::size_t held = found == m_mapAddress.end() ? 0 : found->second;
    const std::size_t open =
        m_limits.Total > m_limits.Reserve ? m_limits.Total - m_limits.Reserve : 0;
    const bool admitted = held < m_limits.PerAddress && m_nInUse < m_limits.Total &&
                          (m_nInUse < open || held < m_limits.LightAddress);
    if (!admitted) {
        return Ticket();
    }
    ++m_mapAddress[key];
    ++m_nInUse;
    return Ticket(this, std::move(key));
}

void CConnectionBudget::Give(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapAddress.find(address);
    if (found == m_mapAddress.end()) {
        return;
    }
    if (--found->second == 0) {
        m_mapAddress.erase(found);
    }
    --m_nInUse;
}

std::size_t CConnectionBudget::InUse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nInUse;
}

std::size_t CConnectionBudget::InUse(const CStdStr& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapAddress.find(std::string(address));
    return found == m_mapAddress.end() ? 0 : found->second;
}

CConnectionBudget& CConnectionBudget::Http() {
    static CConnectionBudget budget(kHttpLimits);
    return budget;
}
