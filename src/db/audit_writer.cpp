/*
 * Carries audit rows from the threads that raise them to SQLite through one queue and one writer
 * thread. Add queues a row under m_mutex and starts the thread when none runs; Run takes batches,
 * writes them with the mutex released and advances m_nWritten, which Flush waits on. NoteWrite
 * keeps the loss counts and words the log line, and HoldToBound trims the table after a successful
 * batch. Once Stop has been called, Add writes in the calling thread instead.
 */
#include "db/audit_writer.h"

#include <ctime>
#include <utility>

#include "config/system_log.h"

namespace {

// At most this many rows go into one transaction: a reader of the table waits no longer.
constexpr size_t kBatchRows = 500;

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, length);
}

}  // namespace

CAuditWriter& CAuditWriter::Instance() {
    static CAuditWriter writer;
    return writer;
}

CAuditWriter::~CAuditWriter() { Stop(); }

void CAuditWriter::Add(AuditRow row) {
    if (row.time.empty()) {
        row.time = local_time_now();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping) {
        lock.unlock();
        int failure = 0;
        const bool written = SQLiteConnection().insert_audit_rows({row}, &failure);
        lock.lock();
        const std::string line = NoteWrite(written, 1, failure);
        lock.unlock();
        Log(line);
        return;
    }
    m_done.wait(lock, [this] { return m_queue.size() < kMaxQueued; });
    m_queue.push_back(std::move(row));
    ++m_nAdded;
    if (!m_thread.joinable()) {
        m_thread = std::thread(&CAuditWriter::Run, this);
    }
    m_wake.notify_one();
}

void CAuditWriter::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_nAdded;
    // The target is fixed on entry, so rows added later do not prolong the wait. Without a thread
    // to wait for, the call returns at once.
    m_done.wait(lock, [this, target] { return m_nWritten >= target || !m_thread.joinable(); });
}

void CAuditWriter::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        // Taking the thread out under the lock lets the join run without the mutex, which Run
        // needs to finish; a second Stop finds nothing to join.
        thread.swap(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    m_done.notify_all();
}

int64_t CAuditWriter::Failed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nFailed;
}

void CAuditWriter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_bStopping; });
        // The queue is looked at before the stop flag matters, so rows still queued at Stop are
        // written before the thread ends.
        if (m_queue.empty()) {
            return;
        }
        std::vector<AuditRow> batch;
        while (!m_queue.empty() && batch.size() < kBatchRows) {
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        lock.unlock();
        int failure = 0;
        const bool written = SQLiteConnection().insert_audit_rows(batch, &failure);
        if (written) {
            HoldToBound(batch.size());
        }
        lock.lock();
        const std::string line = NoteWrite(written, batch.size(), failure);
        if (!line.empty()) {
            lock.unlock();
            Log(line);
            lock.lock();
        }
        // Failed batches count too; otherwise a failed write would leave Flush waiting for rows
        // that never arrive.
        m_nWritten += batch.size();
        m_done.notify_all();
    }
}

std::string CAuditWriter::NoteWrite(bool written, size_t rows, int failure) {
    if (written) {
        if (m_nLosing == 0) {
            return std::string();
        }
        const std::string line = "The audit database takes rows again; " +
                                 std::to_string(m_nLosing) +
                                 " rows could not be written before and are lost.";
        m_nLosing = 0;
        return line;
    }
    m_nFailed += static_cast<int64_t>(rows);
    // Only the first failure in a row yields a line: lost batches of 500 and 20 are announced
    // once, and the next successful write reports 520.
    const bool first = m_nLosing == 0;
    m_nLosing += static_cast<int64_t>(rows);
    if (!first) {
        return std::string();
    }
    // A disk filled by others would otherwise take the record of what happened meanwhile
    // without a trace.
    return "The audit database " + SQLiteConnection::DatabasePath() + " did not take " +
           std::to_string(rows) + (rows == 1 ? " row" : " rows") + " (" + sqlite3_errstr(failure) +
           "); rows are lost until it takes them again, and how many is logged then.";
}

void CAuditWriter::Log(const std::string& line) {
    if (!line.empty() && CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(4, line);
    }
}

void CAuditWriter::HoldToBound(size_t written) {
    if (m_nRows < 0) {
        m_nRows = SQLiteConnection().count_audit_rows();
        // A failed count leaves m_nRows negative, so the next batch counts again.
        if (m_nRows < 0) {
            return;
        }
    } else {
        m_nRows += static_cast<int64_t>(written);
    }
    const int64_t bound = m_nMaxRows;
    if (m_nRows <= bound) {
        return;
    }
    SQLiteConnection db;
    m_nRows = db.count_audit_rows();
    // Trimming below the bound spaces the trims out: a bound of 1000000 is cut to 900000, leaving
    // room for 100000 rows.
    if (m_nRows > bound && db.trim_audit_rows(bound - bound / 10)) {
        m_nRows = db.count_audit_rows();
    }
}
