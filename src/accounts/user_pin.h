#pragma once

#include <cstdint>

#include "core/std_string.h"

class CUserManager;

// What a transfer or a file operation holds of the user it books to: while it lives, the user
// stays in its domain's account cache (see CUserManager::PinUser), so that nothing the work
// books is lost to the end or the kick of the user's sessions. Let go with Release or with the
// object; a caller that holds the domain's account manager passes it, so that the manager is
// not looked up again meanwhile.
class CUserPin {
public:
    CUserPin() = default;
    // Holds nothing when the domain has no account manager or the name is empty.
    CUserPin(const CStdStr& domain, const CStdStr& user);
    CUserPin(CUserManager& users, const CStdStr& user);
    ~CUserPin();
    CUserPin(CUserPin&& other) noexcept;
    CUserPin& operator=(CUserPin&& other) noexcept;
    CUserPin(const CUserPin&) = delete;
    CUserPin& operator=(const CUserPin&) = delete;

    bool Holds(const CStdStr& user) const { return m_nPin != 0 && m_strUser == user; }
    void Release();
    void Release(CUserManager& users);

private:
    CStdStr m_strDomain;
    CStdStr m_strUser;
    uint64_t m_nPin = 0;
};
