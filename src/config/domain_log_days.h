#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/log_line.h"

// The day files of a domain log for the administration pages: which days have lines on disk and
// a window of one day's lines, read backwards from a point, whether the day's file is still
// plain or was zipped by the compression pass. A day is named by its date only; the files are
// found by listing the log directory, never by a path built from a caller's text.

// Most bytes of lines one window hands back, and most bytes of the day read to fill it: a day
// of any size costs at most this much memory per request.
constexpr size_t LOG_WINDOW_BYTES = 64 * 1024;
constexpr size_t LOG_SCAN_BYTES = 2 * 1024 * 1024;
// A filter longer than this is cut.
constexpr size_t LOG_FILTER_MAX = 256;

// True for "YYYY-MM-DD" naming a day of the calendar.
bool g_IsLogDay(const std::string& day);

// The days, "YYYY-MM-DD" newest first, of the log files in `directory` (with a trailing "/")
// that the spec's file name or its default name gives, zipped or not.
std::vector<std::string> g_ListLogDays(const std::string& directory, const CLogFileSpec& spec);

struct CLogWindow {
    // Whole lines, oldest first, each with its line end.
    std::string text;
    // Offset in the day where the lines looked at begin; 0 once the day's start was reached.
    int64_t start = 0;
    // The day's length in bytes (its files one after the other).
    int64_t size = 0;
};

// Reads the lines of the day that end at or before `before` (the day's end when `before` is not
// above 0 or lies past it), newest first, until LOG_WINDOW_BYTES of lines containing `filter`
// (any letter case; empty takes every line) are gathered or LOG_SCAN_BYTES were looked at.
// False when the day is no valid date or has no file.
bool g_ReadLogDay(const std::string& directory, const CLogFileSpec& spec, const std::string& day,
                  int64_t before, const std::string& filter, CLogWindow& window);
