#include "ftp/passive_port_budget.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <utility>

namespace {

constexpr int kMinAddressShare = 4;

// The passive listeners of each domain's range, by account and address.
struct DomainPorts {
    CFairShare accounts;
    std::map<std::string, int> addresses;
};

std::mutex g_budgetMutex;
std::map<std::string, DomainPorts> g_domains;

std::mt19937& RandomEngine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

CFairShare::Limits AccountLimits(int range_size) {
    CFairShare::Limits limits;
    limits.capacity = static_cast<size_t>(std::max(range_size, 1));
    // A listener cannot be taken back from its client: an eighth of the range stays for
    // accounts holding none, an eighth of an account's part for its addresses holding none, and
    // an account holding listeners takes half of what the others leave.
    limits.group_room = {1, 8};
    limits.group_part = {1, 2};
    limits.member_room = {1, 8};
    return limits;
}

// Under g_budgetMutex.
void Give(const std::string& domain, const CShareOwner& owner) {
    const auto found = g_domains.find(domain);
    if (found == g_domains.end()) {
        return;
    }
    DomainPorts& ports = found->second;
    ports.accounts.Give(owner);
    const auto address = ports.addresses.find(owner.member);
    if (address != ports.addresses.end() && --address->second <= 0) {
        ports.addresses.erase(address);
    }
    if (ports.accounts.Held() == 0) {
        g_domains.erase(found);
    }
}

}  // namespace

CPassivePortBudget::Claim::~Claim() { Release(); }

CPassivePortBudget::Claim::Claim(Claim&& other) noexcept
    : m_bHeld(other.m_bHeld),
      m_strDomain(std::move(other.m_strDomain)),
      m_owner(std::move(other.m_owner)) {
    other.m_bHeld = false;
}

CPassivePortBudget::Claim& CPassivePortBudget::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        Release();
        m_bHeld = other.m_bHeld;
        m_strDomain = std::move(other.m_strDomain);
        m_owner = std::move(other.m_owner);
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
    Give(m_strDomain, m_owner);
}

int CPassivePortBudget::AddressShare(int range_size) {
    return std::max(kMinAddressShare, range_size / 2);
}

CPassivePortBudget::Claim CPassivePortBudget::Take(const CStdStr& domain, const CStdStr& user,
                                                   const CStdStr& address, int range_size,
                                                   CShareLevel* refused) {
    // The group of a listener is its account, the member its client's address.
    const CShareOwner owner{g_ShareOwnerOfAccount(domain, user).member, std::string(address)};
    Claim claim;
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    // Other accounts of the domain may always come.
    auto inserted = g_domains.try_emplace(
        std::string(domain),
        DomainPorts{CFairShare(AccountLimits(range_size), [](const std::string&) { return true; }),
                    {}});
    DomainPorts& ports = inserted.first->second;
    ports.accounts.SetLimits(AccountLimits(range_size));
    const auto from_address = ports.addresses.find(owner.member);
    CShareLevel level = CShareLevel::None;
    if (from_address != ports.addresses.end() && from_address->second >= AddressShare(range_size)) {
        level = CShareLevel::Member;
    } else {
        level = ports.accounts.Ask(owner).refused;
    }
    if (refused) {
        *refused = level;
    }
    if (level != CShareLevel::None) {
        if (ports.accounts.Held() == 0) {
            g_domains.erase(inserted.first);
        }
        return claim;
    }
    ports.accounts.Take(owner);
    ++ports.addresses[owner.member];
    claim.m_bHeld = true;
    claim.m_strDomain = std::string(domain);
    claim.m_owner = owner;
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
