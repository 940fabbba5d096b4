/*
 * Writes XML settings files, either whole or by replacing single values in the existing text, and
 * keeps the modification time of the last write made here so that a later one can be recognised as
 * an outside edit. g_SaveOptionValues runs edit_in_place on a copy of the text for one value after
 * another and then has holds_values parse the result; if either refuses, it changes the parsed
 * document instead and saves that. Both save functions record the file's time after a successful
 * write and turn standard exceptions into false.
 */
#include "config/option_file.h"

#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "core/xml_file.h"

namespace fs = boost::filesystem;

namespace {

bool read_text(const CStdStr& path, std::string& text) {
    std::ifstream file(path.c_str(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    // Reading through the buffer leaves the stream's own state alone, so this reports whether the
    // file opened: an empty file gives true and an empty text.
    return static_cast<bool>(file);
}

// Where the text names an element of that name: "<name" followed by the end of the tag's name.
std::vector<size_t> element_starts(const std::string& text, const std::string& name) {
    std::vector<size_t> starts;
    const std::string open = "<" + name;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t after = at + open.size();
        // The name Min does not match a Min_Port tag, because an underscore follows it there. A
        // tag inside an XML comment does count, as this is a plain text search.
        if (after < text.size() &&
            std::string("> \t\r\n/").find(text[after]) != std::string::npos) {
            starts.push_back(at);
        }
    }
    return starts;
}

// Puts the value into the text in place; false when the file does not name the element in a
// way that allows that.
bool edit_in_place(std::string& text, const char* root_name, const std::string& name,
                   const std::string& value) {
    std::string encoded;
    TiXmlBase::EncodeString(value, &encoded);
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const std::vector<size_t> starts = element_starts(text, name);
    if (starts.empty()) {
        const std::string root_close = "</" + std::string(root_name) + ">";
        const size_t end = text.rfind(root_close);
        // A root closing tag found twice, say once in a comment, leaves the insertion point in
        // doubt, so the edit is refused.
        if (end == std::string::npos || text.find(root_close) != end) {
            return false;
        }
        text.insert(end, open + encoded + close + "\n");
        return true;
    }
    if (starts.size() != 1 || text.compare(starts[0], open.size(), open) != 0) {
        return false;
    }
    const size_t content = starts[0] + open.size();
    const size_t end = text.find(close, content);
    // The next opening bracket has to be that of the closing tag; an element, comment or CDATA
    // section in between is not overwritten.
    if (end == std::string::npos || text.find('<', content) != end) {
        return false;
    }
    text.replace(content, end - content, encoded);
    return true;
}

// True when the text parses with the root and every element holds its new value.
bool holds_values(const std::string& text, const char* root_name,
                  const std::vector<std::pair<std::string, std::string>>& values) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.Error() ? nullptr : document.RootElement();
    if (!root || root->ValueStr() != root_name) {
        return false;
    }
    for (const auto& [name, value] : values) {
        // Looks at the root's direct children, so a value that was edited into a nested element or
        // a comment does not pass.
        const TiXmlElement* element = root->FirstChildElement(name);
        const char* held = element ? element->GetText() : nullptr;
        // GetText gives null for an element without text, which counts as holding an empty value.
        if (!element || (held ? std::string(held) : std::string()) != value) {
            return false;
        }
    }
    return true;
}

}  // namespace

void COptionFileTime::Record(const CStdStr& path) {
    boost::system::error_code error;
    const std::time_t modified = fs::last_write_time(path.c_str(), error);
    if (!error) {
        m_tRecorded = static_cast<int64_t>(modified);
    }
}

bool COptionFileTime::ChangedSinceRecorded(const CStdStr& path) const {
    boost::system::error_code error;
    const std::time_t modified = fs::last_write_time(path.c_str(), error);
    // An equal time is no change, so the write that was just recorded does not count as an edit.
    return !error && static_cast<int64_t>(modified) > m_tRecorded;
}

bool g_EnsureOptionFileLoaded(const std::atomic<bool>& loaded, const CStdStr& path,
                              COptionFileTime& file_time, const std::function<bool()>& load) {
    // The flag is only read here; load has to set it, or the next call reads the file again.
    if (loaded) {
        return true;
    }
    if (!load()) {
        return false;
    }
    file_time.Record(path);
    return true;
}

bool g_SaveOptionFile(const CStdStr& path, const char* root_name, const char* description,
                      const std::function<void(TiXmlElement& root)>& fill,
                      COptionFileTime& file_time) {
    try {
        TiXmlDocument document;
        document.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
        TiXmlElement root(root_name);
        root.SetAttribute("Description", description);
        fill(root);
        document.InsertEndChild(root);
        if (!g_SaveXmlFile(document, path)) {
            return false;
        }
        file_time.Record(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool g_SaveOptionValues(const CStdStr& path, const char* root_name,
                        const std::vector<std::pair<std::string, std::string>>& values,
                        COptionFileTime& file_time) {
    try {
        std::string text;
        if (!read_text(path, text)) {
            return false;
        }
        std::string edited = text;
        bool in_place = true;
        for (const auto& [name, value] : values) {
            // After the first refusal no further value is tried, since the edited copy is then
            // thrown away.
            in_place = in_place && edit_in_place(edited, root_name, name, value);
        }
        bool saved = false;
        if (in_place && holds_values(edited, root_name, values)) {
            saved = g_SaveXmlText(edited, path);
        } else {
            TiXmlDocument document;
            // Starts again from the untouched text, so edits made before a refusal do not leak
            // into this document.
            document.Parse(text.c_str());
            TiXmlElement* root = document.Error() ? nullptr : document.RootElement();
            if (!root || root->ValueStr() != root_name) {
                return false;
            }
            for (const auto& [name, value] : values) {
                TiXmlElement* element = root->FirstChildElement(name);
                if (!element) {
                    // InsertEndChild stores a copy and returns it; the text below has to go into
                    // that copy, not into the temporary.
                    element = root->InsertEndChild(TiXmlElement(name))->ToElement();
                }
                // Clear drops the element's children and keeps its attributes.
                element->Clear();
                element->InsertEndChild(TiXmlText(value));
            }
            saved = g_SaveXmlFile(document, path);
        }
        if (saved) {
            file_time.Record(path);
        }
        return saved;
    } catch (const std::exception&) {
        return false;
    }
}
