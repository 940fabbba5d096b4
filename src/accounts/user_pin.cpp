/*
 * Trades a user name for a pin number from the account manager and passes both back to UnpinUser
 * at most once. A nonzero number marks a held pin; releasing or moving away sets it to 0.
 */
#include "accounts/user_pin.h"

#include <exception>
#include <utility>

#include "accounts/user_manager.h"
#include "core/registry.h"

CUserPin::CUserPin(const CStdStr& domain, const CStdStr& user) : m_strDomain(domain) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    if (users.valid()) {
        m_strUser = user;
        m_nPin = users->PinUser(user);
    }
}

CUserPin::CUserPin(CUserManager& users, const CStdStr& user)
    : m_strDomain(users.domain_name()), m_strUser(user), m_nPin(users.PinUser(user)) {}

CUserPin::~CUserPin() { Release(); }

CUserPin::CUserPin(CUserPin&& other) noexcept
    : m_strDomain(std::move(other.m_strDomain)),
      m_strUser(std::move(other.m_strUser)),
      m_nPin(std::exchange(other.m_nPin, 0)) {}

CUserPin& CUserPin::operator=(CUserPin&& other) noexcept {
    if (this != &other) {
        // Must come before the assignments, since it needs the old domain and name.
        Release();
        m_strDomain = std::move(other.m_strDomain);
        m_strUser = std::move(other.m_strUser);
        m_nPin = std::exchange(other.m_nPin, 0);
    }
    return *this;
}

void CUserPin::Release() {
    if (m_nPin == 0) {
        return;
    }
    // The destructor and the noexcept move assignment run this, so an escaping exception would
    // terminate the program.
    try {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            users->UnpinUser(m_strUser, m_nPin);
        }
    } catch (const std::exception&) {
    }
    m_nPin = 0;
}

void CUserPin::Release(CUserManager& users) {
    if (m_nPin == 0) {
        return;
    }
    try {
        users.UnpinUser(m_strUser, m_nPin);
    } catch (const std::exception&) {
    }
    // Reached even when UnpinUser threw, so the destructor does not try again.
    m_nPin = 0;
}
