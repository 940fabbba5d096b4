#pragma once

#include <cstdint>

// The pacing window of one connection's transfer (both directions share it: a connection carries
// one transfer at a time). Times are milliseconds of a wrapping 32-bit clock; speeds and limits
// KB/s with 1 KB = 1024 bytes.
class CThrottleWindow {
public:
    // The speed of the current window, or, when that reads 0, the average since start_ms over
    // the `total` bytes moved so far.
    int CurrentSpeed(uint32_t now, int64_t total, uint32_t start_ms) const;
    // Counts bytes under limit (a new limit starts a new window) and answers how long to wait
    // before the next piece so that the window keeps to the limit; 0 for no wait.
    int64_t Step(uint32_t now, int64_t bytes, int limit);

    uint32_t WindowStart() const { return m_nWindowStartMS; }
    int64_t WindowBytes() const { return m_nWindowBytes; }
    int Limit() const { return m_nWindowLimit; }

private:
    // 0 until the first window: the first estimate then falls back to the average.
    uint32_t m_nWindowStartMS = 0;
    int64_t m_nWindowBytes = 0;
    int m_nWindowLimit = 0;
};

// The chunk size rule: shrink by a tenth of the largest size while too fast (not below 100
// bytes), else grow by a fifth (not above the largest).
int g_AdjustChunkSize(int size, int largest, int speed, int limit);
