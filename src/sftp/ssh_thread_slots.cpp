#include "sftp/ssh_thread_slots.h"

#include <utility>

#include "core/ip_address.h"

CSshThreadSlots::Slot::Slot(CSshThreadSlots* owner, CStdStr address)
    : m_pOwner(owner), m_strAddress(std::move(address)) {}

CSshThreadSlots::Slot::Slot(Slot&& other) noexcept
    : m_pOwner(std::exchange(other.m_pOwner, nullptr)),
      m_strAddress(std::move(other.m_strAddress)) {}

CSshThreadSlots::Slot& CSshThreadSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Release();
        m_pOwner = std::exchange(other.m_pOwner, nullptr);
        m_strAddress = std::move(other.m_strAddress);
    }
    return *this;
}

CSshThreadSlots::Slot::~Slot() { Release(); }

void CSshThreadSlots::Slot::Release() {
    if (m_pOwner) {
        std::exchange(m_pOwner, nullptr)->Give(m_strAddress);
    }
}

CSshThreadSlots::CSshThreadSlots(int total, int per_address)
    : m_nTotal(total), m_nPerAddress(per_address) {}

CSshThreadSlots::Slot CSshThreadSlots::Acquire(const CStdStr& client) {
    const CStdStr address = g_ClientAddressKey(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    int& from_address = m_mapAddress[address];
    if (m_nRunning >= m_nTotal || from_address >= m_nPerAddress) {
        if (from_address == 0) {
            m_mapAddress.erase(address);
        }
        return Slot();
    }
    ++m_nRunning;
    ++from_address;
    return Slot(this, address);
}

int CSshThreadSlots::Running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRunning;
}

void CSshThreadSlots::SetLimits(int total, int per_address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nTotal = total;
    m_nPerAddress = per_address;
}

void CSshThreadSlots::Give(const CStdStr& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nRunning;
    const auto found = m_mapAddress.find(address);
    if (found != m_mapAddress.end() && --found->second <= 0) {
        m_mapAddress.erase(found);
    }
}

CSshThreadSlots& CSshThreadSlots::Process() {
    static CSshThreadSlots slots;
    return slots;
}
