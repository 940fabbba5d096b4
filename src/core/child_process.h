#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// How a program the server starts is set up. It holds the server's standard input, output and
// error only (or the given descriptors in place of input and output), with default signal
// handling; in a process group of its own when asked, so that it and everything it starts can
// be ended together.
struct ChildSetup {
    int input = -1;   // becomes the child's standard input; -1 keeps the server's
    int output = -1;  // becomes the child's standard output; -1 keeps the server's
    bool own_group = false;
    bool search_path = false;  // look the program up in PATH when it has no "/"
};

// Starts the program with the arguments (the first is the program). The pid, or -1 with errno
// set when it could not be started.
pid_t g_StartChild(const std::vector<std::string>& arguments, const ChildSetup& setup);

// Waits for the child to end, through interrupted waits: its wait status, or -1.
int g_WaitChild(pid_t child);

// Whether any process is left in the process group.
bool g_ProcessGroupAlive(pid_t group);

// Ends process groups at their deadlines, whether or not whoever started them still waits: a
// program blocked in a read or left running in the background is ended on time all the same.
class CProcessGroupDeadlines {
public:
    static CProcessGroupDeadlines& Instance();

    // The group gets SIGKILL at the deadline; a deadline of time_point::max() is none.
    void EndAt(pid_t group, std::chrono::steady_clock::time_point deadline);
    // Drops the group from the watch: it has ended, and its number may be reused.
    void Forget(pid_t group);
    // Forgets the group when no process is left in it.
    void ForgetIfEnded(pid_t group);

private:
    CProcessGroupDeadlines();
    struct State;
    // The watching thread holds the state too, so that it may outlive this object at exit.
    static void Watch(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};
