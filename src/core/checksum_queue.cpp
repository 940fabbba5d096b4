#include "core/checksum_queue.h"

CChecksumQueue& CChecksumQueue::Shared() {
    // Never destroyed: a checksum may still run while the process ends.
    static auto* queue = new CChecksumQueue();
    return *queue;
}
