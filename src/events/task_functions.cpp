#include "events/task_functions.h"

#include <vector>

#include "events/system_task.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

namespace {

CSystemTask* tasks() { return CSingletonBase<CSystemTask>::instance(); }

CStdStr trimmed_arg(lua_State* state, int index) {
    CStdStr text = g_LuaArgText(state, index);
    text.Trim();
    return text;
}

int16_t low_bits(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

void push_task(lua_State* state, const CTask& task, bool with_script) {
    lua_newtable(state);
    g_LuaPushText(state, task.Taskname);
    lua_setfield(state, -2, "taskname");
    lua_pushinteger(state, task.Type);
    lua_setfield(state, -2, "type");
    lua_pushinteger(state, task.Day);
    lua_setfield(state, -2, "day");
    lua_pushboolean(state, task.HaveExecuted);
    lua_setfield(state, -2, "executed");
    g_LuaPushText(state, task.Datefrom);
    lua_setfield(state, -2, "datefrom");
    g_LuaPushText(state, task.Timefrom);
    lua_setfield(state, -2, "timefrom");
    if (with_script) {
        g_LuaPushText(state, task.Script);
        lua_setfield(state, -2, "script");
    }
}

int c_TaskExist(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CTask task;
    lua_pushboolean(state, tasks()->GetTask(trimmed_arg(state, 1), task));
    return 1;
}

int c_GetTask(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CTask task;
    if (!tasks()->GetTask(trimmed_arg(state, 1), task)) {
        lua_pushnil(state);
        return 1;
    }
    push_task(state, task, true);
    return 1;
}

int c_GetTaskList(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    std::vector<CTask> list;
    tasks()->GetTaskList(list);
    lua_createtable(state, static_cast<int>(list.size()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        push_task(state, list[i], false);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int c_AddTask(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CTask task;
    task.Taskname = trimmed_arg(state, 1);
    task.Type = low_bits(g_LuaArgInt(state, 2));
    task.Day = low_bits(g_LuaArgInt(state, 3));
    task.Datefrom = g_LuaArgText(state, 4);
    task.Timefrom = g_LuaArgText(state, 5);
    task.Script = g_LuaArgText(state, 6);
    bool reset = lua_toboolean(state, 7) != 0;
    CTask stored;
    // A new schedule starts a new period; a new script or day alone does not.
    if (tasks()->GetTask(task.Taskname, stored) &&
        (stored.Type != task.Type || stored.Datefrom != task.Datefrom ||
         stored.Timefrom != task.Timefrom)) {
        reset = true;
    }
    return g_SaveOrRefuse(state, "The task", [&] { return tasks()->AddTask(task, reset); });
}

int c_DeleteTask(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    return g_SaveOrRefuse(state, "The task list",
                          [state] { return tasks()->DeleteTask(g_LuaArgText(state, 1)); });
}

const LuaFunctionRow kTaskRows[] = {
    {"c_AddTask", c_AddTask},         {"c_DeleteTask", c_DeleteTask}, {"c_GetTask", c_GetTask},
    {"c_GetTaskList", c_GetTaskList}, {"c_TaskExist", c_TaskExist},
};

}  // namespace

LuaFunctionFamily g_TaskFunctions() { return g_LuaFamily(kTaskRows); }

void g_RegisterTaskFunctions() { g_AddAdministrationFamily(&g_TaskFunctions); }
