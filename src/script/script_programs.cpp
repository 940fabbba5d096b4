#include "script/script_programs.h"

#include <fcntl.h>
#include <signal.h>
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
    }
    lua_pop(state, 1);
}
