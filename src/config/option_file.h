#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/std_string.h"

class TiXmlElement;

// When an option store last wrote its settings file itself. A file written after that was
// edited from outside and is read again; the store's own writes never count as such an edit.
class COptionFileTime {
public:
    // Takes the file's current modification time; an unreadable time keeps the old one.
    void Record(const CStdStr& path);
    // True when the file can be examined and was modified after the recorded time.
    bool ChangedSinceRecorded(const CStdStr& path) const;

private:
    std::atomic<int64_t> m_tRecorded{0};
};

// Reads a settings file that was not read yet with load; a successful read records the file's
// time, so that only an edit made after it counts as one from outside. True when the store holds
// what the file says, now or from before.
bool g_EnsureOptionFileLoaded(const std::atomic<bool>& loaded, const CStdStr& path,
                              COptionFileTime& file_time, const std::function<bool()>& load);

// Writes a whole settings document: the XML declaration and one root element named root_name
// with its "Description" attribute, filled by fill. Only a successful write records the file's
// new time: after a failed one the file on disk is someone else's, and a later change of it
// must still be noticed. An exception counts as a failed write.
bool g_SaveOptionFile(const CStdStr& path, const char* root_name, const char* description,
                      const std::function<void(TiXmlElement& root)>& fill,
                      COptionFileTime& file_time);

// Writes values into the settings file at path and leaves the rest of the operator's text as it
// is: each (element name, text) pair replaces the text of the element the root holds once in
// the plain form <name>text</name>, or is added at the end of the root when the file lacks it.
// A file the edit cannot keep that way is written in full with the same elements, only these
// values changed. For values a load had to repair. False when nothing could be written.
bool g_SaveOptionValues(const CStdStr& path, const char* root_name,
                        const std::vector<std::pair<std::string, std::string>>& values,
                        COptionFileTime& file_time);
