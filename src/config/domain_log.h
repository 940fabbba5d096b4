#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "config/domain_log_days.h"
#include "config/log_line.h"
#include "core/registry.h"
#include "core/std_string.h"

class COptionManager;

// Categories of the domain log; each has a file switch (domain option 48 + 2c) and a screen
// switch (49 + 2c).
enum DomainLogCategory : int {
    DOMAIN_LOG_MESSAGE = 1,
    DOMAIN_LOG_SECURITY = 2,
    DOMAIN_LOG_FTP_COMMAND = 3,
    DOMAIN_LOG_FTP_RESPONSE = 4,
    DOMAIN_LOG_WEB_COMMAND = 5,
    DOMAIN_LOG_WEB_RESPONSE = 6,
    DOMAIN_LOG_SSH_COMMAND = 7,
    DOMAIN_LOG_SSH_RESPONSE = 8,
    DOMAIN_LOG_ODBC_ERROR = 9,
    DOMAIN_LOG_MYSQL_ERROR = 10,
    DOMAIN_LOG_LUA_ERROR = 11,
    DOMAIN_LOG_MAIL_ERROR = 12,
    DOMAIN_LOG_FILE_ERROR = 13,
    DOMAIN_LOG_OTHER_ERROR = 14,
};

// The log of one domain. Lines go to a screen buffer for the administration pages and to a queue
// that a timer appends to Log/Domains/<domain>/<dated name> once a second; a second timer zips
// log files that have not been written for a day.
class CDomainLog : public CMultiBase<CDomainLog> {
public:
    // Whether the size cap of the day's file may drop a line. Exempt lines go on past the cap,
    // up to the file's hard bound, so that a flood of other lines cannot hide them: only lines a
    // client cannot make at will, such as sign-ins, blocks, transfers, deletions and renames.
    // Connections without a sign-in and failed requests are not among them. Each exempt line
    // names its owner, the account or address whose share of that room it takes.
    enum class Cap { Applies, Exempt };

    // Tests shorten these.
    struct Timing {
        std::chrono::milliseconds WriterPeriod{1000};
        std::chrono::milliseconds FirstCompression{1000};
        std::chrono::milliseconds CompressionPeriod{36000 * 1000};
        std::chrono::milliseconds ClosePoll{100};
    };

    explicit CDomainLog(const CStdStr& domain);
    CDomainLog(const CStdStr& domain, const Timing& timing);
    ~CDomainLog() override;

    // Goes nowhere while the domain has no option manager, or for a category outside 1..14.
    void AddLog(int category, const CStdStr& text, Cap cap = Cap::Applies,
                const CLogOwner& owner = CLogOwner());
    // The same for a caller that already holds the domain's option manager and so must not look
    // it up again.
    void AddLog(COptionManager& options, int category, const CStdStr& text, Cap cap = Cap::Applies,
                const CLogOwner& owner = CLogOwner());
    // Puts "(%07d) " with the web session's id in front of the text; -1 (no session) shows as 0.
    void AddWebLog(int category, const CStdStr& text, long id, Cap cap = Cap::Applies,
                   const CLogOwner& owner = CLogOwner());

    CStdStr GetAllLog();
    void ClearScreenLog();

    // Writes out the lines still queued and lets the log delete itself once no writer run is
    // pending. The caller does not use the log afterwards.
    void Close() override;

    void handle_timer(const boost::system::error_code& error);
    void handle_close(const boost::system::error_code& error);
    void compress_handle_timer(const boost::system::error_code& error);

    CStdStr GetCurrentTime();
    // Appends the text to today's log file as the domain's options say.
    void WriteLog(const CStdStr& text);

    // One compression pass: every ".log" file of the domain's log directory last written more
    // than a day ago goes into a zip archive beside it and is removed, when domain option 135
    // Logfile_Compress is 1. False when the domain has no option manager.
    bool CompressLogFiles();

    // Log/Domains/<domain> under the installation directory, with a trailing "/".
    CStdStr GetLogDirectory() const;

    // The days of the domain's log files, newest first, and a window of one day's lines, found
    // by the file name the domain's options give now and by the default name.
    std::vector<std::string> ListLogDays();
    bool ReadLogDay(const std::string& day, int64_t before, const std::string& filter,
                    CLogWindow& window);

private:
    using Batch = CLogFileLines;

    static CLogFileSpec ReadFileSpec(COptionManager& options);
    bool LookUpFileSpec(CLogFileSpec& spec);
    // The domain's file settings, or the defaults while it has no option manager.
    CLogFileSpec DayFileSpec();
    // Empties the queue; the caller holds m_mutex_file so batches keep their order.
    Batch TakeQueue(CLogFileSpec* batch_spec);
    void ArmWriter();
    void ArmCompression(std::chrono::milliseconds delay);
    void ArmClose();
    static CStdStr ChooseArchiveName(const CStdStr& log_path);
    static bool CompressFile(const CStdStr& log_path, const CStdStr& entry_name);

    struct EarlyLine {
        int category;
        CStdStr text;
        Cap cap;
        CLogOwner owner;
    };

    std::deque<std::string> m_screenLog;
    // Lines that came before the domain's options were loaded (a settings or event file read
    // at start-up); they are logged with the first line that finds the options.
    std::deque<EarlyLine> m_earlyLines;
    std::mutex m_mutex_early;
    Batch m_fileQueue;
    // The file settings when the first line of the queued batch came; Close writes with them,
    // since it may not look up the option manager.
    CLogFileSpec m_batchSpec;
    std::recursive_mutex m_mutex_screen;
    std::recursive_mutex m_mutex_queue;
    // Held from taking a batch to the end of its append.
    std::mutex m_mutex_file;
    // Applies the cap to each line as its flag says.
    CLogFileWriter m_writer;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer_writer;
    boost::asio::steady_timer m_timer_close;
    boost::asio::steady_timer m_timer_compress;
    int32_t m_nPendingWriter = 0;
    int32_t m_nPendingCompression = 0;
    // False when the log directory could not be made: no writer runs, so nothing is queued.
    bool m_bWriterRunning = false;
    Timing m_timing;
};
