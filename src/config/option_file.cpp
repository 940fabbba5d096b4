#include "config/option_file.h"

#include <ctime>
#include <exception>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "core/xml_file.h"

namespace fs = boost::filesystem;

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
    return !error && static_cast<int64_t>(modified) > m_tRecorded;
}

bool g_EnsureOptionFileLoaded(const std::atomic<bool>& loaded, const CStdStr& path,
                              COptionFileTime& file_time, const std::function<bool()>& load) {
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
