#pragma once

#include <utility>

// A place taken in a budget (open files, pending SSH connections, ...): move-only, and given
// back exactly once, by Release or when destroyed. The budget Owner provides
// `static void GiveBack(Owner& owner, const Key& key)`, private with this class as a friend, and
// makes tickets with the protected constructor.
template <typename Owner, typename Key>
class CBudgetTicket {
public:
    CBudgetTicket() = default;
    CBudgetTicket(CBudgetTicket&& other) noexcept
        : m_pOwner(std::exchange(other.m_pOwner, nullptr)), m_key(std::move(other.m_key)) {}
    CBudgetTicket& operator=(CBudgetTicket&& other) noexcept {
        if (this != &other) {
            Release();
            m_pOwner = std::exchange(other.m_pOwner, nullptr);
            m_key = std::move(other.m_key);
        }
        return *this;
    }
    ~CBudgetTicket() { Release(); }
    CBudgetTicket(const CBudgetTicket&) = delete;
    CBudgetTicket& operator=(const CBudgetTicket&) = delete;

    explicit operator bool() const { return m_pOwner != nullptr; }
    void Release() {
        if (m_pOwner) {
            Owner::GiveBack(*std::exchange(m_pOwner, nullptr), m_key);
        }
    }

protected:
    friend Owner;
    CBudgetTicket(Owner* owner, Key key) : m_pOwner(owner), m_key(std::move(key)) {}

    // Null once released.
    Owner* owner() const { return m_pOwner; }
    const Key& key() const { return m_key; }

private:
    Owner* m_pOwner = nullptr;
    Key m_key{};
};
