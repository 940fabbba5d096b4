#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// The shared I/O service of the process: listeners, registries, timers and every piece of work
// that may block (logins against outside stores, pages, event actions) run on it, and the
// daemon's worker threads all run it. Built on first use, it lives until the process ends.
boost::asio::io_context& g_io_service();

// Connection services: each is run by one thread of its own, so the handlers of a connection
// placed on one never change threads. Handing each step of a short exchange to whichever worker
// wakes first costs more than the step itself. Started by the daemon; until then (and in tests)
// connections stay on the shared service.
class CPinnedIoServices {
public:
    // Starts count services, one thread each; count <= 0 starts none. The blocking threads are
    // sized by workers (by count when workers < 0). Held, the services are set up (listeners
    // may accept onto them) but their threads and the blocking threads wait for Run.
    explicit CPinnedIoServices(int count, int workers = -1, bool held = false);
    // Stops the services and joins their threads.
    ~CPinnedIoServices();
    // Starts the threads of held services; a second call does nothing.
    void Run();
    CPinnedIoServices(const CPinnedIoServices&) = delete;
    CPinnedIoServices& operator=(const CPinnedIoServices&) = delete;

    // The next service in turn, or the shared one while none runs.
    static boost::asio::io_context& Next();
    // The services set up now, held or running; empty until the daemon sets them up.
    static std::vector<boost::asio::io_context*> Running();
    // Runs task on each thread of the running services, the blocking threads and the shared
    // workers soon; a busy thread may run it twice.
    static void RunOnEveryThread(void (*task)());

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<Guard> m_guards;
    std::vector<std::thread> m_threads;
    int m_nWorkers;
    bool m_bStarted = false;
};

// Moves an accepted socket onto the next connection service; the socket is unchanged when it
// is on a running connection service already or cannot be moved.
boost::asio::ip::tcp::socket g_PinSocket(boost::asio::ip::tcp::socket socket);

// The I/O context an executor belongs to; the shared one for an executor of another kind.
boost::asio::io_context& g_ContextOf(const boost::asio::any_io_executor& executor);

// The processors the calling thread may run on (its affinity), at least one.
int g_UsableProcessors();

// True while the blocking threads run (the daemon started its connection services).
bool g_HasBlockingThreads();

// Runs work, which may block, on the blocking threads (started with the connection services;
// until then on the shared service) and then finish on back (a connection's strand), so that
// neither a connection thread nor the listeners are held up by it. Work of one share (a domain)
// takes at most half of the threads; the rest of it waits in the share's own queue, holding no
// thread, so that one domain's long scripts cannot hold up the others' logins and pages.
void g_RunBlockingThen(const boost::asio::any_io_executor& back, std::function<void()> work,
                       std::function<void()> finish, const std::string& share = std::string());
