#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite_connection.h"

// Writes audit rows behind the sessions that raise them. One row in a transaction of its own
// (the table has five indexes: a log frame per page touched) holds a session longer than a small
// transfer takes; here a thread of its own writes whatever has queued meanwhile in one
// transaction, in the order the rows came. Rows keep the time they were added at.
// The table is held to a bound: once a write takes it past kMaxRows rows, rows are removed until
// a tenth of that room is free again, sign-in rows of every domain before any other rows, the
// domains and accounts with the most of them first (SQLiteConnection::trim_audit_rows).
class CAuditWriter {
public:
    static constexpr int64_t kMaxRows = 1000000;

    // The process's writer; its thread starts with the first row.
    static CAuditWriter& Instance();

    // Tests bound the table lower.
    explicit CAuditWriter(int64_t max_rows = kMaxRows) : m_nMaxRows(max_rows) {}
    // The same for the process's writer, before its first row (tests of the daemon).
    void SetMaxRows(int64_t max_rows) { m_nMaxRows = max_rows; }
    // Writes what is left.
    ~CAuditWriter();
    CAuditWriter(const CAuditWriter&) = delete;
    CAuditWriter& operator=(const CAuditWriter&) = delete;

    // Queues the row, stamped with the local time now unless it has a time. When the queue is
    // full the caller waits for room: rows are never dropped.
    void Add(AuditRow row);
    // Returns once every row added before the call is written (or failed to be).
    void Flush();
    // Writes what is left and ends the thread; rows added from then on are written at once.
    void Stop();

    // Rows that could not be written since the start.
    int64_t Failed() const;

private:
    void Run();
    // Counts a write of rows; expects m_mutex held. Answers the system log's line for the first
    // loss after writes went through, or for the first write that went through after losses
    // (with their count), and "" otherwise.
    std::string NoteWrite(bool written, size_t rows, int failure);
    static void Log(const std::string& line);
    // Called by the writer's thread after each batch it wrote.
    void HoldToBound(size_t written);

    static constexpr size_t kMaxQueued = 10000;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<AuditRow> m_queue;
    uint64_t m_nAdded = 0;
    uint64_t m_nWritten = 0;
    int64_t m_nFailed = 0;
    // Rows lost since the last write that went through.
    int64_t m_nLosing = 0;
    bool m_bStopping = false;
    std::thread m_thread;
    std::atomic<int64_t> m_nMaxRows;
    // The table's rows as last counted and written since; -1 before the first count. The
    // administration site may remove rows meanwhile, so it is counted again before a trim.
    int64_t m_nRows = -1;
};
