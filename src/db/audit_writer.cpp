#include "db/audit_writer.h"

#include <ctime>
#include <utility>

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
        const bool written = SQLiteConnection().insert_audit_row(row);
        lock.lock();
        m_nFailed += written ? 0 : 1;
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
    m_done.wait(lock, [this, target] { return m_nWritten >= target || !m_thread.joinable(); });
}

void CAuditWriter::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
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
        if (m_queue.empty()) {
            return;
        }
        std::vector<AuditRow> batch;
        while (!m_queue.empty() && batch.size() < kBatchRows) {
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        lock.unlock();
        const bool written = SQLiteConnection().insert_audit_rows(batch);
        if (written) {
            HoldToBound(batch.size());
        }
        lock.lock();
        if (!written) {
            m_nFailed += static_cast<int64_t>(batch.size());
        }
        m_nWritten += batch.size();
        m_done.notify_all();
    }
}

void CAuditWriter::HoldToBound(size_t written) {
    if (m_nRows < 0) {
        m_nRows = SQLiteConnection().count_audit_rows();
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
    if (m_nRows > bound && db.trim_audit_rows(bound - bound / 10)) {
        m_nRows = db.count_audit_rows();
    }
}
