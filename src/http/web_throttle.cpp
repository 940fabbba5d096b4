/*
 * Paces a transfer by comparing the bytes moved in a window with the time the limit allows for
 * them. Unsigned subtraction keeps elapsed times right when the 32-bit clock wraps.
 */
#include "http/web_throttle.h"

#include <algorithm>

int CThrottleWindow::CurrentSpeed(uint32_t now, int64_t total, uint32_t start_ms) const {
    const auto elapsed = static_cast<uint32_t>(now - m_nWindowStartMS);
    int64_t speed = 0;
    if (m_nWindowStartMS != 0 && elapsed > 0) {
        speed = m_nWindowBytes * 1000 / (static_cast<int64_t>(elapsed) * 1024);
    }
    // Also reached when the window's speed rounds down to 0, as under 1 KB/s.
    if (speed == 0) {
        const double seconds = static_cast<uint32_t>(now - start_ms) / 1000.0;
        if (seconds > 0) {
            speed = static_cast<int64_t>(static_cast<double>(total / 1024) / seconds);
        }
    }
    return static_cast<int>(std::clamp<int64_t>(speed, 0, INT32_MAX));
}

int64_t CThrottleWindow::Step(uint32_t now, int64_t bytes, int limit) {
    if (limit != m_nWindowLimit || m_nWindowStartMS == 0) {
        // A start of 0 means no window yet, so a clock reading of 0 is stored as 1.
        m_nWindowStartMS = now == 0 ? 1 : now;
        m_nWindowBytes = 0;
        m_nWindowLimit = limit;
    }
    m_nWindowBytes += bytes;
    if (limit <= 0) {
        return 0;
    }
    const auto elapsed = static_cast<int64_t>(static_cast<uint32_t>(now - m_nWindowStartMS));
    // At 100 KB/s, 204800 bytes are due after 2000 ms; with 500 ms elapsed, the wait is 1500 ms.
    const int64_t delay = m_nWindowBytes * 1000 / (static_cast<int64_t>(limit) * 1024) - elapsed;
    return std::max<int64_t>(delay, 0);
}

int g_AdjustChunkSize(int size, int largest, int speed, int limit) {
    if (speed > limit) {
        return std::max(size - largest / 10, 100);
    }
    return std::min(size + largest / 5, largest);
}
