#pragma once

#include <cstddef>
#include <functional>

#include "core/owner_queue.h"

// What a checksum job runs: gone tells, from any thread, whether its client has left or its
// connection is closing, so that a read nobody waits for any more stops.
using ChecksumWork = std::function<void(const std::function<bool()>& gone)>;

// Runs work at once on the calling thread, for a connection without the checksum threads.
inline bool g_RunChecksumHere(const ChecksumWork& work, const std::function<void()>& finish) {
    work([] { return false; });
    finish();
    return true;
}

// Checksums of stored files (the web client's upload check, FTP's XCRC): how much one reads is
// the client's pick.
class CChecksumQueue : public COwnerQueue {
public:
    static constexpr int kThreads = 4;
    static constexpr size_t kCapacity = 64;
    static constexpr size_t kOwnerShare = 4;

    CChecksumQueue() : COwnerQueue(kThreads, kCapacity, kOwnerShare) {}

    // The server's queue, started on first use.
    static CChecksumQueue& Shared();
};

