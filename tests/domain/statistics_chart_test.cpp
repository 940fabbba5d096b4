/*
 * Feeds a CStatisticsChart with samples at invented times and reads its series back as
 * comma-separated text. The first index of GetChartData picks the scale (each sample, five
 * minutes, four hours), the second the series, in the order of AddSample's values. Since the time
 * is an argument, eight hours pass without waiting.
 */
#include "domain/statistics_chart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kStart = 1700000000;

// Empty text still gives one empty part, so Newest can call back() on any result.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (true) {
        const size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) {
            return parts;
        }
        from = comma + 1;
    }
}

std::string Newest(const CStatisticsChart& chart, int scale, int kind) {
    return Split(chart.GetChartData(scale, kind)).back();
}

}  // namespace

TEST(StatisticsChartTest, FreshChartHasSixtyZerosInEverySeries) {
    CStatisticsChart chart(kStart);
    for (int scale = 0; scale < 3; ++scale) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<std::string> values = Split(chart.GetChartData(scale, kind));
            ASSERT_EQ(values.size(), 60u);
            for (const std::string& value : values) {
                EXPECT_EQ(value, "0");
            }
        }
    }
    EXPECT_EQ(chart.GetChartData(3, 0), "");
    EXPECT_EQ(chart.GetChartData(0, 3), "");
    EXPECT_EQ(chart.GetChartData(-1, 0), "");
}

TEST(StatisticsChartTest, SeriesKeepSixtyPointsNewestLast) {
    CStatisticsChart chart(kStart);
    for (int tick = 1; tick <= 100; ++tick) {
        chart.AddSample(tick + 0.5, 0, tick, kStart + 5 * tick);
    }
    const std::vector<std::string> download = Split(chart.GetChartData(0, 0));
    ASSERT_EQ(download.size(), 60u);
    // Of 100 samples the last 60 remain, ticks 41 to 100, so the oldest is 41 + 0.5.
    EXPECT_EQ(download.front(), "41.5");
    EXPECT_EQ(download.back(), "100.5");
    EXPECT_EQ(Newest(chart, 0, 2), "100");
    EXPECT_EQ(Split(chart.GetChartData(1, 0)).size(), 60u);
}

TEST(StatisticsChartTest, FiveMinutePointIsThePeakOfTheLastFiveMinutes) {
    CStatisticsChart chart(kStart);
    int64_t now = kStart;
    // A steady 80 KB/s download that stops a few ticks before the 5-minute point.
    for (int tick = 1; tick <= 57; ++tick) {
        now += 5;
        chart.AddSample(80, 0, 1, now);
    }
    for (int tick = 58; tick <= 59; ++tick) {
        now += 5;
        chart.AddSample(0, 0, 1, now);
    }
    EXPECT_EQ(Newest(chart, 1, 0), "0");  // 295 s: no point yet
    // The 60th tick reaches 300 s and completes the point. The average would be 57 * 80 / 60 = 76,
    // so 80 shows that the peak is taken.
    now += 5;
    chart.AddSample(0, 0, 0, now);
    EXPECT_EQ(Newest(chart, 1, 0), "80");
    EXPECT_EQ(Newest(chart, 1, 2), "1");
}

TEST(StatisticsChartTest, FourHourDownloadPointSkipsPeaksOlderThanFourHours) {
    CStatisticsChart chart(kStart);
    // The peak lies 4.5 hours before the second 4-hour point: among its newest 60 five-minute
    // points, but not among its newest 48.
    const int64_t peak_from = 12000;
    // The second four-hour point falls at 28800 s. Four hours back is 14400 s, after this peak;
    // sixty five-minute points would reach back to 10800 s and include it.
    const int64_t peak_to = 12300;
    for (int64_t elapsed = 5; elapsed <= 28800; elapsed += 5) {
        const bool peak = elapsed > peak_from && elapsed <= peak_to;
        chart.AddSample(peak ? 500 : 1, peak ? 700 : 1, peak ? 9 : 1, kStart + elapsed);
    }
    const std::vector<std::string> download = Split(chart.GetChartData(2, 0));
    EXPECT_EQ(download[58], "500");  // the first 4-hour point still saw it
    EXPECT_EQ(download[59], "1");
    // The other two series still report the peak here; only download stops at four hours.
    EXPECT_EQ(Newest(chart, 2, 1), "700");
    EXPECT_EQ(Newest(chart, 2, 2), "9");
}
