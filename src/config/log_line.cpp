/*
 * Turns messages into stamped log lines and appends them to log files held under a size cap.
 * Append settles the file name, takes the writer's lock and hands the batch to AppendTo, which
 * measures the file, lets FitLines choose the lines that fit and writes them as one chunk. The
 * notes and shares of the current file live in m_state, which is replaced only after the chunk is
 * on its way without error. Lines that could not be written are counted, and the next batch opens
 * with a note of them. WriteSummaries relies on its caller holding the lock, as Finish and Append
 * do.
 */
#include "config/log_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/filesystem.hpp>

#include "core/daemon_process.h"
#include "core/global_function.h"
#include "core/name_validation.h"

namespace fs = boost::filesystem;

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* name_at(const char* const* names, int count, int index) {
    return index >= 0 && index < count ? names[index] : "???";
}

CStdStr two_digits(int value) {
    CStdStr text;
    text.Format("%02d", value);
    return text;
}

enum class Append { Written, NotOpened, Failed };

// Opens for appending without following a link planted at the log's name, so a log file cannot
// be turned into a way of writing elsewhere. A write cut short (a full disk) is taken back, so the
// file never holds a line in part that the next line would run into.
Append append_to(const CStdStr& path, const CStdStr& text, int& error) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return Append::NotOpened;
    }
    // The length before the write is the point to cut back to. It is -1 where the file cannot
    // seek, and the cut is then skipped.
    const off_t start = ::lseek(fd, 0, SEEK_END);
    const char* data = text.data();
    size_t left = text.size();
    bool written = true;
    while (left > 0) {
        const ssize_t count = ::write(fd, data, left);
        if (count < 0) {
            // EINTR means the call was interrupted before it wrote anything, so the same bytes are
            // tried again; a short count just moves data forward for the next round.
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            written = false;
            break;
        }
        data += count;
        left -= static_cast<size_t>(count);
    }
    if (!written && start >= 0 && left < text.size()) {
        // The caller's lock keeps other writers of this file out meanwhile.
        if (::ftruncate(fd, start) != 0) {
            written = false;
        }
    }
    // close can report a write error that came late. An error already recorded by write is kept,
    // as it is the first cause.
    if (::close(fd) != 0 && written) {
        error = errno;
        written = false;
    }
    return written ? Append::Written : Append::Failed;
}

// Missing is kept apart from Write because AppendTo may create the file, while WriteSummaries must
// not bring back one that is gone.
enum class Target { Write, Discard, Missing };

// Whether the path may receive a write (a directory never), and the size of the file there.
Target examine(const CStdStr& path, int64_t& size) {
    size = 0;
    boost::system::error_code error;
    const fs::file_status status = fs::status(path.c_str(), error);
    // Tested before error, since status can set the error code for a path that does not exist as
    // well.
    if (status.type() == fs::file_not_found) {
        return Target::Missing;
    }
    if (error || fs::is_directory(status)) {
        return Target::Discard;
    }
    const uintmax_t bytes = fs::file_size(path.c_str(), error);
    if (error) {
        return Target::Discard;
    }
    size = static_cast<int64_t>(bytes);
    return Target::Write;
}

// The notes of what was left out are messages of their own.
constexpr int kNoteCategory = 1;

CStdStr cap_note(const CLogFileSpec& spec, const std::tm& local) {
    CStdStr text;
    if (spec.KeptPastCap.empty()) {
        text.Format("This log file reached its size cap of %lld KB; its later lines are left out.",
                    static_cast<long long>(spec.MaxSizeKB));
    } else {
        text.Format(
            "This log file reached its size cap of %lld KB; from here on only %s are written to "
            "it, each account and address up to its share, up to %lld KB.",
            static_cast<long long>(spec.MaxSizeKB), spec.KeptPastCap.c_str(),
            static_cast<long long>(g_LogFileBound(spec.MaxSizeKB) / 1024));
    }
    return g_MakeLogLine(kNoteCategory, text, local);
}

CStdStr bound_note(const CLogFileSpec& spec, const std::tm& local) {
    CStdStr text;
    text.Format("This log file reached its hard bound of %lld KB; its later lines are left out.",
                static_cast<long long>(g_LogFileBound(spec.MaxSizeKB) / 1024));
    return g_MakeLogLine(kNoteCategory, text, local);
}

// Makes one level only, so the parent must exist. A directory already there is accepted with the
// permissions it has; mode applies to a new one.
bool make_directory(const CStdStr& path, unsigned mode) {
    boost::system::error_code error;
    if (fs::is_directory(path.c_str(), error)) {
        return true;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        return false;
    }
    // The daemon runs with a zero umask, but tests and other callers may not.
    ::chmod(path.c_str(), mode);
    return true;
}

}  // namespace

// localtime_r fills a buffer of the caller's own, so threads making lines at the same time do not
// share the static one of localtime.
std::tm g_LogLocalTime(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

std::tm g_LogLocalTimeNow() { return g_LogLocalTime(std::time(nullptr)); }

// tm_year counts from 1900 and tm_mon from 0, which is why only the year is adjusted here. The
// text ends in a space that parts it from the message.
CStdStr g_LogTimeStamp(const std::tm& local) {
    CStdStr text;
    text.Format("%s, %02d %s %d %02d:%02d:%02d ", name_at(kWeekdays, 7, local.tm_wday),
                local.tm_mday, name_at(kMonths, 12, local.tm_mon), local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The cut comes before the control bytes are converted, so LOG_MESSAGE_MAX limits the bytes taken
// from the message and not the length of the result.
CStdStr g_LogMessageText(const CStdStr& text) {
    return g_ShownControlBytes(
        CStdStr(text.substr(0, std::min(text.size(), static_cast<size_t>(LOG_MESSAGE_MAX)))));
}

// The message goes in as an argument and not as the format, so a percent sign in it stays as it
// is. Category 1 gives a line that begins with "[01] ".
CStdStr g_MakeLogLine(int category, const CStdStr& text, const std::tm& local) {
    CStdStr line;
    line.Format("[%02d] %s%s%s", category, g_LogTimeStamp(local), g_LogMessageText(text), "\r\n");
    return line;
}

CStdStr g_MakeLogLine(int category, const CStdStr& text) {
    return g_MakeLogLine(category, text, g_LogLocalTimeNow());
}

CStdStr g_ExpandLogFileName(const CStdStr& name, const std::tm& local, bool two_digit_fields) {
    CStdStr result(name);
    // The two-letter fields must go before the one-letter ones. For March "%MM" becomes "03"; were
    // "%M" replaced first, it would become "3M", as it does when two_digit_fields is false.
    if (two_digit_fields) {
        result.Replace("%MM", two_digits(local.tm_mon + 1).c_str());
        result.Replace("%DD", two_digits(local.tm_mday).c_str());
        result.Replace("%HH", two_digits(local.tm_hour).c_str());
    }
    result.Replace("%Y", std::to_string(local.tm_year + 1900).c_str());
    result.Replace("%M", std::to_string(local.tm_mon + 1).c_str());
    result.Replace("%D", std::to_string(local.tm_mday).c_str());
    return result;
}

bool g_IsSafeLogFileName(const CStdStr& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// The bound is the cap and a quarter more: 100 KB gives 102400 + 25600 = 128000 bytes, which is
// 125 KB. A cap of 0 or less gives 0.
int64_t g_LogFileBound(int64_t max_kb) { return max_kb > 0 ? max_kb * 1024 + max_kb * 256 : 0; }

// Builds the chunk in up to three stages: below the cap lines of both kinds go in, between cap and
// bound only kept lines that their owner's share admits, and after the closing note none. size is
// a private running total that starts at the file's present length. all_written turns false as
// soon as one line is left out.
CStdStr CLogFileWriter::FitLines(const CLogFileSpec& spec, const CLogFileLines& lines,
                                 const std::tm& local, int64_t size, FileState& state,
                                 bool& all_written) {
    CStdStr chunk;
    all_written = true;
    const int64_t cap = spec.MaxSizeKB * 1024;
    // Without a cap the lines all go in and state is left untouched.
    if (cap <= 0) {
        for (const CLogFileLine& line : lines) {
            chunk += line.text;
        }
        return chunk;
    }
    const int64_t bound = g_LogFileBound(spec.MaxSizeKB);
    const CStdStr closing = bound_note(spec, local);
    // Kept lines and the summaries of what was left out leave room for the note that closes the
    // file.
    CLogRoomShares& shares = state.shares;
    shares.SetRoom(cap, bound - static_cast<int64_t>(closing.size()), local);
    // Takes a text whole or not at all; a refusal leaves chunk and size as they were, so a shorter
    // text may still fit afterwards.
    const auto take = [&chunk, &size](const std::string& text, int64_t limit) {
        if (size + static_cast<int64_t>(text.size()) > limit) {
            return false;
        }
        chunk += text;
        size += static_cast<int64_t>(text.size());
        return true;
    };
    for (const CLogFileLine& line : lines) {
        // After the closing note, kept lines are still counted for their owner so that the
        // summaries can tell of them. Ordinary lines are dropped uncounted.
        if (state.bound_noted) {
            all_written = false;
            if (line.kept) {
                shares.CountLeftOut(line.owner);
            }
            continue;
        }
        if (!line.kept) {
            // Once the cap is noted, ordinary lines are left out without trying their size, so a
            // short one cannot slip in behind the note.
            if (!state.cap_noted && take(line.text, cap)) {
                continue;
            }
            all_written = false;
            if (!state.cap_noted) {
                state.cap_noted = true;
                // The note itself may pass the cap. Where kept lines are to follow, it must leave
                // room for the closing note and for what the shares have reserved. If it does not
                // fit it is dropped, yet cap_noted stays set and it is not tried again for this
                // file.
                take(cap_note(spec, local),
                     spec.KeptPastCap.empty()
                         ? bound
                         : bound - static_cast<int64_t>(closing.size()) - shares.Reserved());
            }
            continue;
        }
        // Below the cap a kept line is treated like an ordinary one and Admit is not asked.
        if (take(line.text, cap)) {
            continue;
        }
        const int64_t length = static_cast<int64_t>(line.text.size());
        switch (shares.Admit(line.owner, length, size)) {
            case CLogRoomShares::Verdict::Written:
                take(line.text, bound);
                break;
            case CLogRoomShares::Verdict::Counted:
                all_written = false;
                // Where an owner's lines begin to be left out, the file says so at once.
                take(shares.TakeStartNotes(local), bound);
                break;
            // The closing note may use the bytes that SetRoom was told to leave free. With
            // bound_noted set, the rest of this batch and later batches for the same file add no
            // more lines.
            case CLogRoomShares::Verdict::Full:
                all_written = false;
                state.cap_noted = true;
                state.bound_noted = true;
                take(closing, bound);
                break;
        }
    }
    return chunk;
}

CLogFileWriter::Outcome CLogFileWriter::AppendTo(const CStdStr& path, const CLogFileSpec& spec,
                                                 const CLogFileLines& lines, const std::tm& local,
                                                 bool& all_written) {
    all_written = false;
    int64_t size = 0;
    if (examine(path, size) == Target::Discard) {
        return Outcome::Discarded;
    }
    // A new file, one cut short or replaced, or a cap changed meanwhile starts without notes;
    // what the last file left out is counted in it first.
    const bool same_file =
        path == m_strNotedPath && size >= m_nNotedSize && spec.MaxSizeKB == m_nNotedCapKB;
    // Must run before m_state and m_strNotedPath are replaced, as the summaries are made from the
    // former and go to the file named by the latter.
    if (!same_file) {
        WriteSummaries(local);
    }
    // FitLines works on a copy. If the write fails, m_state is as before, so a cap note lost with
    // the chunk is made again for the next batch.
    FileState state = same_file ? m_state : FileState();
    const CStdStr chunk = FitLines(spec, lines, local, size, state, all_written);
    // With nothing to add the file is not opened, but the state is still stored below, so counts
    // of lines left out are not forgotten.
    if (!chunk.empty()) {
        switch (append_to(path, chunk, m_nError)) {
            case Append::Written:
                break;
            case Append::NotOpened:
                all_written = false;
                return Outcome::NotOpened;
            case Append::Failed:
                all_written = false;
                return Outcome::Failed;
        }
    }
    m_strNotedPath = path;
    // The length the file should now have. If it was 5000 and the next look finds 1200, the file
    // was cut short or replaced and starts afresh; 6000 still passes as the same file.
    m_nNotedSize = size + static_cast<int64_t>(chunk.size());
    m_nNotedCapKB = spec.MaxSizeKB;
    m_state = std::move(state);
    return Outcome::Written;
}

void CLogFileWriter::WriteSummaries(const std::tm& local) {
    if (m_strNotedPath.empty() || !m_state.shares.HasLeftOut()) {
        return;
    }
    const CStdStr text = m_state.shares.TakeSummaries(local);
    int64_t size = 0;
    // Room for them was set aside below the bound of the file as it was last written; a file
    // replaced meanwhile is not theirs.
    if (examine(m_strNotedPath, size) != Target::Write || size < m_nNotedSize ||
        size + static_cast<int64_t>(text.size()) > g_LogFileBound(m_nNotedCapKB)) {
        return;
    }
    // A failure here is not counted among the lost lines; only the noted size stays as it was.
    int ignored = 0;
    if (append_to(m_strNotedPath, text, ignored) == Append::Written) {
        m_nNotedSize = size + static_cast<int64_t>(text.size());
    }
}

// Takes the lock that WriteSummaries needs and lets no std::exception out to the caller.
void CLogFileWriter::Finish(const std::tm& local) {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        WriteSummaries(local);
    } catch (const std::exception&) {
    }
}

void CLogFileWriter::Finish() { Finish(g_LogLocalTimeNow()); }

// False does not always mean a failed write: it also comes back when logging is off or when the
// cap left out part of a batch that was otherwise written.
bool CLogFileWriter::Append(const CLogFileSpec& spec, const CLogFileLines& lines,
                            const std::tm& local) {
    if (!spec.Enabled) {
        return false;
    }
    try {
        CStdStr name = g_ExpandLogFileName(spec.FileName, local, spec.TwoDigitFields);
        // The check is made on the expanded name, the one that reaches the disk. The default name
        // must pass it too; if it does not, the call ends before the lines could be counted as
        // lost.
        if (!g_IsSafeLogFileName(name)) {
            name = g_ExpandLogFileName(spec.DefaultFileName, local, spec.TwoDigitFields);
            if (!g_IsSafeLogFileName(name)) {
                return false;
            }
        }
        const CStdStr path = g_GetAppPath() + spec.Directory + "/" + name;
        // Held from measuring the file to storing its new state, so two batches of this writer
        // cannot both claim the same room.
        std::lock_guard<std::mutex> lock(m_mutex);
        // After lines were lost, the file says so before the next ones.
        CLogFileLines noted;
        if (m_nLinesLost > 0) {
            CStdStr text;
            text.Format("%llu lines of this log could not be written before this one: %s.",
                        static_cast<unsigned long long>(m_nLinesLost),
                        ErrorText(m_nLostError).c_str());
            // The note is an ordinary line without an owner, so the cap can leave it out. The
            // count is cleared only after a write succeeds; until then each new batch starts with
            // a fresh note.
            noted.push_back({g_MakeLogLine(kNoteCategory, text, local), false, CLogOwner()});
            noted.insert(noted.end(), lines.begin(), lines.end());
        }
        const CLogFileLines& batch = noted.empty() ? lines : noted;
        bool all_written = false;
        Outcome outcome = AppendTo(path, spec, batch, local, all_written);
        // The log directory is missing or unwritable: the installation directory takes the lines.
        // After a failed write (a full disk) another file on that disk would fare no better.
        if (outcome == Outcome::NotOpened) {
            outcome = AppendTo(name, spec, batch, local, all_written);
        }
        if (outcome == Outcome::Written) {
            if (m_nLinesLost > 0) {
                g_SayOnConsole("TULM: The log file " + path + " is written again.");
                m_nLinesLost = 0;
            }
            return all_written;
        }
        // A discarded batch, such as one aimed at a directory, is not counted as lost.
        // lines.size() leaves out the note put in front: 3 lines lost and then a failed batch of 2
        // make 5.
        if (outcome != Outcome::Discarded) {
            NoteLost(path, lines.size());
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

CStdStr CLogFileWriter::ErrorText(int error) {
    return error != 0 ? CStdStr(std::generic_category().message(error)) : CStdStr("unknown error");
}

// m_nLostError keeps the error that began the run, and both the console and the later note in the
// log name it. Further failures only raise the count.
void CLogFileWriter::NoteLost(const CStdStr& path, size_t lines) {
    // Said where the operator looks when the log cannot be: the daemon's console, which a
    // service manager keeps in its journal. Once for each run of lost lines.
    if (m_nLinesLost == 0) {
        m_nLostError = m_nError;
        g_SayOnConsole("TULM ERROR: The log file " + path +
                       " cannot be written: " + ErrorText(m_nLostError) +
                       ". Its lines are lost until it can be written "
                       "again.");
    }
    m_nLinesLost += lines;
}

bool CLogFileWriter::Append(const CLogFileSpec& spec, const CLogFileLines& lines) {
    return Append(spec, lines, g_LogLocalTimeNow());
}

// Log gets mode 0755 and the levels below it get mode. An empty sub_directory makes Log alone.
bool g_CreateLogDirectory(const CStdStr& sub_directory, unsigned mode) {
    try {
        CStdStr path = g_GetAppPath() + "Log";
        if (!make_directory(path, 0755)) {
            return false;
        }
        size_t start = 0;
        while (start <= sub_directory.size()) {
            size_t end = sub_directory.find('/', start);
            if (end == std::string::npos) {
                end = sub_directory.size();
            }
            // Skips empty parts, so "a//b" makes Log/a and then Log/a/b. The levels are made one
            // by one because mkdir does not create missing parents.
            if (end > start) {
                path += "/" + sub_directory.substr(start, end - start);
                if (!make_directory(path, mode)) {
                    return false;
                }
            }
            start = end + 1;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
