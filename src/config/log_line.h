#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "config/log_room_shares.h"
#include "core/std_string.h"

// What the system, administration and domain logs share: the log line, the dated file name and
// the append to a log file under its size cap and hard bound.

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
    // What the log keeps past the cap, as its note names it ("sign-ins and transfers"); empty
    // for a log that keeps nothing past it.
    CStdStr KeptPastCap;
};

// A line on its way to a log file. A kept line may go on past the size cap, into the reserve
// below the hard bound, within its owner's share of it.
struct CLogFileLine {
    std::string text;
    bool kept = false;
    CLogOwner owner = CLogOwner();
};
using CLogFileLines = std::deque<CLogFileLine>;

// The size in bytes that a log file capped at max_kb never passes: the cap and a quarter of it
// more, a reserve for the kept lines and the notes of what was left out. 0 without a cap.
int64_t g_LogFileBound(int64_t max_kb);

// Appends lines to the dated log files that specs name, each line checked on its own: an
// ordinary line goes in while the file stays within the cap, a kept line while it stays within
// its owner's share of the room past the cap (CLogRoomShares) and the hard bound less the room
// of the closing note. Where lines begin to be left out, one note says which: at the cap (what
// is still written past it, if anything), and at the hard bound. The notes are written once for
// each file; a file found smaller than it was, or a cap changed, starts anew. The counts of the
// kept lines left out are written to their file when the next file begins or at Finish.
class CLogFileWriter {
public:
    // Appends the lines that fit, in order, in one write. Nothing is written when the switch is
    // off or the path is a directory. When the file cannot be opened in its directory, the bare
    // file name in the working directory is tried. New files get mode 0600. True when every
    // line was written. Lines that cannot be written (a full disk) are said once on the daemon's
    // console, and the next write that succeeds begins with a line counting them.
    bool Append(const CLogFileSpec& spec, const CLogFileLines& lines, const std::tm& local);
    bool Append(const CLogFileSpec& spec, const CLogFileLines& lines);
    // Writes the counts of the kept lines left out to the file they were left out of; for a log
    // that ends.
    void Finish(const std::tm& local);
    void Finish();

private:
    // What a file has had: its notes and the shares of its room past the cap.
    struct FileState {
        bool cap_noted = false;
        bool bound_noted = false;
        CLogRoomShares shares;
    };
    enum class Outcome { Written, NotOpened, Failed, Discarded };
    // The text of the lines that fit a file of the given size, with the notes where lines begin
    // to be left out; state is updated as they are written.
    static CStdStr FitLines(const CLogFileSpec& spec, const CLogFileLines& lines,
                            const std::tm& local, int64_t size, FileState& state,
                            bool& all_written);
    Outcome AppendTo(const CStdStr& path, const CLogFileSpec& spec, const CLogFileLines& lines,
                     const std::tm& local, bool& all_written);
    // The summaries of the noted file, when it is still the file last written.
    void WriteSummaries(const std::tm& local);
    // Counts lines that could not be written, and says so on the console at the first.
    void NoteLost(const CStdStr& path, size_t lines);
    static CStdStr ErrorText(int error);

    std::mutex m_mutex;
    CStdStr m_strNotedPath;
    // The noted file's size after the last write to it, and its cap then.
    int64_t m_nNotedSize = 0;
    int64_t m_nNotedCapKB = 0;
    FileState m_state;
    // The system's error number of the last failed write, and the lines lost since the last
    // write that succeeded, with the error of the first of them.
    int m_nError = 0;
    uint64_t m_nLinesLost = 0;
    int m_nLostError = 0;
};

// Creates "Log" (mode 0755) and then "Log/<sub_directory>" with the given mode under the
// installation directory when they are not directories. True when both are directories.
bool g_CreateLogDirectory(const CStdStr& sub_directory, unsigned mode);
