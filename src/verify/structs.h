#pragma once

#include <cstdint>
#include <vector>

#include "core/std_string.h"

// The record of one uploaded file and of its check. The upload paths create one per check;
// set_FileData fills it and every step of the check reads and fills it.
struct File_Data {
    CStdStr fileName;
    // Ends in "/".
    CStdStr dirPath;
    // With its dot; empty when the name has none.
    CStdStr extension;
    CStdStr sfvPath;
    uint32_t sfvCrc = 0;
    bool crcFound = false;
    uint32_t fileCrc = 0;
    bool crcCalculated = false;
    // Index in Settings::sfvDirs of the release directory; -1 when the file lies in none.
    int rootIndex = -1;
    CStdStr uploader;
    uint64_t fileSize = 0;
    // KB/s.
    float speed = 0;
    bool fileOk = false;
    CStdStr fileType;
    // Listed files present and recorded as verified; -1 until counted.
    int goodFiles = -1;
    int totalFiles = -1;
    CStdStr recordPath;
    // The columns of the "[SFV Check]" box.
    CStdStr progressText;
    CStdStr percentText;
    CStdStr filesText;
    CStdStr resultText;
    // A SetFileDataStatus value.
    int status = 0;
};

enum SetFileDataStatus : int {
    SFD_READY = 0,
    SFD_NO_FILE = 1,
    SFD_NO_SFV = 3,
};

// How bad files are marked.
enum BadFileMode : int {
    BAD_FILE_TAG = 0,
    BAD_FILE_RENAME = 1,
    BAD_FILE_NO_MARK = 2,
};

// The check's configuration, refilled at the start of every check.
struct Settings {
    CStdStr recordDir = ".";
    bool keepRecord = false;
    // Each ends in "/" and uses "/" separators.
    std::vector<CStdStr> sfvDirs;
    int badFileMode = BAD_FILE_TAG;
    bool markUntested = false;
    bool createMissing = false;
    int progressMode = 1;
    bool progressAsDir = false;
    bool tagMissingSfv = false;
    CStdStr siteTag = "TulmFTP";
    bool mp3ToResult = true;
    int mp3Extra1 = 0;
    int mp3Extra2 = 0;
    bool raceStatsFile = false;
    bool raceStatsToResult = true;
};

// The name of the record file kept in each release directory.
constexpr const char* kRecordFileName = ".ioFTPD.JAcheck";

// True for a path that could climb out of its directory; such paths are never opened, created
// or renamed by the check.
bool HasParentStep(const CStdStr& path);

// The settings loader and path utility of one domain.
class CStructs {
public:
    explicit CStructs(const CStdStr& domain) : m_domain(domain) {}

    // Fills the record from the uploaded file; returns and stores its status. An empty path
    // returns 0 and leaves the record untouched.
    int set_FileData(const CStdStr& path, File_Data* data);
    // Always 0; without the domain's options the settings stay as they were.
    int load_ini(Settings* settings);
    void set_rootpath(Settings* settings, File_Data* data);
    void set_releasename(Settings* settings, File_Data* data);
    static void FixPath(CStdStr& path);

private:
    CStdStr m_domain;
};
