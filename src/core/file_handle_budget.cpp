/*
 * Shares a fixed number of open files among the transfers of all domains and accounts, handing out
 * one ticket per file. Acquire asks the fair share for a verdict and takes the place under
 * m_mutex; when the ticket is given back, Give locks the same mutex and returns it. The limits
 * come from the process's soft descriptor limit, less a reserve, and are translated by ShareLimits
 * into the form the fair share works with. Raising the system limit does not resize a budget that
 * exists already: SetLimits must follow.
 */
#include "core/file_handle_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace {

// A limit the process could never use up; descriptors beyond it only make the figures large.
constexpr std::size_t kLargestLimit = std::size_t{1} << 24;

// A failed query and an unlimited soft limit both count as kLargestLimit, so callers get a finite
// number.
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
    // The fixed reserve is capped at half the limit so that a small process keeps something for
    // transfers. A limit of 1024 reserves 256 and leaves 768, 192 per account; a limit of 100
    // reserves 50 and leaves 50, 12 per account.
    const std::size_t reserve = std::max(std::min(kMinReserve, open_files / 2), open_files / 4);
    Limits limits;
    limits.Total = open_files - reserve;
    limits.PerAccount = std::max<std::size_t>(1, limits.Total / 4);
    return limits;
}

CFileHandleBudget::CFileHandleBudget(const Limits& limits)
    : m_limits(limits), m_share(ShareLimits(limits)) {}

CFairShare::Limits CFileHandleBudget::ShareLimits(const Limits& limits) {
    CFairShare::Limits share;
    share.capacity = limits.Total;
    // Files cannot be taken back from a transfer: an eighth of the budget stays for domains
    // holding none, an eighth of each domain's for its accounts holding none.
    share.group_room = {1, 8};
    share.member_room = {1, 8};
    share.member_cap = limits.PerAccount;
    return share;
}

CFileHandleBudget::Ticket CFileHandleBudget::Acquire(const CStdStr& domain, const CStdStr& user,
                                                     CShareLevel* refused) {
    // Names keep their case here: the stores of a domain tell accounts apart by it.
    CShareOwner account{std::string(domain), std::string(user)};
    // Ask and Take stay under one lock; otherwise two threads could both be granted the last free
    // place.
    std::lock_guard<std::mutex> lock(m_mutex);
    const CFairShare::Verdict verdict = m_share.Ask(account);
    // Written on success as well, so the caller's variable never keeps an older refusal.
    if (refused) {
        *refused = verdict.refused;
    }
    if (!verdict.Granted()) {
        return Ticket();
    }
    // Take needs the names, so it must run before they are moved into the ticket.
    m_share.Take(account);
    return Ticket(this, std::move(account));
}

const char* CFileHandleBudget::RefusalText(CShareLevel level) {
    switch (level) {
        case CShareLevel::Member:
            return "Your account's transfers hold as many open files as it may have; end one and "
                   "try again.";
        case CShareLevel::Group:
            return "Your domain's transfers hold as many open files as it may have now; try again "
                   "shortly.";
        case CShareLevel::Server:
        case CShareLevel::None:
            break;
    }
    return "The server holds as many files open for transfers as it may; try again shortly.";
}

void CFileHandleBudget::Give(const CShareOwner& account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_share.Give(account);
}

void CFileHandleBudget::SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
    m_share.SetLimits(ShareLimits(limits));
}

CFileHandleBudget::Limits CFileHandleBudget::GetLimits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

void CFileHandleBudget::SetOtherDomainsServe(CFairShare::GroupsMayCome serve) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_share.SetGroupsMayCome(std::move(serve));
}

std::size_t CFileHandleBudget::InUse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_share.Held();
}

std::size_t CFileHandleBudget::InUse(const CStdStr& domain, const CStdStr& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_share.Held(CShareOwner{std::string(domain), std::string(user)});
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
    // The limit is read again instead of assuming that raising it worked.
    return CurrentOpenFileLimit();
}

std::size_t g_OpenFileLimit() { return CurrentOpenFileLimit(); }
