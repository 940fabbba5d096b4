#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/budget_ticket.h"
#include "core/fair_share.h"

// Newcomers waiting for a place of a full pool, in order of arrival: whoever came first is
// served first when a place frees or falls idle, so strangers who reconnect as fast as they are
// turned away come after a newcomer already waiting. The line is bounded and shared through the
// one share by the owners' groups and members (address blocks and addresses before a login,
// domains and accounts after). Where its limits let waiters give way, a newcomer whose group
// waits with less than an equal part of a full line takes the place of the latest arrival of the
// group (then member) waiting with the most, which is refused as it would have been without a
// line; one group alone may fill it.
// The line knows only who waits: what a waiter brings, and whether the pool hands it a place
// (Serve) or the waiter asks again and meets those ahead of it, are the pool's. Not locked: the
// pool that keeps it locks it with its own units.
class CWaitingLine {
public:
    struct Joined {
        // False when the line is full for the newcomer.
        bool joined = false;
        // The waiter that left the line for it, to be refused; 0 for none.
        uint64_t pushed_out = 0;
    };

    // A line of capacity places whose waiters give way; among equals nobody does, or each
    // newcomer would push out the one that came before it.
    explicit CWaitingLine(std::size_t capacity);
    explicit CWaitingLine(const CFairShare::Limits& limits);

    // The newcomer joins at the back, known by id, which is greater than the id of every
    // newcomer before it.
    Joined Join(uint64_t id, const CShareOwner& owner);
    // Whether the owner would join now.
    bool MayJoin(const CShareOwner& owner) const;
    // The waiter leaves the line (its time ran out, its client went, it got a place); false
    // when it is not in it.
    bool Leave(uint64_t id);
    // Asks admit for each waiter in order of arrival; those it admits leave the line.
    void Serve(const std::function<bool(uint64_t id)>& admit);
    // The first waiter, of all or of the group; 0 when there is none.
    uint64_t First() const;
    uint64_t First(const std::string& group) const;
    // The waiters of the group that came before the one with id (all of them for 0).
    std::size_t Ahead(const std::string& group, uint64_t id) const;
    std::size_t Size() const { return m_waiters.size(); }
    bool Empty() const { return m_waiters.empty(); }
    void SetLimits(const CFairShare::Limits& limits) { m_share.SetLimits(limits); }
    void SetCapacity(std::size_t capacity) { m_share.SetCapacity(capacity); }

private:
    CFairShare m_share;
    // By id, which is the order of arrival.
    std::map<uint64_t, CShareOwner> m_waiters;
};

// A waiter's place in a pool's line, with which it asks the pool again; given back when
// released or destroyed. The Pool makes turns and takes them back as with CBudgetTicket.
template <typename Pool>
class CWaitingTurn : public CBudgetTicket<Pool, uint64_t> {
public:
    CWaitingTurn() = default;

private:
    friend Pool;
    CWaitingTurn(Pool* pool, uint64_t id) : CBudgetTicket<Pool, uint64_t>(pool, id) {}
};
