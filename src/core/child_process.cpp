/*
 * Starts programs with posix_spawn, collects their exit status and kills process groups that
 * outlive a deadline. A child started with own_group leads a new group, so the pid from
 * g_StartChild is also the group number that EndAt takes. EndAt files the group under its deadline
 * and starts one detached watch thread, which sends SIGKILL when the time comes. Forget withdraws
 * a group. Killing doesn't collect the child: that is still done by g_WaitChild.
 */
#include "core/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

// Ties both spawn objects to a scope, so each return of g_StartChild frees them. A copy would
// destroy them twice, hence none is allowed.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// Returns the child's pid, or -1 with errno set.
pid_t g_StartChild(const std::vector<std::string>& arguments, const ChildSetup& setup) {
    if (arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        // The pointers refer to the caller's strings, which outlive the spawn call; the cast only
        // meets the char* signature.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    SpawnSetup spawn;
    // A negative descriptor leaves the child the server's own. The actions run in the order they
    // are added, so the copies are made before the originals above stderr are closed.
    if (setup.input >= 0) {
        posix_spawn_file_actions_adddup2(&spawn.actions, setup.input, STDIN_FILENO);
    }
    if (setup.output >= 0) {
        posix_spawn_file_actions_adddup2(&spawn.actions, setup.output, STDOUT_FILENO);
    }
    // Every descriptor of the server is opened close-on-exec; this also covers one that a
    // library opened without it, or one opened between its creation and the flag being set.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);

    // The server ignores SIGPIPE and its threads may block signals; neither is the program's.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset by name.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    if (setup.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered like the child's pid.
        posix_spawnattr_setpgroup(&spawn.attributes, 0);
    }
    // Set last, since the mask, the signal defaults and the group take effect only if their flags
    // are given.
    posix_spawnattr_setflags(&spawn.attributes, flags);

    pid_t child = 0;
    const int code = setup.search_path ? ::posix_spawnp(&child, argv[0], &spawn.actions,
                                                        &spawn.attributes, argv.data(), environ)
                                       : ::posix_spawn(&child, argv[0], &spawn.actions,
                                                       &spawn.attributes, argv.data(), environ);
    if (code != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied there for the
        // caller.
        errno = code;
        return -1;
    }
    return child;
}

// Gives the raw wait status, to be read with WIFEXITED and its kin: on Linux, exit code 3 arrives
// as 768. A signal that interrupts the wait only repeats it; other errors, such as a child already
// collected, give -1.
int g_WaitChild(pid_t child) {
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) {
            return status;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool g_ProcessGroupAlive(pid_t group) {
    // Signal 0 tests without sending anything. EPERM also means alive: the group exists but may
    // not be signalled. Zero is excluded because kill would then address the caller's own group.
    return group > 0 && (::kill(-group, 0) == 0 || errno == EPERM);
}

// Held by shared_ptr because the detached watch thread may still use it after the static instance
// is destroyed at exit.
struct CProcessGroupDeadlines::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Sorted by time, so the next group due is at the front; several groups may share a deadline.
    std::multimap<std::chrono::steady_clock::time_point, pid_t> due;
    bool watching = false;
};

CProcessGroupDeadlines& CProcessGroupDeadlines::Instance() {
    static CProcessGroupDeadlines deadlines;
    return deadlines;
}

CProcessGroupDeadlines::CProcessGroupDeadlines() : m_state(std::make_shared<State>()) {}

void CProcessGroupDeadlines::EndAt(pid_t group, std::chrono::steady_clock::time_point deadline) {
    // The largest time point stands for no deadline, so nothing is filed.
    if (group <= 0 || deadline == std::chrono::steady_clock::time_point::max()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->due.emplace(deadline, group);
    if (!m_state->watching) {
        try {
            std::thread(Watch, m_state).detach();
            m_state->watching = true;
        } catch (const std::system_error&) {
            // Tried again with the next group; whoever waits for this one still looks at the
            // clock when the wait returns.
        }
    }
    // The watch thread may be asleep without a limit, or until a later time than this deadline.
    m_state->changed.notify_one();
}

// Must be called before the group's number can be reused, or the old deadline could hit a
// stranger. The map is ordered by time, so it is searched whole.
void CProcessGroupDeadlines::Forget(pid_t group) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (auto it = m_state->due.begin(); it != m_state->due.end();) {
        it = it->second == group ? m_state->due.erase(it) : std::next(it);
    }
}

void CProcessGroupDeadlines::ForgetIfEnded(pid_t group) {
    // A group can outlive its leader through the processes it started; its deadline then stays in
    // force.
    if (!g_ProcessGroupAlive(group)) {
        Forget(group);
    }
}

void CProcessGroupDeadlines::Watch(const std::shared_ptr<State>& state) {
    // A group number is free again once its last process has ended: groups that ended on their
    // own are dropped within this interval, long before the system could reuse the number.
    constexpr std::chrono::seconds kPruneInterval{1};
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (state->due.empty()) {
            state->changed.wait(lock);
            continue;
        }
        // Ended groups go before the deadlines are looked at, so that one already over is not
        // signalled.
        for (auto it = state->due.begin(); it != state->due.end();) {
            it = g_ProcessGroupAlive(it->second) ? std::next(it) : state->due.erase(it);
        }
        const auto now = std::chrono::steady_clock::now();
        // With now at 11 s and deadlines at 10 s and 15 s, the first group is killed and removed,
        // the second ends the loop, and the thread sleeps until 12 s, the earlier of 15 s and now
        // plus the interval.
        while (!state->due.empty() && state->due.begin()->first <= now) {
            ::kill(-state->due.begin()->second, SIGKILL);
            state->due.erase(state->due.begin());
        }
        if (!state->due.empty()) {
            state->changed.wait_until(lock,
                                      std::min(state->due.begin()->first, now + kPruneInterval));
        }
    }
}
