#include "vfs/archive_jobs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

std::atomic<int> g_queued{0};
std::mutex g_runnerMutex;
CArchiveJobs::Runner g_runner;

boost::asio::thread_pool& Threads() {
    // Archive work is disk-bound: a few threads keep the disks busy without starving the workers.
    static boost::asio::thread_pool threads(
        std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2)));
    return threads;
}

}  // namespace

bool CArchiveJobs::Post(Job job) {
    if (++g_queued > kMaxQueued) {
        --g_queued;
        return false;
    }
    Job counted = [job = std::move(job)] {
        // The slot is given back however the job ends.
        struct Release {
            ~Release() { --g_queued; }
        } release;
        // A job's own failure is its reply; nothing may end the thread that runs the others.
        try {
            job();
        } catch (const std::exception&) {
        }
    };
    Runner runner;
    {
        std::lock_guard<std::mutex> lock(g_runnerMutex);
        runner = g_runner;
    }
    if (runner) {
        runner(std::move(counted));
    } else {
        boost::asio::post(Threads(), std::move(counted));
    }
    return true;
}

void CArchiveJobs::SetRunner(Runner runner) {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    g_runner = std::move(runner);
}
