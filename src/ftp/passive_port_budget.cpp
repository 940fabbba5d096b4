/*
 * Keeps two records of each domain's waiting listeners in step: a fair share that counts places by
 * account and address, and a map from claim id to the listener behind each place. Take asks the
 * share for a place, drops from the map whichever listener has to give way, and runs that
 * listener's callback after unlocking; Release undoes both records. One mutex guards all of it,
 * and a domain without held places has no entry. CPassivePortSequence stands apart and hands out a
 * range's ports in shuffled order.
 */
#include "ftp/passive_port_budget.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

struct WaitingListener {
    // The account's name (the share's group) and the client's address (its member).
    CShareOwner owner;
    // Take measures idleness from here, and among idle listeners of one owner the earliest gives
    // way.
    CPassivePortBudget::Clock::time_point since;
    // Run by Take when the place is taken back; an ordinary Release drops it without running it.
    std::function<void()> give_way;
};

// The passive listeners of each domain's range, by account and address.
struct DomainPorts {
    CFairShare accounts;
    std::map<uint64_t, WaitingListener> listeners;
};

// Guards g_domains and g_nLastId.
std::mutex g_budgetMutex;
std::map<std::string, DomainPorts> g_domains;
// Take increments this before use, so 0 is not handed out and can mark an empty claim.
uint64_t g_nLastId = 0;

std::mt19937& RandomEngine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Listeners give way, so no room is kept; a newcomer takes a place even from equal holders, the
// one that has waited longest, since a full range of one listener each would refuse it else.
CFairShare::Limits AccountLimits(int range_size) {
    // A size of zero or less counts as one place.
    CFairShare::Limits limits = CFairShare::GivingWay(static_cast<size_t>(std::max(range_size, 1)));
    limits.newcomer_displaces_equal = true;
    return limits;
}

}  // namespace

CPassivePortBudget::Claim::~Claim() { Release(); }

CPassivePortBudget::Claim::Claim(Claim&& other) noexcept
    : m_nId(other.m_nId), m_strDomain(std::move(other.m_strDomain)) {
    // With its id cleared, the source's destructor gives nothing back.
    other.m_nId = 0;
}

CPassivePortBudget::Claim& CPassivePortBudget::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The old place goes back first; overwriting the id would leave it counted with no claim
        // to release it.
        Release();
        m_nId = other.m_nId;
        m_strDomain = std::move(other.m_strDomain);
        other.m_nId = 0;
    }
    return *this;
}

// The id alone proves nothing, since Take may have erased the listener for a newcomer, so the map
// is asked.
bool CPassivePortBudget::Claim::Held() const {
    if (m_nId == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    const auto domain = g_domains.find(m_strDomain);
    return domain != g_domains.end() && domain->second.listeners.count(m_nId) != 0;
}

void CPassivePortBudget::Claim::Release() {
    if (m_nId == 0) {
        return;
    }
    const uint64_t id = m_nId;
    // Cleared first, so that a second Release, such as the destructor's, finds nothing to do.
    m_nId = 0;
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    const auto domain = g_domains.find(m_strDomain);
    if (domain == g_domains.end()) {
        return;
    }
    DomainPorts& ports = domain->second;
    const auto listener = ports.listeners.find(id);
    // One whose place was taken back was given back then.
    if (listener == ports.listeners.end()) {
        return;
    }
    ports.accounts.Give(listener->second.owner);
    ports.listeners.erase(listener);
    if (ports.accounts.Held() == 0) {
        g_domains.erase(domain);
    }
}

CPassivePortBudget::Claim CPassivePortBudget::Take(const CStdStr& domain, const CStdStr& user,
                                                   const CStdStr& address, int range_size,
                                                   CShareLevel* refused) {
    // Such a listener has no callback; it can still lose its place, and Held() then tells.
    return Take(domain, user, address, range_size, refused, Waiting());
}

CPassivePortBudget::Claim CPassivePortBudget::Take(const CStdStr& domain, const CStdStr& user,
                                                   const CStdStr& address, int range_size,
                                                   CShareLevel* refused, Waiting waiting) {
    const CShareOwner owner{g_ShareOwnerOfAccount(domain, user).member, std::string(address)};
    Claim claim;
    // Run once the lock is let go: each closes another session's listener.
    std::vector<std::function<void()>> giving_way;
    CShareLevel level = CShareLevel::None;
    {
        std::lock_guard<std::mutex> lock(g_budgetMutex);
        const auto inserted = g_domains.try_emplace(
            std::string(domain), DomainPorts{CFairShare(AccountLimits(range_size)), {}});
        DomainPorts& ports = inserted.first->second;
        // An entry that existed before keeps its old limits through try_emplace, so a changed
        // range size is applied here.
        ports.accounts.SetLimits(AccountLimits(range_size));
        const Clock::time_point now = Clock::now();
        const auto idle = [&](const WaitingListener& listener) {
            return now - listener.since >= kGivesWayAfter;
        };
        const auto may_give = [&](const CShareOwner& holder) {
            return std::any_of(
                ports.listeners.begin(), ports.listeners.end(),
                [&](const auto& held) { return held.second.owner == holder && idle(held.second); });
        };
        const CFairShare::Verdict verdict =
            ports.accounts.Claim(owner, 1, may_give, [&](const CShareOwner& giver) {
                auto longest = ports.listeners.end();
                // With listeners of this owner waiting 3, 6 and 9 seconds, the first is not yet
                // idle and the 9-second one is taken.
                for (auto it = ports.listeners.begin(); it != ports.listeners.end(); ++it) {
                    if (it->second.owner == giver && idle(it->second) &&
                        (longest == ports.listeners.end() ||
                         it->second.since < longest->second.since)) {
                        longest = it;
                    }
                }
                if (longest == ports.listeners.end()) {
                    return false;
                }
                giving_way.push_back(std::move(longest->second.give_way));
                ports.listeners.erase(longest);
                return true;
            });
        if (verdict.Granted()) {
            claim.m_nId = ++g_nLastId;
            claim.m_strDomain = std::string(domain);
            ports.listeners[claim.m_nId] =
                WaitingListener{owner, waiting.since, std::move(waiting.give_way)};
        } else {
            // Were every listener idle, one would give way unless the account holds its part
            // already; else they all wait less than a client may need.
            level = !ports.accounts.Ask(owner).has_giver && ports.accounts.Held(owner.group) > 0
                        ? CShareLevel::Group
                        : CShareLevel::Server;
            // try_emplace may just have made this entry; a refusal must not leave it behind empty.
            if (ports.accounts.Held() == 0) {
                g_domains.erase(inserted.first);
            }
        }
    }
    if (refused) {
        *refused = level;
    }
    // A callback that reaches Release or Held locks g_budgetMutex again, which would deadlock if
    // it were still held here.
    for (const std::function<void()>& give_way : giving_way) {
        if (give_way) {
            give_way();
        }
    }
    return claim;
}

CPassivePortSequence::CPassivePortSequence(int low, int high)
    : m_nLow(low), m_nSize(high >= low ? high - low + 1 : 1) {
    if (m_nSize > 1) {
        std::uniform_int_distribution<int> any_port(0, m_nSize - 1);
        std::uniform_int_distribution<int> any_step(1, m_nSize - 1);
        m_nStart = any_port(RandomEngine());
        // A step sharing a factor with the size would skip ports. For 50000..50005 the size is 6
        // and the steps 1 and 5 qualify: start 4 with step 5 gives offsets 4, 3, 2, 1, 0, 5. The
        // loop can end because 1 qualifies for any size.
        do {
            m_nStep = any_step(RandomEngine());
        } while (std::gcd(m_nStep, m_nSize) != 1);
    }
}

bool CPassivePortSequence::Next(int& port) {
    if (m_nGiven >= m_nSize) {
        return false;
    }
    // The product can pass the int range: 59999 * 60000 is about 3.6 billion.
    const int64_t offset =
        (static_cast<int64_t>(m_nStart) + static_cast<int64_t>(m_nGiven) * m_nStep) % m_nSize;
    port = m_nLow + static_cast<int>(offset);
    ++m_nGiven;
    return true;
}
