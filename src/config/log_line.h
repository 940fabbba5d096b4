#pragma once

#include <cstdint>
#include <ctime>

#include "core/std_string.h"

// What the system, administration and domain logs share: the log line, the dated file name and
// the append to a log file under a size cap.

// Longest message, in bytes, that a log line carries; the rest is cut off.
constexpr int LOG_MESSAGE_MAX = 512;

// Lines kept in a log's screen buffer: a new line is appended after the oldest was dropped when
// the buffer already held more than LOG_SCREEN_KEEP lines.
constexpr size_t LOG_SCREEN_KEEP = 1024;

// The local time of the moment; safe for concurrent callers.
std::tm g_LogLocalTime(std::time_t moment);
std::tm g_LogLocalTimeNow();

// "Mon, 06 Jan 2025 09:03:07 " with fixed English names, whatever the locale.
CStdStr g_LogTimeStamp(const std::tm& local);

// The message as a log line shows it: cut to LOG_MESSAGE_MAX bytes, then every control byte
// made visible ("\r", "\n", "\t", others "\xNN"), so text that came from a client cannot start a
// line of its own.
CStdStr g_LogMessageText(const CStdStr& text);

// "[%02d] " + time stamp + message + CR LF.
CStdStr g_MakeLogLine(int category, const CStdStr& text, const std::tm& local);
CStdStr g_MakeLogLine(int category, const CStdStr& text);

// Replaces every "%Y", "%M" and "%D" with the year, month and day (no leading zeros). With
// two_digit_fields, "%MM", "%DD" and "%HH" (month, day, hour on two digits) are replaced first.
CStdStr g_ExpandLogFileName(const CStdStr& name, const std::tm& local, bool two_digit_fields);

// True when the name stays inside its log directory: not empty, no "/" and no "..".
bool g_IsSafeLogFileName(const CStdStr& name);

// One log's file settings, read from its options at the moment of the write.
struct CLogFileSpec {
    bool Enabled = false;
    // Under the installation directory, without leading or trailing "/": "Log/System".
    CStdStr Directory;
    // The name option's text with its placeholders.
    CStdStr FileName;
    // Used instead of FileName when that would leave the directory.
    CStdStr DefaultFileName;
    // 0: no cap.
    int64_t MaxSizeKB = 0;
    // The domain log's "%MM", "%DD" and "%HH".
    bool TwoDigitFields = false;
};

// Appends text to the log file the spec names for the moment `local`. Nothing is written when
// the switch is off, the path is a directory, or the file is already larger than the cap (a write
// that crosses the cap is appended whole). When the file cannot be opened in its directory, the
// bare file name in the working directory is tried. New files get mode 0600. True when the text
// was written.
bool g_AppendLogFile(const CLogFileSpec& spec, const CStdStr& text, const std::tm& local);
bool g_AppendLogFile(const CLogFileSpec& spec, const CStdStr& text);

// Creates "Log" (mode 0755) and then "Log/<sub_directory>" with the given mode under the
// installation directory when they are not directories. True when both are directories.
bool g_CreateLogDirectory(const CStdStr& sub_directory, unsigned mode);
