/*
 * Turns account records into XML elements and back, and builds the paths and listings of the
 * account files. Plain values go through a field table that writing and reading share, with the
 * member's type choosing the text form; schedules, folders, address rules and file masks have a
 * write and read pair each. Reading is lenient: an absent element leaves the record's value alone,
 * and lists are appended to, so callers should start from a fresh record. TinyXML's InsertEndChild
 * stores a copy, so an element has to be filled before it is inserted into its parent.
 */
#include "accounts/account_file_blocks.h"

#include <exception>
#include <type_traits>

#include <boost/filesystem.hpp>

#include "core/global_function.h"
#include "core/name_validation.h"

namespace {

const char* SwitchText(bool on) { return on ? "1" : "0"; }

void AppendSwitch(TiXmlElement& parent, const char* name, bool on) {
    g_AppendTextElement(parent, name, SwitchText(on));
}

void AppendInt(TiXmlElement& parent, const char* name, int value) {
    g_AppendTextElement(parent, name, g_IntToStr(value, "0"));
}

// read_default goes to the text conversion and is not the value for a missing element: without the
// element, field keeps what it held, usually the default of a new record.
void ReadSwitch(const TiXmlElement& parent, const char* name, bool& field, bool read_default) {
    CStdStr text;
    if (g_ReadTextElement(parent, name, text)) {
        field = g_StrToBool(text, read_default);
    }
}

// Follows the same rule as ReadSwitch: a field holding 30 stays 30 when the element is absent,
// even if read_default is 0.
void ReadInt(const TiXmlElement& parent, const char* name, int& field, int read_default) {
    CStdStr text;
    if (g_ReadTextElement(parent, name, text)) {
        field = g_StrToInt(text, read_default);
    }
}

// Blanks around the time are dropped; a time that g_IsTimeFormat refuses falls back.
void ReadTime(const TiXmlElement& parent, const char* name, CStdStr& field, const char* fallback) {
    CStdStr text;
    if (!g_ReadTextElement(parent, name, text)) {
        // The fallback replaces text that is present but is no time; an absent element leaves the
        // field unchanged.
        return;
    }
    text.Trim();
    field = g_IsTimeFormat(text) ? text : CStdStr(fallback);
}

// Visits the direct children of that name in file order, so repeated blocks come back in the order
// they were written; deeper elements of the same name are not reached.
template <typename Visit>
void ForEachChild(const TiXmlElement& parent, const char* name, Visit visit) {
    for (const TiXmlElement* child = parent.FirstChildElement(name); child;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

}  // namespace

// The two dot names are refused on top of what g_UserNameValid refuses, as in a path they stand
// for the folder itself and its parent.
bool g_AccountFileNameValid(const CStdStr& name) {
    return g_UserNameValid(name) && name != "." && name != "..";
}

// The format must hold one %s and be fixed text. The name goes in as the argument, because a
// percent sign in a name used as the format would be read as a conversion.
CStdStr g_AccountMessage(const char* format, const CStdStr& name) {
    CStdStr text;
    text.Format(format, name);
    return text;
}

// "Data/" is joined on directly, so g_GetAppPath has to end with a separator. The result has none
// at its end; g_AccountFilePath adds it.
CStdStr g_AccountFolderPath(const CStdStr& domain, const char* folder) {
    CStdStr path = g_GetAppPath();
    path += "Data/";
    path += domain;
    path += "/";
    path += folder;
    return path;
}

// The name is used as it stands, so it must have passed g_AccountFileNameValid before it gets
// here.
CStdStr g_AccountFilePath(const CStdStr& domain, const char* folder, const CStdStr& name) {
    CStdStr path = g_AccountFolderPath(domain, folder);
    path += "/";
    path += name;
    path += ".xml";
    return path;
}

// Names are appended to list, so the caller clears it first if it wants this folder alone. The
// count covers the names that listed refuses as well: three .xml files with one refused return 3
// and add two lines.
int g_ListAccountFiles(const CStdStr& folder_path, CStdStr& list,
                       bool (*listed)(const CStdStr& name)) {
    int count = 0;
    // A missing folder, or an error partway, ends the listing without a report: what was gathered
    // so far is returned, and a missing folder looks like an empty one.
    try {
        for (const auto& entry : boost::filesystem::directory_iterator(folder_path.c_str())) {
            CStdStr extension = entry.path().extension().string();
            // Lowered so that BOB.XML counts as well; other files in the folder, such as the
            // store's reserve, are passed over.
            extension.MakeLower();
            if (extension != ".xml") {
                continue;
            }
            ++count;
            // Only the last extension is cut off: a.b.xml gives the name a.b.
            const CStdStr name = entry.path().stem().string();
            if (listed(name)) {
                list += name;
                list += "\n";
            }
        }
    } catch (const std::exception&) {
    }
    return count;
}

TiXmlElement* g_NewAccountDocument(TiXmlDocument& doc, const char* root_name,
                                   const char* description) {
    doc.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
    TiXmlElement root(root_name);
    root.SetAttribute("Description", description);
    // The pointer returned is to the copy inside doc, not to the local root, so it is valid only
    // while doc lives. The attribute is set before this for the same reason.
    return doc.InsertEndChild(root)->ToElement();
}

void g_AppendTextElement(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement element(name);
    element.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(element);
}

bool g_ReadTextElement(const TiXmlElement& parent, const char* name, CStdStr& text) {
    // Only the first child of that name is read; further ones are ignored.
    const TiXmlElement* element = parent.FirstChildElement(name);
    if (!element) {
        return false;
    }
    const char* value = element->GetText();
    // GetText returns null for an element without text. Such an element still counts as found and
    // empties the text, unlike an absent one, which leaves it untouched.
    text = value ? value : "";
    return true;
}

// Each row holds a pointer to a member, and std::visit calls the lambda with that pointer's own
// type. The branches must be if constexpr, since a loop over an int, for one, would not compile. A
// type that none of the first four branches names is treated as a list of strings.
template <typename Record>
void g_WriteAccountFields(TiXmlElement& parent, const Record& record,
                          const std::vector<CAccountField<Record>>& fields) {
    for (const auto& field : fields) {
        std::visit(
            [&](auto member) {
                const auto& value = record.*member;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, CStdStr>) {
                    g_AppendTextElement(parent, field.element, value);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    AppendSwitch(parent, field.element, value);
                } else if constexpr (std::is_same_v<Value, int>) {
                    AppendInt(parent, field.element, value);
                } else if constexpr (std::is_same_v<Value, int64_t>) {
                    g_AppendTextElement(parent, field.element, g_Int64ToStr(value, "0"));
                } else {
                    // A User list of ann and bob with the child User_Name becomes two User
                    // elements, each with one User_Name. The row must therefore name a child, and
                    // an empty list writes nothing.
                    for (const CStdStr& entry : value) {
                        TiXmlElement element(field.element);
                        g_AppendTextElement(element, field.child, entry);
                        parent.InsertEndChild(element);
                    }
                }
            },
            field.member);
    }
}

template <typename Record>
void g_ReadAccountFields(const TiXmlElement& parent, Record& record,
                         const std::vector<CAccountField<Record>>& fields) {
    for (const auto& field : fields) {
        std::visit(
            [&](auto member) {
                auto& value = record.*member;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, CStdStr>) {
                    g_ReadTextElement(parent, field.element, value);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    // The table keeps its fallback as an int, so any value but 0 means true here.
                    ReadSwitch(parent, field.element, value, field.read_default != 0);
                } else if constexpr (std::is_same_v<Value, int>) {
                    ReadInt(parent, field.element, value, field.read_default);
                } else if constexpr (std::is_same_v<Value, int64_t>) {
                    CStdStr text;
                    if (g_ReadTextElement(parent, field.element, text)) {
                        // For 64-bit values the fallback is 0 whatever the row's read_default
                        // says.
                        value = g_StrToInt64(text, 0);
                    }
                } else {
                    ForEachChild(parent, field.element, [&](const TiXmlElement& element) {
                        CStdStr entry;
                        // A block without the inner element is skipped, while one whose inner
                        // element is empty adds an empty entry.
                        if (g_ReadTextElement(element, field.child, entry)) {
                            value.push_back(entry);
                        }
                    });
                }
            },
            field.member);
    }
}

// The template bodies are in this source file, so other files can link only against the record
// types named here. A further record type needs its own pair of lines.
template void g_WriteAccountFields<CUser>(TiXmlElement&, const CUser&,
                                          const std::vector<CAccountField<CUser>>&);
template void g_ReadAccountFields<CUser>(const TiXmlElement&, CUser&,
                                         const std::vector<CAccountField<CUser>>&);
template void g_WriteAccountFields<CGroup>(TiXmlElement&, const CGroup&,
                                           const std::vector<CAccountField<CGroup>>&);
template void g_ReadAccountFields<CGroup>(const TiXmlElement&, CGroup&,
                                          const std::vector<CAccountField<CGroup>>&);

void g_WriteScheduleBlocks(TiXmlElement& parent, const std::vector<CSchedule>& schedules) {
    for (const CSchedule& schedule : schedules) {
        TiXmlElement element("Access_Schedule");
        // The weekday is stored as the number of its enum value, so renumbering WEEKDAYS would
        // move the schedules already on disk to other days.
        AppendInt(element, "Weekday", static_cast<int>(schedule.Weekday));
        g_AppendTextElement(element, "TimeFrom", schedule.TimeFrom);
        g_AppendTextElement(element, "TimeTo", schedule.TimeTo);
        parent.InsertEndChild(element);
    }
}

void g_ReadScheduleBlocks(const TiXmlElement& parent, std::vector<CSchedule>& schedules) {
    ForEachChild(parent, "Access_Schedule", [&](const TiXmlElement& element) {
        CSchedule schedule;
        // ReadInt fills an int, so the enum goes through one; starting from the new record's own
        // weekday keeps that default when the element is absent.
        int weekday = static_cast<int>(schedule.Weekday);
        ReadInt(element, "Weekday", weekday, 0);
        schedule.Weekday = static_cast<WEEKDAYS>(weekday);
        // A block whose two times are both refused is still kept, as 06:00:00 to 20:00:00.
        ReadTime(element, "TimeFrom", schedule.TimeFrom, "06:00:00");
        ReadTime(element, "TimeTo", schedule.TimeTo, "20:00:00");
        schedules.push_back(schedule);
    });
}

void g_WriteDirectoryBlocks(TiXmlElement& parent, const std::vector<CDirectory>& folders) {
    for (const CDirectory& folder : folders) {
        TiXmlElement element("Folder");
        g_AppendTextElement(element, "Path", folder.Path);
        g_AppendTextElement(element, "Alias", folder.Alias);
        AppendSwitch(element, "Home_Dir", folder.Home_Dir);
        AppendSwitch(element, "File_Read", folder.File_Read);
        AppendSwitch(element, "File_Write", folder.File_Write);
        AppendSwitch(element, "File_Append", folder.File_Append);
        AppendSwitch(element, "File_Delete", folder.File_Delete);
        AppendSwitch(element, "Directory_List", folder.Directory_List);
        // The file keeps Directory_Rename ahead of Make and Delete.
        AppendSwitch(element, "Directory_Rename", folder.Directory_Rename);
        AppendSwitch(element, "Directory_Make", folder.Directory_Make);
        AppendSwitch(element, "Directory_Delete", folder.Directory_Delete);
        AppendSwitch(element, "File_Rename", folder.File_Rename);
        AppendSwitch(element, "Zip_File", folder.Zip_File);
        AppendSwitch(element, "Unzip_File", folder.Unzip_File);
        parent.InsertEndChild(element);
    }
}

void g_ReadDirectoryBlocks(const TiXmlElement& parent, std::vector<CDirectory>& folders,
                           bool keep_empty_path) {
    ForEachChild(parent, "Folder", [&](const TiXmlElement& element) {
        CDirectory folder;
        g_ReadTextElement(element, "Path", folder.Path);
        g_ReadTextElement(element, "Alias", folder.Alias);
        // The false is for the text conversion; a switch missing from the file keeps what a new
        // CDirectory starts with. Elements are found by name, so this order need not follow the
        // file's.
        ReadSwitch(element, "Home_Dir", folder.Home_Dir, false);
        ReadSwitch(element, "File_Read", folder.File_Read, false);
        ReadSwitch(element, "File_Write", folder.File_Write, false);
        ReadSwitch(element, "File_Append", folder.File_Append, false);
        ReadSwitch(element, "File_Delete", folder.File_Delete, false);
        ReadSwitch(element, "Directory_List", folder.Directory_List, false);
        ReadSwitch(element, "Directory_Rename", folder.Directory_Rename, false);
        ReadSwitch(element, "Directory_Make", folder.Directory_Make, false);
        ReadSwitch(element, "Directory_Delete", folder.Directory_Delete, false);
        ReadSwitch(element, "File_Rename", folder.File_Rename, false);
        ReadSwitch(element, "Zip_File", folder.Zip_File, false);
        ReadSwitch(element, "Unzip_File", folder.Unzip_File, false);
        // The caller decides about folders without a path: LoadGroup passes true and keeps them,
        // while false drops the whole block along with its switches.
        if (keep_empty_path || !folder.Path.empty()) {
            folders.push_back(folder);
        }
    });
}

void g_WriteAddressRuleBlocks(TiXmlElement& parent, const std::vector<CBlockedIp>& rules) {
    // Rules are written in list order and read back in file order, so their sequence survives a
    // save and a load.
    for (const CBlockedIp& rule : rules) {
        TiXmlElement element("Blocked_Ip");
        g_AppendTextElement(element, "Ip", rule.Ip);
        AppendSwitch(element, "Refuse", rule.Refuse);
        parent.InsertEndChild(element);
    }
}

void g_ReadAddressRuleBlocks(const TiXmlElement& parent, std::vector<CBlockedIp>& rules) {
    ForEachChild(parent, "Blocked_Ip", [&](const TiXmlElement& element) {
        CBlockedIp rule;
        g_ReadTextElement(element, "Ip", rule.Ip);
        ReadSwitch(element, "Refuse", rule.Refuse, false);
        // Each block gives one rule, even when it has no Ip element; nothing is filtered here as
        // it can be for folders.
        rules.push_back(rule);
    });
}

void g_WriteFileMaskBlocks(TiXmlElement& parent, const std::vector<CFileMask>& masks) {
    for (const CFileMask& mask : masks) {
        TiXmlElement element("File_Mask");
        g_AppendTextElement(element, "Mask", mask.Mask);
        AppendSwitch(element, "Refuse", mask.Refuse);
        parent.InsertEndChild(element);
    }
}

void g_ReadFileMaskBlocks(const TiXmlElement& parent, std::vector<CFileMask>& masks) {
    // Masks are added to those already in the list, in file order, and a block without a Mask
    // element still adds an entry.
    ForEachChild(parent, "File_Mask", [&](const TiXmlElement& element) {
        CFileMask mask;
        g_ReadTextElement(element, "Mask", mask.Mask);
        ReadSwitch(element, "Refuse", mask.Refuse, false);
        masks.push_back(mask);
    });
}
