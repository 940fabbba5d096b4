#pragma once

#include <cstddef>

#include "core/owner_queue.h"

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
