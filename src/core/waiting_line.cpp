/*
 * Keeps waiters in a map ordered by id while a fair share counts the places their owners hold.
 * Each entry stands for one place taken in that share, so adding or removing a waiter must update
 * both. Join alone pushes somebody out; Leave and Serve free places.
 */
#include "core/waiting_line.h"

#include <iterator>

CWaitingLine::CWaitingLine(std::size_t capacity) : m_share(CFairShare::GivingWay(capacity)) {}

CWaitingLine::CWaitingLine(const CFairShare::Limits& limits) : m_share(limits) {}

CWaitingLine::Joined CWaitingLine::Join(uint64_t id, const CShareOwner& owner) {
    Joined joined;
    CFairShare::Verdict verdict = m_share.Ask(owner);
    if (!verdict.Granted() && verdict.has_giver) {
        // Of the giver's group, the latest arrival of a member waiting with as many goes, so
        // that those who came before keep their turn.
        const size_t heaviest = m_share.Held(verdict.giver);
        for (auto waiter = m_waiters.rbegin(); waiter != m_waiters.rend(); ++waiter) {
            if (waiter->second.group == verdict.giver.group &&
                m_share.Held(waiter->second) == heaviest) {
                joined.pushed_out = waiter->first;
                m_share.Give(waiter->second);
                // base() of the next reverse iterator points at this same element. The erase
                // invalidates waiter, so the loop must break here.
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

bool CWaitingLine::MayJoin(const CShareOwner& owner) const {
    // A giver named always waits, so one of its group goes.
    const CFairShare::Verdict verdict = m_share.Ask(owner);
    return verdict.Granted() || verdict.has_giver;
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
    // A refusal does not stop the walk, so later waiters are asked too. admit must not itself
    // remove the waiter it is asked about, as the iterator is used afterwards.
    for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();) {
        if (!admit(waiter->first)) {
            ++waiter;
            continue;
        }
        m_share.Give(waiter->second);
        waiter = m_waiters.erase(waiter);
    }
}

uint64_t CWaitingLine::First() const { return m_waiters.empty() ? 0 : m_waiters.begin()->first; }

uint64_t CWaitingLine::First(const std::string& group) const {
    for (const auto& [id, owner] : m_waiters) {
        if (owner.group == group) {
            return id;
        }
    }
    return 0;
}

// Ids come in rising order, so the walk stops at the first one not below id. With waiters 3, 5 and
// 9 of one group, 9 has two ahead, and id 0 counts all three.
std::size_t CWaitingLine::Ahead(const std::string& group, uint64_t id) const {
    std::size_t ahead = 0;
    for (auto waiter = m_waiters.begin();
         waiter != m_waiters.end() && (id == 0 || waiter->first < id); ++waiter) {
        ahead += waiter->second.group == group ? 1 : 0;
    }
    return ahead;
}
