/*
 * Sums a release's record file per uploader and lays the sums out as a table. FormatDirStats
 * splits each line at its bars into file name, size, uploader and speed, and AddUploader merges it
 * into a fixed array. A sorted copy of that array gives the rows, with sizes and speeds scaled to
 * fit their columns. Each run starts from an empty table, so one object can serve several
 * directories in turn.
 */
#include "verify/dir_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "verify/structs.h"

namespace {

// The buffer adds one for the closing zero. A longer line reaches the parser in pieces, each
// counted as a line of its own.
constexpr int kRecordLineChars = 509;

struct StatsFileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A size field that is not entirely a decimal number counts as 0.
int64_t ParseSize(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' ? value : 0;
}

// Empty fields are kept, so positions stay fixed: "a|5||" gives four fields, the last two empty.
// An empty line gives one empty field.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
        fields.push_back(line.substr(start, bar - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

// A speed in KB/s for a column of seven characters and its unit: "%.1f" in the first unit it
// fits in, so no digit is cut.
CStdStr SpeedText(double kilobytes_per_second) {
    static const char* const kUnits[] = {"KB/s", "MB/s", "GB/s", "TB/s"};
    constexpr int kLastUnit = sizeof kUnits / sizeof kUnits[0] - 1;
    CStdStr value;
    int unit = 0;
    // 99999.9 has seven characters and stays in KB/s; 100000.0 has eight and becomes 97.7 MB/s.
    // The last unit is accepted at any width, because there is no further one.
    for (;; ++unit, kilobytes_per_second /= 1024.0) {
        value.Format("%.1f", kilobytes_per_second);
        if (value.size() <= 7 || unit == kLastUnit) {
            break;
        }
    }
    CStdStr text;
    text.Format("%7s %s", value.c_str(), kUnits[unit]);
    return text;
}

}  // namespace

// From MB upwards the value is first cut to whole units of the next smaller size, then divided
// with decimals: 1572864 bytes are 1536 KB and print as "1.50 MB". Even the largest int64_t gives
// 13 characters, well within the buffer.
void FormatSize64(int64_t bytes, char buffer[20]) {
    constexpr int64_t kKilo = 1024;
    constexpr int64_t kMega = kKilo * 1024;
    constexpr int64_t kGiga = kMega * 1024;
    constexpr int64_t kTera = kGiga * 1024;
    if (bytes < kKilo) {
        std::snprintf(buffer, 20, "%.0f Bytes", static_cast<double>(bytes));
    } else if (bytes < kMega) {
        std::snprintf(buffer, 20, "%.2f KB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < kGiga) {
        std::snprintf(buffer, 20, "%.2f MB", static_cast<double>(bytes / kKilo) / 1024.0);
    } else if (bytes < kTera) {
        std::snprintf(buffer, 20, "%.2f GB", static_cast<double>(bytes / kMega) / 1024.0);
    } else {
        std::snprintf(buffer, 20, "%.2f TB", static_cast<double>(bytes / kGiga) / 1024.0);
    }
}

void CDirStats::AddUploader(const CStdStr& name, int64_t size, double speed) {
    for (int i = 0; i < m_count; ++i) {
        UploaderInfo& entry = m_uploaders[i];
        if (entry.name == name) {
            ++entry.files;
            entry.bytes += size;
            entry.speedSum += speed;
            entry.maxSpeed = std::max(entry.maxSpeed, speed);
            return;
        }
    }
    // Tested after the search, so a full table still adds to uploaders it knows; files of an
    // eleventh name are left out of the statistics.
    if (m_count == kMaxUploaders) {
        return;
    }
    m_uploaders[m_count++] = UploaderInfo{name, 1, size, speed, speed};
}

// Three-way result with the order reversed: 3 files against 5 returns 1, which puts the 5 first.
int CDirStats::Compare_NoFiles(const void* first, const void* second) {
    const int a = static_cast<const UploaderInfo*>(first)->files;
    const int b = static_cast<const UploaderInfo*>(second)->files;
    return a < b ? 1 : (a > b ? -1 : 0);
}

// Text and count are reset before the file is opened, so after a false return both are empty, not
// left from an earlier directory.
bool CDirStats::FormatDirStats(const CStdStr& directory) {
    m_text.clear();
    m_count = 0;
    const CStdStr path = directory + kRecordFileName;
    std::unique_ptr<FILE, StatsFileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return false;
    }
    char buffer[kRecordLineChars + 1];
    while (std::fgets(buffer, sizeof buffer, file.get())) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        const std::vector<std::string> fields = SplitFields(line);
        // Fields missing from a short line count as 0 or empty text, yet the line still adds one
        // file to its uploader.
        const int64_t size = fields.size() > 1 ? ParseSize(fields[1]) : 0;
        const CStdStr name = fields.size() > 2 ? fields[2] : std::string();
        const double speed = fields.size() > 3 ? std::atof(fields[3].c_str()) : 0.0;
        AddUploader(name, size, speed);
    }
    file.reset();
    if (m_count == 0) {
        return false;
    }
    // Equal counts keep the order of first appearance.
    std::vector<UploaderInfo> sorted(m_uploaders, m_uploaders + m_count);
    // A stable sort is needed, since qsort promises no order among equals. Testing the three-way
    // result for below zero gives the strict "comes before" that the sort requires.
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const UploaderInfo& a, const UploaderInfo& b) { return Compare_NoFiles(&a, &b) < 0; });
    m_text =
        ".-----------------------------[Race]------------------------------.\r\n"
        "| Files | User         | Size       | Avg Speed    | Max Speed    |\r\n"
        "|=======+==============+============+==============+==============|\r\n";
    for (const UploaderInfo& entry : sorted) {
        char size[20];
        FormatSize64(entry.bytes, size);
        CStdStr files;
        files.Format("%d", entry.files);
        CStdStr row;
        // The average is the plain mean over files, not weighted by size: speeds of 100 and 300
        // give 200.0. The divisor is at least 1, because AddUploader creates an entry with its
        // first file.
        row.Format("| %5.5s | %-12.12s | %10.10s | %s | %s |\r\n", files.c_str(),
                   entry.name.c_str(), size, SpeedText(entry.speedSum / entry.files).c_str(),
                   SpeedText(entry.maxSpeed).c_str());
        m_text += row;
    }
    m_text += ":=======+==============+============+==============+==============:\r\n";
    return true;
}
