#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lua_fixture.h"
#include "script/lua_module.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kLimit{300};

// A process that is gone or only waits to be reaped by whoever adopted it.
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
}

bool EndsWithin(pid_t pid, milliseconds wait) {
    const auto deadline = steady_clock::now() + wait;
    while (!Ended(pid) && steady_clock::now() < deadline) {
        ::usleep(10000);
    }
    return Ended(pid);
}

class ScriptPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the server: a write to a pipe whose program has ended fails instead.
        std::signal(SIGPIPE, SIG_IGN);
        char folder[] = "/tmp/script-programs-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        for (const pid_t pid : started_) {
            ::kill(pid, SIGKILL);
        }
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }

    // Runs the chunk under the short limit; the error message, empty when it ran to its end.
    std::string RunLimited(const std::string& chunk, milliseconds& overrun) {
        LuaStateHolder state(InitAdminLuaModule());
        std::string message;
        const auto started = steady_clock::now();
        {
            const CLuaDeadline deadline(state.get(), kLimit);
            if (luaL_dostring(state.get(), chunk.c_str()) != 0) {
                message = lua_tostring(state.get(), -1);
            }
        }
        overrun = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started - kLimit);
        return message;
    }

    // The pid a script's program wrote to the file, remembered to be ended after the test.
    pid_t PidIn(const std::string& name) {
        std::ifstream file(folder_ + "/" + name);
        long pid = 0;
        file >> pid;
        if (pid > 0) {
            started_.push_back(static_cast<pid_t>(pid));
        }
        return static_cast<pid_t>(pid);
    }

    std::string folder_;
    std::vector<pid_t> started_;
};

struct BlockingCall {
    const char* name;
    const char* script;
};

// The instruction hook never fires while one of these waits, and each would outlast the limit
// by far: a program that sleeps 30 s, or a loop of calls each too short for the hook.
const BlockingCall kBlockingCalls[] = {
    {"a program that sleeps", "os.execute('sleep 30')"},
    {"short programs in a loop", "while true do os.execute('sleep 0.1') end"},
    {"the error caught and the loop begun again",
     "while true do pcall(os.execute, 'sleep 0.1') end"},
    {"a pipe read to its end", "io.popen('sleep 30'):read('*a')"},
    {"a pipe read line by line",
     "for line in io.popen('while true; do echo x; sleep 0.1; done'):lines() do end"},
    {"a pipe closed while its program runs", "io.popen('sleep 30'):close()"},
    {"a pipe to a program that never reads",
     "local f = io.popen('sleep 30', 'w') local s = string.rep('x', 65536) "
     "while true do f:write(s) end"},
    {"a program that outlives its shell holds the pipe",
     "io.popen('sleep 30 & echo started'):read('*a')"},
};

TEST_F(ScriptPrograms, BlockingCallsEndAtTheDeadline) {
    milliseconds longest{0};
    for (const BlockingCall& row : kBlockingCalls) {
        SCOPED_TRACE(row.name);
        milliseconds overrun{0};
        const std::string message = RunLimited(row.script, overrun);
        EXPECT_NE(message.find("lua execution timeout!"), std::string::npos) << message;
        // The programs sleep 30 s; a machine under load may add to the deadline, but never that.
        EXPECT_LT(overrun, std::chrono::seconds(10));
        longest = std::max(longest, overrun);
    }
    std::cout << "longest overrun past the deadline: " << longest.count() << " ms\n";
}

TEST_F(ScriptPrograms, ProgramsOfAScriptEndWithItsDeadline) {
    milliseconds overrun{0};
    // One the script waits for, and one it left running in the background.
    const std::string message =
        RunLimited("os.execute('sleep 30 & echo $! > " + folder_ +
                       "/left') os.execute('echo $$ > " + folder_ + "/waited; exec sleep 30')",
                   overrun);
    EXPECT_NE(message.find("lua execution timeout!"), std::string::npos) << message;
    const pid_t left = PidIn("left");
    const pid_t waited = PidIn("waited");
    ASSERT_GT(left, 0);
    ASSERT_GT(waited, 0);
    EXPECT_TRUE(Ended(waited));
    EXPECT_TRUE(EndsWithin(left, std::chrono::seconds(5)));
}

TEST_F(ScriptPrograms, AScriptThatEndsInTimeLeavesItsProgramsUntilTheDeadline) {
    milliseconds overrun{0};
    const std::string message =
        RunLimited("os.execute('sleep 30 & echo $! > " + folder_ + "/left')", overrun);
    EXPECT_EQ(message, "");
    const pid_t left = PidIn("left");
    ASSERT_GT(left, 0);
    EXPECT_FALSE(Ended(left));
    EXPECT_TRUE(EndsWithin(left, std::chrono::seconds(5)));
}

TEST_F(ScriptPrograms, ProgramsGetOnlyStandardDescriptorsAndTheirResults) {
    // A descriptor of this process without close-on-exec, as a library might leave one.
    const int open_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open_file, 3);
    LuaStateHolder state(InitAdminLuaModule());
    // The shell waits for ls, which lists the shell's descriptors.
    EXPECT_EQ(state.Eval("local f = io.popen('ls /proc/$$/fd; true') "
                         "local text = f:read('*a') f:close() return text"),
              "0\n1\n2\n");
    ::close(open_file);

    // The results the library's functions give.
    EXPECT_EQ(state.Eval("return os.execute('exit 3')"), std::to_string(3 << 8));
    EXPECT_EQ(state.Eval("return os.execute('true')"), "0");
    EXPECT_NE(state.Eval("return os.execute()"), "0");
    EXPECT_EQ(state.Eval("local f = io.popen('cat > " + folder_ +
                         "/written', 'w') f:write('through the pipe') return f:close()"),
              "true");
    std::ifstream written(folder_ + "/written");
    std::string text;
    std::getline(written, text);
    EXPECT_EQ(text, "through the pipe");
    EXPECT_EQ(state.Eval("local lines = {} for l in io.popen('printf \"a\\\\nb\\\\n\"'):lines() "
                         "do lines[#lines + 1] = l end return table.concat(lines, ',')"),
              "a,b");
    EXPECT_EQ(state.Eval("return io.type(io.popen('true'))"), "file");
    EXPECT_EQ(state.Eval("return select(2, io.popen('true', 'x'))"), "true: Invalid argument");
}

// A FIFO's open (and read) waits for the other end, where no deadline reaches the script: the
// file functions refuse it at once. Files and devices open as before. Should a call wait after
// all, a helper opens the other end after a while, so the test fails instead of hanging.
TEST_F(ScriptPrograms, FileFunctionsRefuseAFifo) {
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = folder_ + "/plain.lua";
    std::ofstream(plain) << "return 'plain'";
    std::atomic<bool> done{false};
    std::thread other_end([&] {
        while (!done) {
            for (int step = 0; step < 60 && !done; ++step) {
                std::this_thread::sleep_for(milliseconds(50));
            }
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            std::this_thread::sleep_for(milliseconds(50));
            ::close(fd);
        }
    });
    struct Row {
        const char* name;
        std::string chunk;
        std::string result;
    };
    const std::string quoted = "'" + fifo + "'";
    const std::string refused = fifo + ": a FIFO, not a file";
    const std::vector<Row> rows = {
        {"io.open to read", "return select(2, io.open(" + quoted + "))", refused},
        {"io.open to write", "return select(2, io.open(" + quoted + ", 'w'))", refused},
        {"io.lines", "return select(2, pcall(io.lines, " + quoted + "))", refused},
        {"io.input", "return select(2, pcall(io.input, " + quoted + "))", refused},
        {"io.output", "return select(2, pcall(io.output, " + quoted + "))", refused},
        {"dofile", "return select(2, pcall(dofile, " + quoted + "))", refused},
        {"loadfile", "return select(2, pcall(loadfile, " + quoted + "))", refused},
        {"a file still opens", "return dofile('" + plain + "')", "plain"},
        {"a file still reads", "return io.open('" + plain + "'):read('*a')", "return 'plain'"},
        {"a device still opens", "return #io.open('/dev/urandom', 'rb'):read(4)", "4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LuaStateHolder state(InitAdminLuaModule());
        const auto started = steady_clock::now();
        const std::string result = state.Eval(row.chunk);
        EXPECT_NE(result.find(row.result), std::string::npos) << result;
        EXPECT_LT(steady_clock::now() - started, milliseconds(2000));
    }
    done = true;
    other_end.join();
}

}  // namespace
