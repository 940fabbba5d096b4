/*
 * Lists the event names of the FTP, SSH and web services and ties each list to its settings file,
 * element name, failure texts and protocol number. g_EventKindInfo picks the row for a protocol,
 * and g_ClampEventIndex uses that row's count to keep an index inside the matching list. The
 * tables are constant, so reading them needs no lock.
 */
#include "events/event_tables.h"

#include <algorithm>

const char* const g_ftp_events[27] = {
    "OnUserLoggedIn", "OnUserDisconnect", "OnConnectTimeOut", "OnDirCreated", "OnDirDeleted",
    "OnExceedUSERPASS", "OnFileBanned", "OnFileDeleted", "OnFileDownloaded", "OnFileRenamed",
    "OnFileUploaded", "OnQuotaExceeded", "OnTooManyConnectionsPerIP",
    "OnTooManyConnectionsPerAccount", "OnIPIsBanned", "OnSiteCommandMessage",
    "OnSiteCommandChangePassword", "OnExceedLimit", "OnExceedMaxSessionOnGroup",
    "OnExceedMaxSessionPerIPOnGroup", "OnExceedMaxSessionOnDomain",
    "OnExceedMaxSessionPerIPOnDomain", "BeforeUserLoggedIn", "BeforeFileDownloaded",
    "BeforeFileUploaded", "BeforeFileDeleted", "BeforeDirDeleted"};

// An index means something only together with its protocol: BeforeUserLoggedIn is 20 here but 22
// in g_ftp_events, which has two site command events more.
const char* const g_ssh_events[25] = {
    "OnUserLoggedIn", "OnUserDisconnect", "OnConnectTimeOut", "OnDirCreated", "OnDirDeleted",
    "OnExceedUSERPASS", "OnFileBanned", "OnFileDeleted", "OnFileDownloaded", "OnFileRenamed",
    "OnFileUploaded", "OnQuotaExceeded", "OnTooManyConnectionsPerIP",
    "OnTooManyConnectionsPerAccount", "OnIPIsBanned", "OnExceedLimit",
    "OnExceedMaxSessionOnGroup", "OnExceedMaxSessionPerIPOnGroup", "OnExceedMaxSessionOnDomain",
    "OnExceedMaxSessionPerIPOnDomain", "BeforeUserLoggedIn", "BeforeFileDownloaded",
    "BeforeFileUploaded", "BeforeFileDeleted", "BeforeDirDeleted"};

// OnUserDisconnect stands at 19 here, against 1 in the other two lists, so an index must not be
// carried over from one protocol to another.
const char* const g_web_events[25] = {
    "OnUserLoggedIn", "OnDirCreated", "OnDirDeleted", "OnExceedUSERPASS", "OnFileBanned",
    "OnFileDeleted", "OnFileDownloaded", "OnFileRenamed", "OnFileUploaded", "OnQuotaExceeded",
    "OnTooManyConnectionsPerIP", "OnTooManyConnectionsPerAccount", "OnIPIsBanned",
    "OnChangePassword", "OnExceedLimit", "OnExceedMaxSessionOnGroup",
    "OnExceedMaxSessionPerIPOnGroup", "OnExceedMaxSessionOnDomain",
    "OnExceedMaxSessionPerIPOnDomain", "OnUserDisconnect", "BeforeUserLoggedIn",
    "BeforeFileDownloaded", "BeforeFileUploaded", "BeforeFileDeleted", "BeforeDirDeleted"};

// Texts count even when their switch is off, so two handlers that would act alike can still
// compare unequal.
bool tag_event::operator==(const tag_event& other) const {
    return Enable_Execute == other.Enable_Execute && Execute_FileName == other.Execute_FileName &&
           Param_String == other.Param_String && Enable_LogFile == other.Enable_LogFile &&
           Log_FileName == other.Log_FileName && Log_Text == other.Log_Text &&
           Enable_Mail == other.Enable_Mail && Mail_To == other.Mail_To &&
           Mail_Subject == other.Mail_Subject && Mail_PlainText == other.Mail_PlainText &&
           Mail_Attach == other.Mail_Attach && Priority == other.Priority &&
           Enable_Lua == other.Enable_Lua && Lua_Script == other.Lua_Script;
}

const EventKindInfo& g_EventKindInfo(EventKind kind) {
    // The rows follow the values of EventKind, which index them directly. Each count repeats the
    // length of its name array and has to change with it.
    static const EventKindInfo kinds[] = {
        {"ftpevents.xml", "FTP_EVENT", g_ftp_events, 27, "Failed to load ftp event configure.",
         "Failed to store ftp event configure.", 0},
        {"sshevents.xml", "SSH_EVENT", g_ssh_events, 25, "Failed to load ssh event configure.",
         "Failed to store ssh event configure.", 1},
        {"webevents.xml", "WEB_EVENT", g_web_events, 25, "Failed to load web event configure.",
         "Failed to store web event configure.", 2},
    };
    return kinds[static_cast<int>(kind)];
}

// For Ftp the range is 0 to 26, so -1 gives 0 and 30 gives 26; for Web 30 gives 24.
int g_ClampEventIndex(EventKind kind, int index) {
    return std::clamp(index, 0, g_EventKindInfo(kind).count - 1);
}
