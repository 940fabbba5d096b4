#pragma once

#include <atomic>

// Gives the heap's free pages back to the system a moment after the last call: after a flood of
// connections has gone, the memory they held would otherwise stay with the process.
void g_TrimHeapSoon();

// Counts the live sessions of one kind and trims the heap once they fall to a quarter of a peak
// of at least min_peak: what a crowd of sessions held goes back when the crowd has gone, while
// the coming and going of a few costs nothing.
class CHeapTrimOnDrain {
public:
    explicit CHeapTrimOnDrain(int min_peak) : m_nMinPeak(min_peak) {}
    CHeapTrimOnDrain(const CHeapTrimOnDrain&) = delete;
    CHeapTrimOnDrain& operator=(const CHeapTrimOnDrain&) = delete;

    void Opened();
    void Closed();
    int Live() const { return m_nLive.load(); }

private:
    const int m_nMinPeak;
    std::atomic<int> m_nLive{0};
    std::atomic<int> m_nPeak{0};
};
