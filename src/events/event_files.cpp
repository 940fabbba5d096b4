/*
 * Loads and saves the event handlers of one protocol as an XML file in the domain's data
 * directory. Loading resets the table to defaults and then lays the values found in the file over
 * it, matching events by name, so a missing or partial file still leaves a complete table. Saving
 * writes the whole table from the same field lists that loading reads. Both hold m_mutex_event
 * while they touch the table, but not during file access.
 */
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include <tinyxml.h>

#include "config/domain_log.h"
#include "core/global_function.h"
#include "core/name_validation.h"
#include "core/xml_file.h"
#include "events/event_manager.h"

namespace {

constexpr char kRoot[] = "EVENT_LIST";
constexpr char kDescription[] = "Tulm FTP Server Event List";

// The fourteen value elements in file order, each bound to its field.
struct BoolField {
    const char* element;
    // A pointer to member names the field without an object; record.*field.field then picks it out
    // of the record at hand. This lets reading and writing share one list.
    bool tag_event::*field;
};
struct TextField {
    const char* element;
    CStdStr tag_event::*field;
};

// The order of entries here and in kTexts is the order in the saved file. Loading looks elements
// up by name, so it does not depend on that order. Priority is a number, and the two Lua fields
// follow the texts, so they are handled outside the lists.
const BoolField kSwitchesBeforePriority[] = {
    {"Enable_Execute", &tag_event::Enable_Execute},
    {"Enable_LogFile", &tag_event::Enable_LogFile},
    {"Enable_Mail", &tag_event::Enable_Mail},
};
const TextField kTexts[] = {
    {"Execute_FileName", &tag_event::Execute_FileName},
    {"Param_String", &tag_event::Param_String},
    {"Log_FileName", &tag_event::Log_FileName},
    {"Log_Text", &tag_event::Log_Text},
    {"Mail_To", &tag_event::Mail_To},
    {"Mail_Subject", &tag_event::Mail_Subject},
    {"Mail_PlainText", &tag_event::Mail_PlainText},
    {"Mail_Attach", &tag_event::Mail_Attach},
};

// Both callers ask g_DirValid about the domain before they build a path from it.
CStdStr event_file_path(const CStdStr& domain, const EventKindInfo& info) {
    return g_GetAppPath() + "Data/" + domain + "/" + info.file_name;
}

// found separates an absent element from an empty one, as both return empty text. An empty Mail_To
// element clears the field, while a missing one leaves it alone.
CStdStr element_text(const TiXmlElement& parent, const char* name, bool& found) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    found = child != nullptr;
    const char* text = child ? child->GetText() : nullptr;
    return text ? CStdStr(text) : CStdStr();
}

// Changes only the fields whose elements are present. If two elements carry the same event name,
// the later one is therefore laid over the earlier field by field, not as a whole.
void apply_element(const TiXmlElement& element, tag_event& record) {
    bool found = false;
    for (const BoolField& field : kSwitchesBeforePriority) {
        const CStdStr text = element_text(element, field.element, found);
        if (found) {
            record.*field.field = g_StrToBool(text, false);
        }
    }
    CStdStr text = element_text(element, "Priority", found);
    if (found) {
        record.Priority = g_StrToInt(text, 0);
    }
    for (const TextField& field : kTexts) {
        text = element_text(element, field.element, found);
        if (found) {
            record.*field.field = text;
        }
    }
    text = element_text(element, "Enable_Lua", found);
    if (found) {
        record.Enable_Lua = g_StrToBool(text, false);
    }
    text = element_text(element, "Lua_Script", found);
    if (found) {
        record.Lua_Script = text;
    }
}

void add_text(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement child(name);
    // Empty text gets no text node; the element is still written, so it is read back as found and
    // empty.
    if (!text.empty()) {
        child.InsertEndChild(TiXmlText(text.c_str()));
    }
    parent.InsertEndChild(child);
}

void add_event(TiXmlElement& root, const char* element, const char* name, const tag_event& record) {
    TiXmlElement event(element);
    add_text(event, "Event_Name", name);
    for (const BoolField& field : kSwitchesBeforePriority) {
        add_text(event, field.element, record.*field.field ? "1" : "0");
    }
    add_text(event, "Priority", std::to_string(record.Priority));
    for (const TextField& field : kTexts) {
        add_text(event, field.element, record.*field.field);
    }
    add_text(event, "Enable_Lua", record.Enable_Lua ? "1" : "0");
    add_text(event, "Lua_Script", record.Lua_Script);
    // TinyXML inserts a copy here, so the event has to be complete by now; later changes to the
    // local would not reach the document.
    root.InsertEndChild(event);
}

}  // namespace

void CEventManager::LoadEvents(EventKind kind) {
    const EventKindInfo& info = g_EventKindInfo(kind);
    Records& records = RecordsOf(kind);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
        // The array has the same size for each protocol, and only the first info.count entries are
        // used for this one. The reset comes before the checks below, so each early return leaves
        // defaults rather than old handlers.
        for (int i = 0; i < info.count; ++i) {
            records[static_cast<size_t>(i)] = tag_event();
        }
    }
    if (!g_DirValid(m_strDomain, "")) {
        return;
    }
    const CStdStr path = event_file_path(m_strDomain, info);
    try {
        struct stat status {};
        // A file that does not exist is no error and is not logged, unlike one that fails to
        // parse.
        if (::stat(path.c_str(), &status) != 0) {
            return;
        }
        TiXmlDocument document;
        if (!g_LoadXmlFile(document, path)) {
            // The load keeps the text of a damaged file as "<file>.damaged" before the next save
            // of the handlers in memory writes over it.
            const CStdStr aside = path + ".damaged";
            struct stat kept {};
            AddToDomainLog(CStdStr(info.load_failure) + " The file " + path +
                               (::stat(aside.c_str(), &kept) != 0
                                    ? CStdStr(" is not well-formed.")
                                    : " is not well-formed; kept as " + aside + "."),
                           DOMAIN_LOG_FILE_ERROR);
            return;
        }
        const TiXmlElement* root = document.FirstChildElement(kRoot);
        if (!root) {
            return;
        }
        for (const TiXmlElement* element = root->FirstChildElement(info.element); element;
             element = element->NextSiblingElement(info.element)) {
            const TiXmlElement* name_element = element->FirstChildElement("Event_Name");
            if (!name_element) {
                continue;
            }
            const char* text = name_element->GetText();
            const std::string name = text ? text : "";
            std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
            for (int i = 0; i < info.count; ++i) {
                // An element whose name is not in the table is ignored, and the next save, which
                // writes table names only, drops it from the file.
                if (name == info.names[i]) {
                    apply_element(*element, records[static_cast<size_t>(i)]);
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        AddToDomainLog(info.load_failure, DOMAIN_LOG_FILE_ERROR);
    }
}

bool CEventManager::SaveEvents(EventKind kind) {
    const EventKindInfo& info = g_EventKindInfo(kind);
    if (!g_DirValid(m_strDomain, "")) {
        return false;
    }
    try {
        TiXmlDocument document;
        // With empty strings TinyXML leaves the encoding and standalone attributes out of the
        // declaration.
        document.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
        TiXmlElement root(kRoot);
        root.SetAttribute("Description", kDescription);
        {
            // The lock covers only the building of the tree. The document holds its own copies, so
            // the slower file write does not keep other threads from the handlers.
            std::lock_guard<std::recursive_mutex> lock(m_mutex_event);
            const Records& records = RecordsOf(kind);
            for (int i = 0; i < info.count; ++i) {
                add_event(root, info.element, info.names[i], records[static_cast<size_t>(i)]);
            }
        }
        document.InsertEndChild(root);
        if (g_SaveXmlFile(document, event_file_path(m_strDomain, info))) {
            return true;
        }
    } catch (const std::exception&) {
    }
    // Reached after a failed write and after an exception alike. The invalid-directory return
    // above skips this entry.
    AddToDomainLog(info.save_failure, DOMAIN_LOG_FILE_ERROR);
    return false;
}
