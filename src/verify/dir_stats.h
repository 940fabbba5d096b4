#pragma once

#include <cstdint>

#include "core/std_string.h"

// A byte count as "1023 Bytes", "1.00 KB", "1.50 MB", "5.00 GB" or "2.00 TB".
void FormatSize64(int64_t bytes, char buffer[20]);

struct UploaderInfo {
    CStdStr name;
    int files = 0;
    int64_t bytes = 0;
    double speedSum = 0;
    double maxSpeed = 0;
};

// The race statistics of a release: its record file's lines summed per uploader, as the
// "[Race]" box.
class CDirStats {
public:
    static constexpr int kMaxUploaders = 10;

    // Reads directory + the record file; true when m_text holds a box.
    bool FormatDirStats(const CStdStr& directory);
    void AddUploader(const CStdStr& name, int64_t size, double speed);
    // For qsort: most files first.
    static int Compare_NoFiles(const void* first, const void* second);

    int count() const { return m_count; }
    const CStdStr& text() const { return m_text; }

private:
    UploaderInfo m_uploaders[kMaxUploaders];
    int m_count = 0;
    CStdStr m_text;
};
