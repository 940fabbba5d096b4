/*
 * Routes each line of a domain's log to an in-memory screen buffer and to a file queue, as the
 * domain's option switches say. One timer takes the queue as a batch and appends it to the day's
 * file; another zips old files. After construction the timer handlers and their pending counts run
 * on one strand, while the screen, queue, early lines and file writer each have their own mutex;
 * m_mutex_file is taken before m_mutex_queue. Close flushes what is queued, then a third timer
 * polls until no other handler is pending and the object deletes itself.
 */
#include "config/domain_log.h"

#include <sys/stat.h>
// libzip's header by its full path: minizip's directory, which the build puts on the include
// path, holds another zip.h.
#include <zip.h>

#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/io_service.h"

namespace fs = boost::filesystem;

namespace {

// The switch lookup in AddLog computes option indexes from the distance to the first category, so
// the categories must stay contiguous between these two bounds.
constexpr int kFirstCategory = DOMAIN_LOG_MESSAGE;
constexpr int kLastCategory = DOMAIN_LOG_OTHER_ERROR;
constexpr size_t kScreenKeep = 4096;
// Start-up reports only: a domain without options for longer has no use for more.
constexpr size_t kEarlyKeep = 64;
// In seconds. A file written exactly this long ago still waits for a later pass.
constexpr int64_t kCompressAge = 86400;
constexpr int kMaxArchiveNumber = 20;
const char kDefaultFileName[] = "%Y-%M-%D.log";
// The lines that callers mark exempt from the cap, as the note at the cap names them.
const char kKeptPastCap[] = "sign-ins, blocks, transfers, deletions and renames";

// Only the value 1 counts as on; any other number is off.
bool is_switch_on(COptionManager& options, int index) { return options.GetOptionVal(index) == 1; }

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // tail. For "a.log" and ".log" the comparison starts at 5 - 4 = 1.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CDomainLog::CDomainLog(const CStdStr& domain) : CDomainLog(domain, Timing()) {}

CDomainLog::CDomainLog(const CStdStr& domain, const Timing& timing)
    : CMultiBase<CDomainLog>(domain),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timer_writer(g_io_service()),
      m_timer_close(g_io_service()),
      m_timer_compress(g_io_service()),
      m_timing(timing) {
    // Without the directory no timer is armed and both pending counts stay 0, so the first poll
    // after Close can delete the log.
    if (!g_CreateLogDirectory("Domains/" + m_strDomain, 0700)) {
        return;
    }
    m_bWriterRunning = true;
    ArmCompression(m_timing.FirstCompression);
    ArmWriter();
}

CDomainLog::~CDomainLog() = default;

CStdStr CDomainLog::GetLogDirectory() const {
    return g_GetAppPath() + "Log/Domains/" + m_strDomain + "/";
}

void CDomainLog::ArmWriter() {
    // Counted before the wait starts: on a running service the handler may come at once.
    ++m_nPendingWriter;
    m_timer_writer.expires_after(m_timing.WriterPeriod);
    m_timer_writer.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_timer(error); }));
}

void CDomainLog::ArmCompression(std::chrono::milliseconds delay) {
    // Counted before the wait starts: on a running service the handler may come at once.
    ++m_nPendingCompression;
    m_timer_compress.expires_after(delay);
    m_timer_compress.async_wait(
        boost::asio::bind_executor(m_strand, [this](const boost::system::error_code& error) {
            // Counted down before the handler runs, since that handler may arm the next wait and
            // count it up again.
            --m_nPendingCompression;
            compress_handle_timer(error);
        }));
}

void CDomainLog::ArmClose() {
    m_timer_close.expires_after(m_timing.ClosePoll);
    m_timer_close.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

void CDomainLog::AddLog(int category, const CStdStr& text, Cap cap, const CLogOwner& owner) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    // Early lines are swapped out under the lock, so just one caller gets them, and logged after
    // it is released. They go ahead of the caller's own line and are formatted only now, under the
    // switches in force now.
    std::deque<EarlyLine> early;
    {
        std::lock_guard<std::mutex> lock(m_mutex_early);
        if (!options.valid()) {
            // Once 64 lines wait, further ones are dropped, so the earliest reports are the ones
            // kept.
            if (m_earlyLines.size() < kEarlyKeep) {
                m_earlyLines.push_back({category, text, cap, owner});
            }
            return;
        }
        early.swap(m_earlyLines);
    }
    for (const EarlyLine& line : early) {
        AddLog(*options.get(), line.category, line.text, line.cap, line.owner);
    }
    AddLog(*options.get(), category, text, cap, owner);
}

void CDomainLog::AddLog(COptionManager& options, int category, const CStdStr& text, Cap cap,
                        const CLogOwner& owner) {
    bool to_file = false;
    bool to_screen = false;
    if (category >= kFirstCategory && category <= kLastCategory) {
        // The switches lie in pairs, file then screen, so neighbouring categories are two indexes
        // apart: category 3 gives 2 * (3 - 1) = 4.
        const int offset = 2 * (category - kFirstCategory);
        to_file = is_switch_on(options, DomainOption::Message_Log_File_Enable + offset);
        to_screen = is_switch_on(options, DomainOption::Message_Log_Scrn_Enable + offset);
    }
    if (!to_file && !to_screen) {
        return;
    }
    const CStdStr line = g_MakeLogLine(category, text);
    if (to_screen) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
        // Tested before the push and with ">", so the buffer levels out at 4097 lines: at 4097 one
        // is removed and one added.
        if (m_screenLog.size() > kScreenKeep) {
            m_screenLog.pop_front();
        }
        m_screenLog.push_back(line);
    }
    // Without a writer the queue would only grow.
    if (to_file && m_bWriterRunning) {
        bool first_line = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex_queue);
            first_line = m_fileQueue.empty();
        }
        // The options are read outside the queue lock, which is never held with the option
        // manager's.
        CLogFileSpec spec;
        // Only a line that finds the queue empty pays for reading the options; later lines of the
        // batch share its settings.
        if (first_line) {
            spec = ReadFileSpec(options);
        }
        std::lock_guard<std::recursive_mutex> lock(m_mutex_queue);
        // Another thread may have begun the batch while the options were read. Its settings then
        // stand, so the queue is tested again under the lock.
        if (first_line && m_fileQueue.empty()) {
            m_batchSpec = std::move(spec);
        }
        m_fileQueue.push_back({line, cap == Cap::Exempt, owner});
    }
}

void CDomainLog::AddWebLog(int category, const CStdStr& text, long id, Cap cap,
                           const CLogOwner& owner) {
    // Session 42 gives "(0000042) "; no session gives "(0000000) ".
    if (id == -1) {
        id = 0;
    }
    CStdStr prefix;
    prefix.Format("(%07ld) ", id);
    AddLog(category, prefix + text, cap, owner);
}

CStdStr CDomainLog::GetAllLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
    CStdStr all;
    for (const std::string& line : m_screenLog) {
        all += line;
    }
    return all;
}

void CDomainLog::ClearScreenLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
    m_screenLog.clear();
}

CStdStr CDomainLog::GetCurrentTime() { return g_LogTimeStamp(g_LogLocalTimeNow()); }

CLogFileSpec CDomainLog::ReadFileSpec(COptionManager& options) {
    CLogFileSpec spec;
    spec.Enabled = options.GetOptionVal(DomainOption::Enable_Logfile) == 1;
    spec.FileName = options.GetOptionStr(DomainOption::Logfile_Name);
    spec.DefaultFileName = kDefaultFileName;
    spec.MaxSizeKB = options.GetOptionVal(DomainOption::Logfile_Maxsize);
    spec.TwoDigitFields = true;
    spec.KeptPastCap = kKeptPastCap;
    return spec;
}

bool CDomainLog::LookUpFileSpec(CLogFileSpec& spec) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    if (!options.valid()) {
        return false;
    }
    // ReadFileSpec leaves Directory unset, so each user of its result that appends to a file must
    // fill it in, as here and in TakeQueue.
    spec = ReadFileSpec(*options.get());
    spec.Directory = "Log/Domains/" + m_strDomain;
    return true;
}

CLogFileSpec CDomainLog::DayFileSpec() {
    CLogFileSpec spec;
    if (!LookUpFileSpec(spec)) {
        spec.FileName = kDefaultFileName;
        spec.DefaultFileName = kDefaultFileName;
        spec.TwoDigitFields = true;
    }
    return spec;
}

std::vector<std::string> CDomainLog::ListLogDays() {
    return g_ListLogDays(GetLogDirectory(), DayFileSpec());
}

bool CDomainLog::ReadLogDay(const std::string& day, int64_t before, const std::string& filter,
                            CLogWindow& window) {
    return g_ReadLogDay(GetLogDirectory(), DayFileSpec(), day, before, filter, window);
}

CDomainLog::Batch CDomainLog::TakeQueue(CLogFileSpec* batch_spec) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_queue);
    Batch batch;
    batch.swap(m_fileQueue);
    // Only Close asks for the noted settings; the periodic writer passes null because it looks up
    // current ones.
    if (batch_spec) {
        *batch_spec = m_batchSpec;
        batch_spec->Directory = "Log/Domains/" + m_strDomain;
    }
    return batch;
}

void CDomainLog::WriteLog(const CStdStr& text) {
    CLogFileSpec spec;
    if (!LookUpFileSpec(spec)) {
        return;
    }
    // This bypasses the queue, so the text can reach the file ahead of lines logged earlier but
    // still queued. It is not exempt from the size cap.
    std::lock_guard<std::mutex> lock(m_mutex_file);
    m_writer.Append(spec, {{text, false}});
}

void CDomainLog::handle_timer(const boost::system::error_code& error) {
    --m_nPendingWriter;
    if (error) {
        return;
    }
    try {
        CLogFileSpec spec;
        // Looked up before m_mutex_file is taken: Close takes that mutex while the registry holds
        // its lock, so the opposite order here could leave both threads waiting for each other.
        const bool have_options = LookUpFileSpec(spec);
        std::lock_guard<std::mutex> lock(m_mutex_file);
        // The queue is emptied even when the options are gone; that batch is then dropped, which
        // keeps the queue from growing.
        const Batch batch = TakeQueue(nullptr);
        if (have_options) {
            m_writer.Append(spec, batch);
        }
    } catch (const std::exception&) {
        // The batch is lost; the next run goes on.
    }
    ArmWriter();
}

void CDomainLog::Close() {
    // The registry calls this under its lock, so the option manager may not be looked up here:
    // the batch goes out with the settings noted when it began.
    try {
        std::lock_guard<std::mutex> lock(m_mutex_file);
        CLogFileSpec spec;
        const Batch batch = TakeQueue(&spec);
        m_writer.Append(spec, batch);
        m_writer.Finish();
    } catch (const std::exception&) {
    }
    // The writer may be re-arming its timer at this moment; timers are safe only on the strand.
    boost::asio::post(m_strand, [this] {
        m_timer_writer.cancel();
        m_timer_compress.cancel();
        ArmClose();
    });
}

void CDomainLog::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // A compression wait that had already expired would still reach the log, so it is waited
    // for like the writer.
    if (m_nPendingWriter != 0 || m_nPendingCompression != 0) {
        m_timer_writer.cancel();
        m_timer_compress.cancel();
        ArmClose();
        return;
    }
    delete this;  // the registry handed ownership over with Close
}

void CDomainLog::compress_handle_timer(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // A false answer, for a domain without options, ends the cycle, since the timer is armed again
    // only here.
    if (CompressLogFiles()) {
        ArmCompression(m_timing.CompressionPeriod);
    }
}

bool CDomainLog::CompressLogFiles() {
    std::vector<fs::path> entries;
    try {
        // The names are collected first because the loop below adds archives to this directory and
        // removes logs from it.
        for (fs::directory_iterator it(GetLogDirectory().c_str()), end; it != end; ++it) {
            entries.push_back(it->path());
        }
    } catch (const std::exception&) {
        return true;
    }
    {
        // The block ends the hold on the option manager before the slow zipping starts.
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (!options.valid()) {
            return false;
        }
        if (options->GetOptionVal(DomainOption::Logfile_Compress) != 1) {
            return true;
        }
    }
    try {
        const std::time_t now = std::time(nullptr);
        for (const fs::path& entry : entries) {
            const std::string name = entry.filename().string();
            if (!ends_with(name, ".log")) {
                continue;
            }
            // A link planted in the directory must not carry another file into an archive.
            boost::system::error_code status_error;
            if (!fs::is_regular_file(fs::symlink_status(entry, status_error)) || status_error) {
                continue;
            }
            const std::time_t written = fs::last_write_time(entry);
            if (static_cast<int64_t>(now) - static_cast<int64_t>(written) <= kCompressAge) {
                continue;
            }
            if (!CompressFile(entry.string(), name)) {
                // After one failure the pass stops and the remaining files wait for the next one.
                // A log is removed only once its archive has been closed successfully.
                break;
            }
            fs::remove(entry);
        }
    } catch (const std::exception&) {
        // The rest waits for the next pass.
    }
    return true;
}

CStdStr CDomainLog::ChooseArchiveName(const CStdStr& log_path) {
    CStdStr archive = log_path + ".zip";
    // For "a.log" the names tried are "a.log.zip", "a.log-1.zip" and so on up to "a.log-20.zip".
    // That last name is returned without a test; if its archive already holds the entry,
    // zip_file_add refuses the duplicate and the log stays.
    for (int number = 1; number <= kMaxArchiveNumber && fs::exists(archive.c_str()); ++number) {
        archive.Format("%s-%d.zip", log_path, number);
    }
    return archive;
}

bool CDomainLog::CompressFile(const CStdStr& log_path, const CStdStr& entry_name) {
    const CStdStr archive_path = ChooseArchiveName(log_path);
    int error_code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE, &error_code);
    if (!archive) {
        return false;
    }
    // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close, so the log
    // must stay in place until then.
    zip_source_t* source = zip_source_file(archive, log_path.c_str(), 0, -1);
    if (!source) {
        zip_discard(archive);
        return false;
    }
    if (zip_file_add(archive, entry_name.c_str(), source, 0) < 0) {
        // The archive owns the source only after a successful add, so on failure it is freed here.
        zip_source_free(source);
        zip_discard(archive);
        return false;
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the handle open, so it still has to be discarded.
        zip_discard(archive);
        return false;
    }
    // Archives hold the same lines as the log files, which are private to the server.
    ::chmod(archive_path.c_str(), 0600);
    return true;
}
