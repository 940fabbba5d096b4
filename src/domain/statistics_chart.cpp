/*
 * Builds chart series on three time scales by passing peaks upwards: each sample enters the
 * 5-second rings, their peaks feed the 5-minute rings, and the peaks of those feed the 4-hour
 * rings. Within one sample the finer scale is updated first, so a 4-hour point already includes
 * the 5-minute point added just before it.
 */
#include "domain/statistics_chart.h"

namespace {

constexpr int64_t kFiveMinutes = 300;
constexpr int64_t kFourHours = 14400;
// Four hours of 5-minute points: older ones do not belong in a 4-hour download point.
constexpr size_t kDownloadPointsPer4h = 48;

void append_value(CStdStr& text, double value) {
    CStdStr number;
    // Seventeen significant digits are enough for a double to be read back as exactly the same
    // value.
    number.Format("%.17g", value);
    text += number;
}

void append_value(CStdStr& text, int value) {
    CStdStr number;
    number.Format("%d", value);
    text += number;
}

template <typename T>
CStdStr join(const CChartRing<T>& ring) {
    CStdStr text;
    bool first = true;
    for (const T value : ring.Values()) {
        if (!first) {
            text += ",";
        }
        first = false;
        append_value(text, value);
    }
    return text;
}

}  // namespace

CStatisticsChart::CStatisticsChart(int64_t now) : m_tLast5m(now), m_tLast4h(now) {}

void CStatisticsChart::AddSample(double download_speed, double upload_speed, int sessions,
                                 int64_t now) {
    m_dqDownload5s.Add(download_speed);
    m_dqUpload5s.Add(upload_speed);
    m_dqSessions5s.Add(sessions);

    if (now - m_tLast5m >= kFiveMinutes) {
        // Sixty points of 5 seconds are 300 seconds, so the whole ring covers the interval that
        // has just ended.
        m_dqDownload5m.Add(m_dqDownload5s.MaxOfNewest(CChartRing<double>::kPoints));
        m_dqUpload5m.Add(m_dqUpload5s.MaxOfNewest(CChartRing<double>::kPoints));
        m_dqSessions5m.Add(m_dqSessions5s.MaxOfNewest(CChartRing<int>::kPoints));
        // The next interval counts from this sample, not from the due time: a point added at
        // second 304 makes the next one due at 604. After a long gap only one point is added, not
        // one for each interval missed.
        m_tLast5m = now;
    }
    if (now - m_tLast4h >= kFourHours) {
        m_dqDownload4h.Add(m_dqDownload5m.MaxOfNewest(kDownloadPointsPer4h));
        m_dqUpload4h.Add(m_dqUpload5m.MaxOfNewest(CChartRing<double>::kPoints));
        m_dqSessions4h.Add(m_dqSessions5m.MaxOfNewest(CChartRing<int>::kPoints));
        m_tLast4h = now;
    }
}

CStdStr CStatisticsChart::GetChartData(int scale, int kind) const {
    const CChartRing<double>* download[] = {&m_dqDownload5s, &m_dqDownload5m, &m_dqDownload4h};
    const CChartRing<double>* upload[] = {&m_dqUpload5s, &m_dqUpload5m, &m_dqUpload4h};
    const CChartRing<int>* sessions[] = {&m_dqSessions5s, &m_dqSessions5m, &m_dqSessions4h};
    // Checked before the scale is used as an index into the three-element arrays.
    if (scale < 0 || scale > 2) {
        return CStdStr();
    }
    switch (kind) {
        case 0:
            return join(*download[scale]);
        case 1:
            return join(*upload[scale]);
        case 2:
            return join(*sessions[scale]);
        default:
            return CStdStr();
    }
}
