#include "core/waiting_line.h"

#include <iterator>

CWaitingLine::CWaitingLine(std::size_t capacity) : m_share(CFairShare::GivingWay(capacity)) {}

CWaitingLine::Joined CWaitingLine::Join(uint64_t id, const CStdStr& address) {
    Joined joined;
    // The key of an IPv6 client names its /64: its block is that of the address.
    const CShareOwner owner = g_ShareOwnerOfAddress(address.substr(0, address.find('/')));
    CFairShare::Verdict verdict = m_share.Ask(owner);
    if (!verdict.Granted() && verdict.has_giver) {
        // Of the giver's block, the latest arrival of an address waiting with as many goes, so
        // that those who came before keep their turn.
        const size_t heaviest = m_share.Held(verdict.giver);
        for (auto waiter = m_waiters.rbegin(); waiter != m_waiters.rend(); ++waiter) {
            if (waiter->second.group == verdict.giver.group &&
                m_share.Held(waiter->second) == heaviest) {
                joined.pushed_out = waiter->first;
                m_share.Give(waiter->second);
                m_waiters.erase(std::next(waiter).base());
                break;
            }
        }
        verdict = m_share.Ask(owner);
    }
    if (!verdict.Granted()) {
        return joined;
    }
    m_share.Take(owner);
    m_waiters.emplace_hint(m_waiters.end(), id, owner);
    joined.joined = true;
    return joined;
}

bool CWaitingLine::Leave(uint64_t id) {
    const auto waiter = m_waiters.find(id);
    if (waiter == m_waiters.end()) {
        return false;
    }
    m_share.Give(waiter->second);
    m_waiters.erase(waiter);
    return true;
}

void CWaitingLine::Serve(const std::function<bool(uint64_t id)>& admit) {
    for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();) {
        if (!admit(waiter->first)) {
            ++waiter;
            continue;
        }
        m_share.Give(waiter->second);
        waiter = m_waiters.erase(waiter);
    }
}
