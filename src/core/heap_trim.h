#pragma once

#include <atomic>
#include <mutex>

// Fixes the heap's thresholds at what the allocator would reach by itself once the transfer
// buffers have come and gone, so that g_TrimThreadHeap knows them. Called once, at start.
void g_TuneHeap();

// Gives the free end of the calling thread's heap back to the system. The heaps of threads keep
// up to the trim threshold at their ends, and malloc_trim leaves those ends alone; a thread that
// served a crowd of sessions would keep what they freed for good.
void g_TrimThreadHeap();

// Gives the heap's free pages back to the system a moment after the last call (the ends of the
// connection threads' heaps too): after a flood of connections has gone, the memory they held
// would otherwise stay with the process.
void g_TrimHeapSoon();

// Counts the live sessions of one kind and trims the heap once they fall to a quarter of a peak
// of at least min_peak: what a crowd of sessions held goes back when the crowd has gone, while
// the coming and going of a few costs nothing. Each of the crowd's last quarter asks again as it
// ends, so what the last sessions held goes back too.
class CHeapTrimOnDrain {
public:
    explicit CHeapTrimOnDrain(int min_peak) : m_nMinPeak(min_peak) {}
    CHeapTrimOnDrain(const CHeapTrimOnDrain&) = delete;
    CHeapTrimOnDrain& operator=(const CHeapTrimOnDrain&) = delete;

    void Opened();
    // True when the heap is to be trimmed for this end (g_TrimHeapSoon is called).
    bool Closed();
    int Live() const { return m_nLive.load(); }

private:
    const int m_nMinPeak;
    std::mutex m_mutex;
    std::atomic<int> m_nLive{0};
    int m_nPeak = 0;
    // Ends still to come of the crowd's last quarter; -1 outside one.
    int m_nTailLeft = -1;
};

// Counts the sessions that wait, after a flood of requests, with what the flood left in their
// threads' heaps. Each thread gives back the end of its own heap by itself; the free chunks below
// it go back only with g_TrimHeapSoon's walk of every heap, which (with the page faults of every
// thread after it) costs a transfer far more than one session holds. The walk is asked for only
// while several sessions wait at once, never for the pause of a single transfer.
class CHeapTrimWhenQuiet {
public:
    explicit CHeapTrimWhenQuiet(int min_quiet) : m_nMinQuiet(min_quiet) {}
    CHeapTrimWhenQuiet(const CHeapTrimWhenQuiet&) = delete;
    CHeapTrimWhenQuiet& operator=(const CHeapTrimWhenQuiet&) = delete;

    // A session went quiet; true when the heap is to be trimmed (g_TrimHeapSoon is called).
    bool Quiet();
    // A session counted by Quiet is busy again, or has ended.
    void Busy();
    int QuietCount() const { return m_nQuiet.load(); }

private:
    const int m_nMinQuiet;
    std::atomic<int> m_nQuiet{0};
};
