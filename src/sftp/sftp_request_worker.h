#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "core/std_string.h"

// Answers a session's SFTP requests on a thread of its own, beside the thread that runs the
// SSH connection: decryption, MACs and packets on one, file reads and writes on the other.
//
// The connection thread adds what the client sends and takes the replies; the worker calls
// `process` (which answers the complete requests at the front of its input, as
// ssh_sftp_process::Process does) and calls `wake` whenever replies or the end become ready,
// from its own thread. Replies keep the order of the requests.
class CSftpRequestWorker {
public:
    using ProcessFn = std::function<int(const CStdStr& input, CStdStr& out)>;
    using WakeFn = std::function<void()>;

    // Input held unanswered (whether waiting or being answered), and replies not yet taken,
    // beyond which the worker stops taking more: a client that sends without reading is held
    // back by its SSH window instead.
    static constexpr size_t kMaxInput = 2 * 1024 * 1024;
    static constexpr size_t kMaxOutput = 512 * 1024;
    // A worker that has waited this long for input or for its replies to be taken, after more
    // than kTrimAfterBytes went through it, frees its idle buffers and gives its heap's free end
    // back to the system: the heap keeps what a flood of requests and replies churned through it
    // until the session ends otherwise, while a busy worker never waits that long.
    static constexpr std::chrono::milliseconds kIdleTrimWait{200};
    static constexpr size_t kTrimAfterBytes = 1024 * 1024;

    CSftpRequestWorker(ProcessFn process, WakeFn wake);
    ~CSftpRequestWorker();

    CSftpRequestWorker(const CSftpRequestWorker&) = delete;
    CSftpRequestWorker& operator=(const CSftpRequestWorker&) = delete;

    // Takes as much of the bytes as there is room for; the number taken.
    size_t Add(const char* data, size_t size);
    // The same for a buffer: what is taken is moved out of data.
    size_t Add(CStdStr& data);
    struct State {
        // Replies were moved to out.
        bool took = false;
        // Input is waiting or being answered (a request still incomplete does not count).
        bool busy = false;
        // A request ended the session (its replies so far are taken all the same).
        bool ended = false;
        // How many bytes Add would take now.
        size_t room = 0;
    };
    // Moves the replies ready so far to the end of out, and tells how the worker stands.
    State Take(CStdStr& out);
    // Stops the thread; input not yet answered is dropped.
    void Stop();

private:
    void Run();
    // Waits on m_changed until ready() holds. Once the wait has been long and enough has gone
    // through since the last trim, release() frees the worker's own idle buffers and the heap is
    // trimmed. lock is m_lock, held.
    template <typename Ready, typename Release>
    void WaitTrimming(std::unique_lock<std::mutex>& lock, Ready ready, Release release);
    // Room for input; m_lock held.
    size_t RoomLocked() const;

    ProcessFn m_process;
    WakeFn m_wake;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    CStdStr m_input;
    CStdStr m_output;
    // Bytes of the worker's own buffer not answered yet: the requests it is answering, or an
    // incomplete one.
    size_t m_nUnanswered = 0;
    bool m_bWorking = false;
    bool m_bEnded = false;
    bool m_bStop = false;
    // Requests and replies that went through since the heap was last trimmed; worker thread only.
    size_t m_nSinceTrim = 0;
    // Counted among the workers waiting after a flood; worker thread only.
    bool m_bCountedQuiet = false;
    std::thread m_thread;
};
