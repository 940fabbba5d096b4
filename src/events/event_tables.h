#pragma once

#include <cstdint>

#include "core/std_string.h"

// The three event name tables: an event's position is its index for that protocol, and its
// name is the Event_Name of the event files and the name the script runner logs.
extern const char* const g_ftp_events[27];
extern const char* const g_ssh_events[25];
extern const char* const g_web_events[25];

// The handler of one event: four switches and the texts that go with them. The texts may hold
// message variables, expanded when the actions run.
struct tag_event {
    bool Enable_Execute = false;
    CStdStr Execute_FileName;
    CStdStr Param_String;
    bool Enable_LogFile = false;
    CStdStr Log_FileName;
    CStdStr Log_Text;
    bool Enable_Mail = false;
    CStdStr Mail_To;
    CStdStr Mail_Subject;
    CStdStr Mail_PlainText;
    CStdStr Mail_Attach;
    int32_t Priority = 0;
    bool Enable_Lua = false;
    CStdStr Lua_Script;

    bool operator==(const tag_event& other) const;
    bool operator!=(const tag_event& other) const { return !(*this == other); }
};

// The protocols that raise events, with what differs between them.
enum class EventKind { Ftp = 0, Ssh = 1, Web = 2 };

struct EventKindInfo {
    const char* file_name;
    const char* element;
    const char* const* names;
    int count;
    const char* load_failure;
    const char* save_failure;
    int protocol;  // f_protocol of the audit rows
};

const EventKindInfo& g_EventKindInfo(EventKind kind);

// An index below 0 reads as 0, one past the table's end as its last entry.
int g_ClampEventIndex(EventKind kind, int index);
