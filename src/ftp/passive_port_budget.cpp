#include "ftp/passive_port_budget.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <utility>

namespace {

constexpr int kMinUserShare = 2;
constexpr int kMinAddressShare = 4;

std::mutex g_budgetMutex;
std::map<std::string, int> g_heldByKey;

std::mt19937& RandomEngine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

// The NUL keeps a domain name from running into the name after it.
std::string BudgetKey(char kind, const std::string& domain, const std::string& name) {
    std::string key(1, kind);
    key += domain;
    key += '\0';
    key += name;
    return key;
}

// Under g_budgetMutex.
void Give(const std::string& key) {
    const auto found = g_heldByKey.find(key);
    if (found != g_heldByKey.end() && --found->second <= 0) {
        g_heldByKey.erase(found);
    }
}

}  // namespace

CPassivePortBudget::Claim::~Claim() { Release(); }

CPassivePortBudget::Claim::Claim(Claim&& other) noexcept
    : m_bHeld(other.m_bHeld),
      m_strUserKey(std::move(other.m_strUserKey)),
      m_strAddressKey(std::move(other.m_strAddressKey)) {
    other.m_bHeld = false;
}

CPassivePortBudget::Claim& CPassivePortBudget::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        Release();
        m_bHeld = other.m_bHeld;
        m_strUserKey = std::move(other.m_strUserKey);
        m_strAddressKey = std::move(other.m_strAddressKey);
        other.m_bHeld = false;
    }
    return *this;
}

void CPassivePortBudget::Claim::Release() {
    if (!m_bHeld) {
        return;
    }
    m_bHeld = false;
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    Give(m_strUserKey);
    Give(m_strAddressKey);
}

int CPassivePortBudget::UserShare(int range_size) {
    return std::max(kMinUserShare, range_size / 4);
}

int CPassivePortBudget::AddressShare(int range_size) {
    return std::max(kMinAddressShare, range_size / 2);
}

CPassivePortBudget::Claim CPassivePortBudget::Take(const CStdStr& domain, const CStdStr& user,
                                                   const CStdStr& address, int range_size) {
    const std::string user_key = BudgetKey('u', domain, user);
    const std::string address_key = BudgetKey('a', domain, address);
    Claim claim;
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    const auto held = [](const std::string& key) {
        const auto found = g_heldByKey.find(key);
        return found == g_heldByKey.end() ? 0 : found->second;
    };
    if (held(user_key) >= UserShare(range_size) || held(address_key) >= AddressShare(range_size)) {
        return claim;
    }
    ++g_heldByKey[user_key];
    ++g_heldByKey[address_key];
    claim.m_bHeld = true;
    claim.m_strUserKey = user_key;
    claim.m_strAddressKey = address_key;
    return claim;
}

CPassivePortSequence::CPassivePortSequence(int low, int high)
    : m_nLow(low), m_nSize(high >= low ? high - low + 1 : 1) {
    if (m_nSize > 1) {
        std::uniform_int_distribution<int> any_port(0, m_nSize - 1);
        std::uniform_int_distribution<int> any_step(1, m_nSize - 1);
        m_nStart = any_port(RandomEngine());
        do {
            m_nStep = any_step(RandomEngine());
        } while (std::gcd(m_nStep, m_nSize) != 1);
    }
}

bool CPassivePortSequence::Next(int& port) {
    if (m_nGiven >= m_nSize) {
        return false;
    }
    const int64_t offset =
        (static_cast<int64_t>(m_nStart) + static_cast<int64_t>(m_nGiven) * m_nStep) % m_nSize;
    port = m_nLow + static_cast<int>(offset);
    ++m_nGiven;
    return true;
}
