/*
 * Compares uploads with the CRCs an SFV file lists and keeps the record of the files that passed.
 * CheckFile tests a single upload against its entry, or, when the upload is the SFV itself, has
 * CheckSfv test the listed files already present. Results go to the record file through
 * AddFileCrc, and TreatFile renames or tags on disk as the settings say. CalcProgress then counts
 * from that record, so it has to run after both. The record is read, changed and written back
 * without a lock here; callers must keep checks of one release apart.
 */
#include "verify/sfv_check.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/global_function.h"
#include "verify/crc32.h"

namespace fs = std::filesystem;

namespace {

// One read of an SFV line takes at most this many characters; a longer line reads as several.
constexpr int kSfvLineChars = 509;
constexpr int kUploadedSfvLineChars = 511;

struct SfvFileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Calls visit for every listed name and CRC until it returns false. False when the file could
// not be opened.
bool ForEachSfvEntry(const CStdStr& path, int line_chars,
                     const std::function<bool(const CStdStr&, uint32_t)>& visit) {
    std::unique_ptr<FILE, SfvFileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return false;
    }
    // One more than the limit, for the closing zero fgets writes.
    std::vector<char> buffer(static_cast<size_t>(line_chars) + 1);
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file.get())) {
        CStdStr name;
        uint32_t crc = 0;
        // Comments and lines without a blank do not reach visit; they are passed over and the
        // reading goes on.
        if (ParseSfvLine(CStdStr(buffer.data()), name, crc) && !visit(name, crc)) {
            break;
        }
    }
    // Also true when visit stopped the walk early. A caller that needs to know must note it
    // itself, as CalcProgress does with climbs.
    return true;
}

// A path whose state cannot be determined counts as absent.
bool PathExists(const CStdStr& path) {
    std::error_code error;
    return fs::exists(path.c_str(), error) && !error;
}

// Reads the record file's lines; false when it cannot be read.
bool ReadRecordLines(const CStdStr& path, std::vector<std::string>& lines) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return true;
}

// The file name of a record line; false for a line without "|".
bool RecordLineName(const std::string& line, std::string& name) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) {
        return false;
    }
    name = line.substr(0, bar);
    return true;
}

}  // namespace

// Splits at the last blank, so a name may contain blanks: "cd 1.bin 00FF10AB" gives "cd 1.bin". On
// false, name and crc are unchanged.
bool ParseSfvLine(const CStdStr& line, CStdStr& name, uint32_t& crc) {
    if (line.empty() || line[0] == ';' || line[0] == '#') {
        return false;
    }
    const size_t blank = line.rfind(' ');
    if (blank == CStdStr::npos) {
        return false;
    }
    name = line.substr(0, blank);
    crc = 0;
    for (size_t i = blank + 1; i < line.size(); ++i) {
        const int digit = Char2Int(line[i]);
        // The first character that is no digit ends the CRC, which also keeps the line end out of
        // it. No digit at all leaves 0 and the line still counts.
        if (digit < 0) {
            break;
        }
        // Each digit shifts the earlier ones up by four bits, so 1 and then F give 0x1F. Beyond
        // eight digits the first ones drop out at the top.
        crc = (crc << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

// Accepts every name, so CheckSfv looks at each listed file whatever its extension.
bool CSfvCheck::is_CheckExt(Settings* /*settings*/, const CStdStr& /*name*/) { return true; }

// Returns 1 when a comparison was made or an SFV was worked through, and 0 when there was no SFV
// or no entry to compare with; resultText is set in each case. For an uploaded SFV, fileOk says
// nothing about the files it lists.
int CSfvCheck::CheckFile(Settings* settings, File_Data* data) {
    data->fileType = "SFV";
    CStdStr extension(data->extension);
    extension.MakeLower();
    if (extension == ".sfv") {
        data->sfvPath = data->dirPath + data->fileName;
        CheckSfv(settings, data);
        data->fileOk = true;
        data->resultText = "SFV file CHECKED";
        CalcProgress(settings, data);
        return 1;
    }
    if (data->status == SFD_NO_SFV) {
        data->resultText = "SFV file MISSING";
        return 0;
    }
    // Looked up again although the caller may have done so before, because the SFV can have
    // changed while that caller waited for its turn.
    GetSfvChecksum(settings, data);
    if (!data->crcFound) {
        data->resultText = "NO RECORD in SFV";
        return 0;
    }
    // A CRC calculated by the caller is used as it is; the file is read here only when there is
    // none yet.
    if (!data->crcCalculated) {
        CCrc32::CalcFromFile(data);
    }
    // A file that could not be read has no CRC to compare, whatever the SFV file lists.
    data->fileOk = data->crcCalculated && data->fileCrc == data->sfvCrc;
    data->resultText = data->fileOk ? "File is OKAY" : "File is BAD";
    AddFileCrc(settings, data);
    // Runs before the count: a bad file renamed here no longer exists under its listed name when
    // CalcProgress looks for it.
    TreatFile(settings, data);
    CalcProgress(settings, data);
    return 1;
}

// The flag is cleared first, so a missing or unreadable SFV cannot leave an earlier hit standing.
// The first matching entry wins, and returning false from the visitor ends the reading.
void CSfvCheck::GetSfvChecksum(Settings* /*settings*/, File_Data* data) {
    data->crcFound = false;
    if (HasParentStep(data->sfvPath)) {
        return;
    }
    ForEachSfvEntry(data->sfvPath, kSfvLineChars, [data](const CStdStr& name, uint32_t crc) {
        if (name != data->fileName) {
            return true;
        }
        data->sfvCrc = crc;
        data->crcFound = true;
        return false;
    });
}

// Rewrites the whole record without the file's old line and, if the file is good, with a new one
// at the end, so a repeated upload is not counted twice. Lines without a bar are lost in the
// rewrite.
void CSfvCheck::AddFileCrc(Settings* /*settings*/, File_Data* data) {
    if (HasParentStep(data->recordPath)) {
        return;
    }
    std::vector<std::string> lines;
    const bool had_record = ReadRecordLines(data->recordPath, lines);
    std::string kept;
    bool dropped = false;
    for (const std::string& line : lines) {
        std::string name;
        if (!RecordLineName(line, name)) {
            continue;
        }
        if (name == data->fileName) {
            dropped = true;
            continue;
        }
        kept += line;
        kept += '\n';
    }
    // A file that fails loses the line of an earlier good copy: that copy is gone.
    if (!data->fileOk && !(had_record && dropped)) {
        return;
    }
    if (data->fileOk) {
        CStdStr line;
        // Name, size, uploader and speed, as in "a.rar|15000000|user1|812.5". CDirStats reads the
        // fields by position, so a change of order has to be made there too.
        line.Format("%s|%llu|%s|%.1f\n", data->fileName.c_str(),
                    static_cast<unsigned long long>(data->fileSize), data->uploader.c_str(),
                    static_cast<double>(data->speed));
        kept += line;
    }
    std::ofstream out(data->recordPath.c_str(), std::ios::binary | std::ios::trunc);
    out << kept;
}

void CSfvCheck::TreatFile(Settings* settings, File_Data* data) {
    const CStdStr file = data->dirPath + data->fileName;
    CStdStr tag;
    tag.Format("--[BAD]-[%s]-", data->fileName.c_str());
    tag = data->dirPath + tag;
    if (HasParentStep(file) || HasParentStep(tag)) {
        return;
    }
    // Each action stands alone: one that fails leaves the others to run.
    std::error_code ignored;
    if (settings->markUntested && !data->crcFound) {
        fs::rename(file.c_str(), (file + ".untested").c_str(), ignored);
    }
    // Traces of an earlier bad copy go before the new result is applied: a good upload then leaves
    // none behind, and the rename below finds its target name free.
    if (settings->badFileMode == BAD_FILE_RENAME) {
        fs::remove((file + ".bad").c_str(), ignored);
    } else if (settings->badFileMode == BAD_FILE_TAG) {
        fs::remove(tag.c_str(), ignored);
    }
    if (data->fileOk) {
        // The placeholder CheckSfv created for the absent file has served its purpose.
        fs::remove((file + ".missing").c_str(), ignored);
        return;
    }
    switch (settings->badFileMode) {
        case BAD_FILE_TAG:
            // Tagging leaves the bad file where it is and puts an empty file with a telling name
            // beside it.
            std::ofstream(tag.c_str(), std::ios::binary | std::ios::trunc);
            break;
        case BAD_FILE_RENAME:
            fs::rename(file.c_str(), (file + ".bad").c_str(), ignored);
            break;
        default:
            fs::remove(tag.c_str(), ignored);
            break;
    }
}

void CSfvCheck::CheckSfv(Settings* settings, File_Data* data) {
    if (HasParentStep(data->sfvPath)) {
        return;
    }
    ForEachSfvEntry(data->sfvPath, kUploadedSfvLineChars,
                    [this, settings, data](const CStdStr& name, uint32_t crc) {
                        // Works on a copy, so the name, CRC and outcome of a listed file do not
                        // overwrite those of the uploaded SFV, which the caller still needs.
                        File_Data listed(*data);
                        listed.fileName = name;
                        listed.sfvCrc = crc;
                        listed.fileOk = false;
                        listed.fileCrc = 0;
                        listed.crcCalculated = false;
                        if (!is_CheckExt(settings, name)) {
                            return true;
                        }
                        const CStdStr path = data->dirPath + name;
                        // A name that climbs out of the directory ends the whole walk; entries
                        // before it have been dealt with, those after it are not looked at.
                        if (HasParentStep(path)) {
                            return false;
                        }
                        if (PathExists(path)) {
                            std::error_code error;
                            const uintmax_t size = fs::file_size(path.c_str(), error);
                            // On failure file_size returns the largest possible number, which must
                            // not reach the record.
                            listed.fileSize = error ? 0 : size;
                            CCrc32::CalcFromFile(&listed);
                            listed.fileOk = listed.crcCalculated && listed.fileCrc == listed.sfvCrc;
                            AddFileCrc(settings, &listed);
                            TreatFile(settings, &listed);
                        } else if (settings->createMissing && !HasParentStep(path + ".missing")) {
                            // An empty placeholder shows which listed file is still to come;
                            // TreatFile removes it once a good copy arrives.
                            std::ofstream(path + ".missing", std::ios::binary | std::ios::trunc);
                        }
                        return true;
                    });
}

// A file counts as good when it exists and has a record line: with 12 names listed and 7 such
// files the counts become 7 and 12. If the SFV cannot be opened or a name climbs, both counts keep
// their earlier values.
void CSfvCheck::CalcProgress(Settings* /*settings*/, File_Data* data) {
    if (HasParentStep(data->sfvPath)) {
        return;
    }
    std::vector<CStdStr> names;
    bool climbs = false;
    const bool opened =
        ForEachSfvEntry(data->sfvPath, kSfvLineChars, [&](const CStdStr& name, uint32_t) {
            if (HasParentStep(data->dirPath + name)) {
                climbs = true;
                return false;
            }
            names.push_back(name);
            return true;
        });
    if (!opened || climbs) {
        return;
    }
    std::vector<std::string> record;
    // The result can be ignored: without a record the list stays empty and no file counts as good.
    ReadRecordLines(data->recordPath, record);
    int good = 0;
    for (const CStdStr& name : names) {
        if (!PathExists(data->dirPath + name)) {
            continue;
        }
        // Every matching line counts, which relies on AddFileCrc keeping one line per name. A name
        // the SFV lists twice adds two to both counts, so the release can still become complete.
        for (const std::string& line : record) {
            std::string recorded;
            if (RecordLineName(line, recorded) && recorded == name) {
                ++good;
            }
        }
    }
    data->goodFiles = good;
    data->totalFiles = static_cast<int>(names.size());
}
