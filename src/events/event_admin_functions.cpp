/*
 * Lets administration scripts read and replace a domain's event handlers as flat lists of values.
 * One field table drives both directions: get_event pushes a handler's fields in table order, and
 * set_event fills a new handler from arguments in that same order. The small c_ functions only
 * choose the event manager's getter or setter for a protocol, and the row table at the end gives
 * them their script names.
 */
#include "events/event_admin_functions.h"

#include "core/registry.h"
#include "events/event_manager.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

namespace {

// Argument 1 is the domain and 2 the event index, so the fourteen fields occupy arguments 3 to 16.
constexpr int kFirstField = 3;

// The handler's fields in the order scripts pass them.
struct FieldRow {
    // Tells which one of the three member pointers is set; the other two are null and must not be
    // followed.
    enum Kind { kFlag, kText, kNumber } kind;
    bool tag_event::*flag;
    CStdStr tag_event::*text;
    int32_t tag_event::*number;
};
// The row order is the scripts' calling convention. Priority is the twelfth row, hence the twelfth
// result and argument 14 when setting; a row inserted before it would shift it and all later
// fields for existing scripts.
const FieldRow kFields[] = {
    {FieldRow::kFlag, &tag_event::Enable_Execute, nullptr, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Execute_FileName, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Param_String, nullptr},
    {FieldRow::kFlag, &tag_event::Enable_LogFile, nullptr, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Log_FileName, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Log_Text, nullptr},
    {FieldRow::kFlag, &tag_event::Enable_Mail, nullptr, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Mail_To, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Mail_Subject, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Mail_PlainText, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Mail_Attach, nullptr},
    {FieldRow::kNumber, nullptr, nullptr, &tag_event::Priority},
    {FieldRow::kFlag, &tag_event::Enable_Lua, nullptr, nullptr},
    {FieldRow::kText, nullptr, &tag_event::Lua_Script, nullptr},
};

using Getter = tag_event (CEventManager::*)(int);
using Setter = bool (CEventManager::*)(int, tag_event);

int get_event(lua_State* state, Getter getter) {
    const CStdStr name = g_LuaArgText(state, 1);
    // Checked before the domain's manager is looked up. A refusal and an unknown domain look the
    // same to the script: no results at all.
    if (!MayReadDomain(state, name)) {
        return 0;
    }
    CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(name));
    if (!events.valid()) {
        return 0;
    }
    const tag_event handler = ((*events.get()).*getter)(static_cast<int>(g_LuaArgInt(state, 2)));
    // One push per row. Lua guarantees a C function 20 free stack slots, enough for these fourteen
    // values; a table grown beyond that would need lua_checkstack.
    for (const FieldRow& field : kFields) {
        switch (field.kind) {
            case FieldRow::kFlag:
                lua_pushboolean(state, handler.*field.flag);
                break;
            case FieldRow::kText:
                g_LuaPushText(state, handler.*field.text);
                break;
            case FieldRow::kNumber:
                lua_pushinteger(state, handler.*field.number);
                break;
        }
    }
    return static_cast<int>(std::size(kFields));
}

int set_event(lua_State* state, Setter setter) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CMultiBase<CEventManager>::PTR events(
        CMultiBase<CEventManager>::getinstance(g_LuaArgText(state, 1)));
    if (!events.valid()) {
        return 0;
    }
    // Starts from a fresh handler, not the stored one, so nothing of the old handler is merged in.
    // A script that wants to change one field has to pass the other thirteen back as well.
    tag_event handler;
    int position = kFirstField;
    for (const FieldRow& field : kFields) {
        switch (field.kind) {
            case FieldRow::kFlag:
                handler.*field.flag = g_LuaArgBool(state, position);
                break;
            case FieldRow::kText:
                handler.*field.text = g_LuaArgText(state, position);
                break;
            case FieldRow::kNumber:
                handler.*field.number = static_cast<int32_t>(g_LuaArgInt(state, position));
                break;
        }
        // Advances for every kind of row, which keeps the argument position in step with the
        // table.
        ++position;
    }
    // The setter runs inside the callback, and what this call returns goes to Lua as the number of
    // results.
    return g_SaveOrRefuse(state, "The event handler", [&] {
        return ((*events.get()).*setter)(static_cast<int>(g_LuaArgInt(state, 2)), handler);
    });
}

int c_GetFTPEvent(lua_State* state) { return get_event(state, &CEventManager::GetFTPEvent); }
int c_GetSSHEvent(lua_State* state) { return get_event(state, &CEventManager::GetSSHEvent); }
// Scripts say HTTP where the event manager says Web; the two names mean the same handlers.
int c_GetHTTPEvent(lua_State* state) { return get_event(state, &CEventManager::GetWebEvent); }
int c_SetFTPEvent(lua_State* state) { return set_event(state, &CEventManager::SetFTPEvent); }
int c_SetSSHEvent(lua_State* state) { return set_event(state, &CEventManager::SetSSHEvent); }
int c_SetHTTPEvent(lua_State* state) { return set_event(state, &CEventManager::SetWebEvent); }

// The event names of one protocol ("ftp", "ssh" or "http") in index order, from 0.
int c_GetEventNameList(lua_State* state) {
    const CStdStr kind = g_LuaArgText(state, 1);
    const char* const* names = nullptr;
    size_t count = 0;
    if (kind == "ftp") {
        names = g_ftp_events;
        count = std::size(g_ftp_events);
    } else if (kind == "ssh") {
        names = g_ssh_events;
        count = std::size(g_ssh_events);
    } else if (kind == "http") {
        names = g_web_events;
        count = std::size(g_web_events);
    } else {
        // The comparison is exact, so any other text, "FTP" in capitals included, yields no result
        // instead of an empty table.
        return 0;
    }
    lua_newtable(state);
    for (size_t index = 0; index < count; ++index) {
        lua_pushstring(state, names[index]);
        // Lua lists start at 1, so event index 0 is stored at position 1. The call also pops the
        // name, leaving the table on top for the next round.
        lua_rawseti(state, -2, static_cast<int>(index) + 1);
    }
    return 1;
}

const LuaFunctionRow kEventAdminRows[] = {
    {"c_GetEventNameList", c_GetEventNameList}, {"c_GetFTPEvent", c_GetFTPEvent},
    {"c_SetFTPEvent", c_SetFTPEvent},           {"c_GetSSHEvent", c_GetSSHEvent},
    {"c_SetSSHEvent", c_SetSSHEvent},           {"c_GetHTTPEvent", c_GetHTTPEvent},
    {"c_SetHTTPEvent", c_SetHTTPEvent},
};

}  // namespace

LuaFunctionFamily g_EventAdminFunctions() { return g_LuaFamily(kEventAdminRows); }
