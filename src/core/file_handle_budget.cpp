#include "core/file_handle_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace {

// A limit the process could never use up; descriptors beyond it only make the figures large.
constexpr std::size_t kLargestLimit = std::size_t{1} << 24;

std::size_t CurrentOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kLargestLimit;
    }
    return std::min<std::size_t>(limit.rlim_cur, kLargestLimit);
}

}  // namespace

CFileHandleBudget::Limits CFileHandleBudget::LimitsFor(std::size_t open_files) {
    open_files = std::min(open_files, kLargestLimit);
    const std::size_t reserve = std::max(std::min(kMinReserve, open_files / 2), open_files / 4);
    Limits limits;
    limits.Total = open_files - reserve;
    limits.PerAccount = std::max<std::size_t>(1, limits.Total / 4);
    return limits;
}

CFileHandleBudget::CFileHandleBudget(const Limits& limits) : m_limits(limits) {}

std::string CFileHandleBudget::AccountKey(const CStdStr& domain, const CStdStr& user) {
    // Names never hold a line feed, so no two accounts share a key.
    return std::string(domain) + '\n' + std::string(user);
}

CFileHandleBudget::Ticket CFileHandleBudget::Acquire(const CStdStr& domain, const CStdStr& user) {
    std::string account = AccountKey(domain, user);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t& held = m_mapAccount[account];
    if (m_nInUse >= m_limits.Total || held >= m_limits.PerAccount) {
        if (held == 0) {
            m_mapAccount.erase(account);
        }
        return Ticket();
    }
    ++held;
    ++m_nInUse;
    return Ticket(this, std::move(account));
}

void CFileHandleBudget::Give(const std::string& account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapAccount.find(account);
    if (found == m_mapAccount.end()) {
        return;
    }
    if (--found->second == 0) {
        m_mapAccount.erase(found);
    }
    --m_nInUse;
}

void CFileHandleBudget::SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

CFileHandleBudget::Limits CFileHandleBudget::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

std::size_t CFileHandleBudget::InUse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nInUse;
}

std::size_t CFileHandleBudget::InUse(const CStdStr& domain, const CStdStr& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_mapAccount.find(AccountKey(domain, user));
    return found == m_mapAccount.end() ? 0 : found->second;
}

CFileHandleBudget& CFileHandleBudget::Process() {
    static CFileHandleBudget budget(LimitsFor(CurrentOpenFileLimit()));
    return budget;
}

std::size_t g_RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is refused for descriptors; the soft one then stays.
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return CurrentOpenFileLimit();
}
