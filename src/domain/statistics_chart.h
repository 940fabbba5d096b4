#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/std_string.h"

// A chart series: always the newest 60 values, oldest first.
template <typename T>
class CChartRing {
public:
    static constexpr size_t kPoints = 60;

    CChartRing() : m_values(kPoints, T()) {}

    void Add(T value) {
        while (m_values.size() >= kPoints) {
            m_values.pop_front();
        }
        m_values.push_back(value);
    }

    // The largest of the newest `newest` values, starting from 0.
    T MaxOfNewest(size_t newest) const {
        T largest = T();
        const size_t skip = m_values.size() > newest ? m_values.size() - newest : 0;
        for (size_t at = skip; at < m_values.size(); ++at) {
            if (m_values[at] > largest) {
                largest = m_values[at];
            }
        }
        return largest;
    }

    const std::deque<T>& Values() const { return m_values; }

private:
    std::deque<T> m_values;
};

// The domain's charts on three time scales (0: 5-second points, 1: 5-minute points, 2: 4-hour
// points) of three quantities (0: download speed, 1: upload speed, both KB/s; 2: sessions).
// Not locked: the session registry holds its lock around every call.
class CStatisticsChart {
public:
    // now: seconds since 1970 at creation; the first 5-minute and 4-hour points follow from it.
    explicit CStatisticsChart(int64_t now);

    // One 5-second sample. Adds the 5-minute point once 300 seconds have passed since the last
    // one (the peak of the 5-second ring), then the 4-hour point once 14,400 seconds have passed
    // (download: the peak of the newest 48 five-minute points; upload and sessions: of all 60).
    void AddSample(double download_speed, double upload_speed, int sessions, int64_t now);

    // The 60 values of one series joined by ","; doubles as "%.17g" writes them. Empty for a
    // scale or kind outside 0..2.
    CStdStr GetChartData(int scale, int kind) const;

private:
    CChartRing<double> m_dqDownload5s;
    CChartRing<double> m_dqUpload5s;
    CChartRing<int> m_dqSessions5s;
    CChartRing<double> m_dqDownload5m;
    CChartRing<double> m_dqUpload5m;
    CChartRing<int> m_dqSessions5m;
    CChartRing<double> m_dqDownload4h;
    CChartRing<double> m_dqUpload4h;
    CChartRing<int> m_dqSessions4h;
    int64_t m_tLast5m;
    int64_t m_tLast4h;
};
