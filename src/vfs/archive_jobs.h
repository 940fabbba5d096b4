#pragma once

#include <functional>

// Packing and unpacking archives run here, on threads of their own and never on a worker of the
// I/O service: one job over a large or deep tree would otherwise hold a worker, and every
// connection waiting for one, until it ends. A few jobs run at once and the rest wait in turn.
class CArchiveJobs {
public:
    using Job = std::function<void()>;
    using Runner = std::function<void(Job)>;

    // Jobs running or waiting, beyond which Post refuses.
    static constexpr int kMaxQueued = 64;

    // Queues the job; false, and the job dropped, when kMaxQueued are running or waiting.
    static bool Post(Job job);
    // Tests take the jobs over (and run them when they like); an empty runner gives them back
    // to the threads.
    static void SetRunner(Runner runner);
};
