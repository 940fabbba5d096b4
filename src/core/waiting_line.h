#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "core/fair_share.h"
#include "core/std_string.h"

// Newcomers waiting for a place of a full pool, in order of arrival: whoever came first is asked
// first when a place frees or falls idle, so strangers who reconnect as fast as they are turned
// away come after a newcomer already waiting. The line is bounded and shared by address block
// through the one share: when it is full, a newcomer whose block waits with less than an equal
// part takes the place of the latest arrival of the block (then address) waiting with the most,
// which is refused as it would have been without a line; one block alone may fill it. Not locked:
// the pool that keeps it locks it with its own units.
class CWaitingLine {
public:
    struct Joined {
        // False when the line is full for the newcomer.
        bool joined = false;
        // The waiter that left the line for it, to be refused; 0 for none.
        uint64_t pushed_out = 0;
    };

    explicit CWaitingLine(std::size_t capacity);

    // A newcomer from address (or the /64 key of an IPv6 client) joins at the back, known by
    // id, which is greater than the id of every newcomer before it.
    Joined Join(uint64_t id, const CStdStr& address);
    // The waiter leaves the line (its time ran out, its client went); false when it is not in it.
    bool Leave(uint64_t id);
    // Asks admit for each waiter in order of arrival; those it admits leave the line.
    void Serve(const std::function<bool(uint64_t id)>& admit);
    std::size_t Size() const { return m_waiters.size(); }
    bool Empty() const { return m_waiters.empty(); }

private:
    CFairShare m_share;
    // By id, which is the order of arrival.
    std::map<uint64_t, CShareOwner> m_waiters;
};
