#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <tinyxml.h>

#include "accounts/account_records.h"
#include "core/std_string.h"

// The element forms and the blocks that user and group files share. Elements are written in a
// fixed order and read by name, so hand-edited files may order them freely.

inline const char ACCOUNT_USERS_FOLDER[] = "users";
inline const char ACCOUNT_GROUPS_FOLDER[] = "groups";

// True for a user or group name that may become a file name in its domain's directory: no path
// separator or other character that g_UserNameValid refuses, no NUL, and not "." or "..".
bool g_AccountFileNameValid(const CStdStr& name);

// The format with its one "%s" filled with the account name, for the domain log.
CStdStr g_AccountMessage(const char* format, const CStdStr& name);

// "<installation>/Data/<domain>/<folder>" and "<that>/<name>.xml".
CStdStr g_AccountFolderPath(const CStdStr& domain, const char* folder);
CStdStr g_AccountFilePath(const CStdStr& domain, const char* folder, const CStdStr& name);

// Walks the folder in the order it yields: every entry whose extension is ".xml" in any case
// counts; its name without that extension is appended with "\n" when listed(name) allows. An
// error ends the walk and what was gathered stands.
int g_ListAccountFiles(const CStdStr& folder_path, CStdStr& list,
                       bool (*listed)(const CStdStr& name));

// A new document with the declaration and the root element carrying its Description; answers
// the root.
TiXmlElement* g_NewAccountDocument(TiXmlDocument& doc, const char* root_name,
                                   const char* description);

// Appends <name>text</name>.
void g_AppendTextElement(TiXmlElement& parent, const char* name, const CStdStr& text);
// The text of the first child element of that name; false when there is none. A present element
// without text reads as "".
bool g_ReadTextElement(const TiXmlElement& parent, const char* name, CStdStr& text);

// One scalar or name-list field of a record and the element that stores it. A switch or integer
// whose text does not convert takes read_default; a counter takes 0. A name list is one element
// per entry, each holding the entry's text in a child named child.
template <typename Record>
struct CAccountField {
    using Member = std::variant<CStdStr Record::*, bool Record::*, int Record::*, int64_t Record::*,
                                std::vector<CStdStr> Record::*>;
    const char* element;
    Member member;
    int read_default;
    const char* child;
};

template <typename Record>
void g_WriteAccountFields(TiXmlElement& parent, const Record& record,
                          const std::vector<CAccountField<Record>>& fields);

// Absent elements leave the fields as they are; list entries are appended.
template <typename Record>
void g_ReadAccountFields(const TiXmlElement& parent, Record& record,
                         const std::vector<CAccountField<Record>>& fields);

// The blocks, one element per list entry. Reading appends every entry found, each starting from
// the record's defaults.
void g_WriteScheduleBlocks(TiXmlElement& parent, const std::vector<CSchedule>& schedules);
void g_ReadScheduleBlocks(const TiXmlElement& parent, std::vector<CSchedule>& schedules);
void g_WriteDirectoryBlocks(TiXmlElement& parent, const std::vector<CDirectory>& folders);
// keep_empty_path false drops a folder whose path reads as empty (users do, groups do not).
void g_ReadDirectoryBlocks(const TiXmlElement& parent, std::vector<CDirectory>& folders,
                           bool keep_empty_path);
void g_WriteAddressRuleBlocks(TiXmlElement& parent, const std::vector<CBlockedIp>& rules);
void g_ReadAddressRuleBlocks(const TiXmlElement& parent, std::vector<CBlockedIp>& rules);
void g_WriteFileMaskBlocks(TiXmlElement& parent, const std::vector<CFileMask>& masks);
// The blocks users and groups both have: folders, address rules and file masks.
template <typename Record>
void g_WriteSharedBlocks(TiXmlElement& parent, const Record& record) {
    g_WriteDirectoryBlocks(parent, record.Folder);
    g_WriteAddressRuleBlocks(parent, record.Blocked_Ip);
    g_WriteFileMaskBlocks(parent, record.File_Mask);
}
void g_ReadFileMaskBlocks(const TiXmlElement& parent, std::vector<CFileMask>& masks);
