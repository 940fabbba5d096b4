#include "script/script_programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/child_process.h"
#include "script/lua_module.h"

namespace {

void check_deadline(lua_State* state) {
    if (g_LuaPastDeadline()) {
        luaL_error(state, "lua execution timeout!");
    }
}

pid_t start_shell(const char* command, int input, int output) {
    ChildSetup setup;
    setup.input = input;
    setup.output = output;
    setup.own_group = true;
    const pid_t child = g_StartChild({"/bin/sh", "-c", command}, setup);
    if (child > 0) {
        CProcessGroupDeadlines::Instance().EndAt(child, g_LuaDeadline());
    }
    return child;
}

// Waits for the shell; what it left running in its group stays watched until the deadline.
int wait_shell(pid_t child) {
    const int status = g_WaitChild(child);
    CProcessGroupDeadlines::Instance().ForgetIfEnded(child);
    return status;
}

// os.execute: the wait status as system() gives it, or -1 when no shell could be started.
int execute(lua_State* state) {
    const char* command = luaL_optstring(state, 1, nullptr);
    if (!command) {
        lua_pushinteger(state, 1);
        return 1;
    }
    check_deadline(state);
    const pid_t child = start_shell(command, -1, -1);
    const int status = child > 0 ? wait_shell(child) : -1;
    check_deadline(state);
    lua_pushinteger(state, status);
    return 1;
}

int push_failure(lua_State* state, const char* what, int error) {
    lua_pushnil(state);
    lua_pushfstring(state, "%s: %s", what, std::strerror(error));
    lua_pushinteger(state, error);
    return 3;
}

// The __close of a pipe's file, as the library's pclose: it must not raise, since it also
// runs when the state is closed.
int close_pipe(lua_State* state) {
    auto* file = static_cast<FILE**>(lua_touserdata(state, 1));
    lua_getfenv(state, 1);
    lua_getfield(state, -1, "pid");
    const auto child = static_cast<pid_t>(lua_tointeger(state, -1));
    lua_pop(state, 2);
    if (!file || !*file) {
        lua_pushnil(state);
        return 1;
    }
    std::fclose(*file);
    *file = nullptr;
    if (child <= 0 || wait_shell(child) == -1) {
        return push_failure(state, "close", errno);
    }
    lua_pushboolean(state, 1);
    return 1;
}

// io.popen: a file of the io library over a pipe to or from the shell.
int open_pipe(lua_State* state) {
    const char* command = luaL_checkstring(state, 1);
    const char* mode = luaL_optstring(state, 2, "r");
    if (mode[0] != 'r' && mode[0] != 'w') {
        return push_failure(state, command, EINVAL);
    }
    const bool reading = mode[0] == 'r';
    check_deadline(state);

    // Everything Lua allocates comes first, so a memory error cannot leave a program without
    // its file.
    auto* file = static_cast<FILE**>(lua_newuserdata(state, sizeof(FILE*)));
    *file = nullptr;
    luaL_getmetatable(state, LUA_FILEHANDLE);
    lua_setmetatable(state, -2);
    lua_createtable(state, 0, 2);
    lua_pushcfunction(state, close_pipe);
    lua_setfield(state, -2, "__close");
    lua_pushinteger(state, 0);
    lua_setfield(state, -2, "pid");
    lua_pushvalue(state, -1);
    lua_setfenv(state, -3);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return push_failure(state, command, errno);
    }
    const int ours = reading ? ends[0] : ends[1];
    const int theirs = reading ? ends[1] : ends[0];
    const pid_t child = start_shell(command, reading ? -1 : theirs, reading ? theirs : -1);
    const int start_error = errno;
    ::close(theirs);
    if (child <= 0) {
        ::close(ours);
        return push_failure(state, command, start_error);
    }
    FILE* stream = ::fdopen(ours, reading ? "r" : "w");
    if (!stream) {
        const int error = errno;
        ::close(ours);
        ::kill(-child, SIGKILL);
        wait_shell(child);
        return push_failure(state, command, error);
    }
    // The key exists already: this assignment allocates nothing.
    lua_pushinteger(state, child);
    lua_setfield(state, -2, "pid");
    lua_pop(state, 1);
    *file = stream;
    return 1;
}

// Opening a FIFO waits for its other end and reading one may wait without end; no deadline
// reaches a script inside such a call. The files of the io library are therefore opened without
// waiting and refused when they are FIFOs (or sockets). Devices stay open to scripts: the
// library reads /dev/urandom, and only root makes device nodes, while any local user can put a
// FIFO where a script reads.
bool waits_without_end(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

constexpr int kWouldWait = -2;

// The descriptor of the file, opened as fopen would for the mode but without waiting and with
// close-on-exec; kWouldWait for a FIFO, -1 with errno set for any other failure.
int open_without_waiting(const char* name, const char* mode) {
    int flags = 0;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            break;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    if (std::strchr(mode, '+')) {
        flags = (flags & ~O_WRONLY) | O_RDWR;
    }
    const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A FIFO that nobody reads refuses a writer that does not wait.
        struct stat info {};
        const int error = errno;
        if (error == ENXIO && ::stat(name, &info) == 0 && waits_without_end(info.st_mode)) {
            return kWouldWait;
        }
        errno = error;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (waits_without_end(info.st_mode)) {
        ::close(fd);
        return kWouldWait;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int push_open_failure(lua_State* state, const char* name, int error) {
    lua_pushnil(state);
    lua_pushfstring(state, "%s: %s", name, std::strerror(error));
    lua_pushinteger(state, error);
    return 3;
}

// io.open. Upvalue 1 is the io library's environment, which closes its files.
int open_file(lua_State* state) {
    const char* name = luaL_checkstring(state, 1);
    const char* mode = luaL_optstring(state, 2, "r");
    auto* file = static_cast<FILE**>(lua_newuserdata(state, sizeof(FILE*)));
    *file = nullptr;
    luaL_getmetatable(state, LUA_FILEHANDLE);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_setfenv(state, -2);
    const int fd = open_without_waiting(name, mode);
    if (fd == kWouldWait) {
        lua_pushnil(state);
        lua_pushfstring(state, "%s: a FIFO, not a file", name);
        lua_pushinteger(state, EINVAL);
        return 3;
    }
    if (fd < 0) {
        return push_open_failure(state, name, errno);
    }
    *file = ::fdopen(fd, mode);
    if (!*file) {
        const int error = errno;
        ::close(fd);
        return push_open_failure(state, name, error);
    }
    return 1;
}

// For the library functions that open a named file themselves (io.lines, io.input, io.output,
// loadfile, dofile): a name that could wait is refused before the original runs. Upvalue 1 is
// the original, upvalue 2 the mode it opens with.
int refuse_waiting_name(lua_State* state) {
    if (lua_type(state, 1) == LUA_TSTRING) {
        const char* name = lua_tostring(state, 1);
        const int fd = open_without_waiting(name, lua_tostring(state, lua_upvalueindex(2)));
        if (fd == kWouldWait) {
            return luaL_error(state, "%s: a FIFO, not a file", name);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

// Replaces table[field] (the table on top of the stack) by the guard around it.
void guard_named_opener(lua_State* state, const char* field, const char* mode) {
    lua_getfield(state, -1, field);
    if (!lua_isfunction(state, -1)) {
        lua_pop(state, 1);
        return;
    }
    lua_pushstring(state, mode);
    lua_pushcclosure(state, refuse_waiting_name, 2);
    lua_setfield(state, -2, field);
}

}  // namespace

void g_GuardBlockingCalls(lua_State* state) {
    lua_getglobal(state, "os");
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, execute);
        lua_setfield(state, -2, "execute");
    }
    lua_pop(state, 1);

    lua_getglobal(state, "io");
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, open_pipe);
        lua_setfield(state, -2, "popen");
        lua_getfield(state, -1, "open");
        if (lua_isfunction(state, -1)) {
            lua_getfenv(state, -1);
            lua_pushcclosure(state, open_file, 1);
            lua_setfield(state, -3, "open");
        }
        lua_pop(state, 1);
        guard_named_opener(state, "lines", "r");
        guard_named_opener(state, "input", "r");
        // Only the check opens: "a" creates a missing file as "w" would, but truncates nothing.
        guard_named_opener(state, "output", "a");
    }
    lua_pop(state, 1);

    lua_pushvalue(state, LUA_GLOBALSINDEX);
    guard_named_opener(state, "loadfile", "r");
    guard_named_opener(state, "dofile", "r");
    lua_pop(state, 1);
}
