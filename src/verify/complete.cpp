/*
 * Runs the check of one upload and builds the text shown for it. Check works out the paths,
 * calculates the CRC before taking the release's lock, and under that lock lets CSfvCheck compare
 * the file and update the record file. File_Data carries the outcome from step to step: the SFV
 * step sets the file counts, CreateProgress turns them into a marker and three texts, and
 * CreateResult prints those texts. The race statistics read the record file, which is deleted
 * last, once the counts show a complete release.
 */
#include "verify/complete.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "config/domain_log.h"
#include "config/option_table.h"
#include "verify/crc32.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"

namespace fs = std::filesystem;

namespace {

// Every progress and complete marker ends so, whatever the site tag holds.
constexpr const char* kMarkerEnd = "--[TulmFTP]-";
constexpr const char* kBar = "##########";

// Checks of one release directory run one after the other: each reads and rewrites the record
// file and the markers, and two at once would lose one's line.
class ReleaseLocks {
public:
    // The map holds weak pointers, so a mutex lives just as long as some check keeps the returned
    // shared pointer, and the sweep drops the entries of directories no longer in use. The key is
    // the directory's text as given: checks meet on one mutex only if they spell the path alike.
    std::shared_ptr<std::mutex> For(const std::string& directory) {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            it = it->second.expired() ? m_locks.erase(it) : std::next(it);
        }
        // For a new directory operator[] inserts an empty weak pointer, whose lock() is null just
        // like that of an expired one; both cases get a fresh mutex below.
        std::shared_ptr<std::mutex> lock = m_locks[directory].lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            m_locks[directory] = lock;
        }
        return lock;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> m_locks;
};

// One instance serves the whole process, built on the first call. Locks kept per CComplete object
// would not hold back the check of another upload.
ReleaseLocks& Releases() {
    static ReleaseLocks locks;
    return locks;
}

// The length test must come before the subtraction, which would wrap around for a name shorter
// than the ending. RemoveProgress deletes what passes here, so loosening the test puts other files
// of the release at risk.
bool IsProgressMarker(const std::string& name) {
    const size_t end_length = std::char_traits<char>::length(kMarkerEnd);
    return name.compare(0, 2, "-[") == 0 && name.size() >= end_length &&
           name.compare(name.size() - end_length, end_length, kMarkerEnd) == 0;
}

}  // namespace

// Members are initialised in the order the class declares them: m_structs uses domain first, then
// m_domain moves it away. Declaring m_domain before m_structs would hand CStructs a moved-from
// string.
CComplete::CComplete(CStdStr domain)
    : m_structs(std::make_unique<CStructs>(domain)), m_domain(std::move(domain)) {}

// Looks the log up on each call; a domain without a valid log loses the message and the check goes
// on.
void CComplete::AddToDomainLog(const CStdStr& text, int category) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_domain));
    if (log.valid()) {
        log->AddLog(category, text);
    }
}

void CComplete::Check(File_Data* data, CStdStr& result) {
    result.clear();
    m_structs->load_ini(&m_settings);
    CStdStr resolved;
    resolved.Format("SFV check resolved: Path-%s;File-%s", data->dirPath.c_str(),
                    data->fileName.c_str());
    AddToDomainLog(resolved, DOMAIN_LOG_MESSAGE);
    if (data->status == SFD_NO_FILE) {
        AddToDomainLog("SFV check Error: File has no extension or does not exist.",
                       DOMAIN_LOG_FILE_ERROR);
        return;
    }
    // This step has to precede the test of rootIndex; a negative index ends the check with an
    // empty result.
    m_structs->set_rootpath(&m_settings, data);
    if (data->rootIndex < 0) {
        return;
    }
    m_structs->set_releasename(&m_settings, data);
    // The CRC of a large upload takes long and needs no lock: other checks of the release
    // should not wait for it.
    CStdStr extension(data->extension);
    extension.MakeLower();
    // An uploaded .sfv is left out because CheckFile hashes the files it lists, and without an SFV
    // there is nothing to compare with. A file the SFV does not list is not read at all. CheckFile
    // finds crcCalculated set and does not hash a second time.
    if (extension != ".sfv" && data->status != SFD_NO_SFV) {
        m_sfvCheck.GetSfvChecksum(&m_settings, data);
        if (data->crcFound) {
            CCrc32::CalcFromFile(data);
        }
    }
    // The shared pointer is declared before the guard and so destroyed after it: the mutex is
    // still alive when the guard unlocks it.
    const std::shared_ptr<std::mutex> release = Releases().For(data->dirPath);
    std::lock_guard<std::mutex> serialised(*release);
    m_sfvCheck.CheckFile(&m_settings, data);
    // Needs the goodFiles and totalFiles that CheckFile has just set, and fills the texts
    // CreateResult prints.
    CreateProgress(&m_settings, data);
    if (data->fileOk &&
        (m_settings.mp3ToResult || m_settings.mp3Extra1 != 0 || m_settings.mp3Extra2 != 0)) {
        ParseMp3Tag(result, &m_settings, data);
    }
    CreateResult(result, data);
    if (m_settings.raceStatsFile || m_settings.raceStatsToResult) {
        HandleDirStats(result, &m_settings, data);
    }
    // Requiring at least one file keeps an unknown total of -1 or an empty SFV from passing as
    // complete. With 12 of 12 the record goes, with 11 of 12 it stays for the next upload. This
    // must follow HandleDirStats, which reads the same record.
    if (data->totalFiles >= 1 && data->goodFiles == data->totalFiles && !m_settings.keepRecord) {
        std::error_code ignored;
        fs::remove(data->recordPath.c_str(), ignored);
    }
}

void CComplete::CreateMarker(Settings* settings, const CStdStr& path) {
    if (HasParentStep(path)) {
        return;
    }
    if (settings->progressAsDir) {
        std::error_code error;
        // create_directory returns false without an error when the directory already exists, so
        // the mode is set on new ones only. A separate chmod is needed because the umask cuts the
        // mode at creation.
        if (fs::create_directory(path.c_str(), error) && !error) {
            ::chmod(path.c_str(), ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm)));
        }
        return;
    }
    // The unnamed stream is closed at the end of the statement and leaves an empty file behind.
    std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc);
}

// Sets the three texts whatever progressMode says, since the result box needs them too; "-N/A-"
// remains wherever a figure is unknown.
void CComplete::CreateProgress(Settings* settings, File_Data* data) {
    RemoveProgress(settings, data);
    data->filesText = "-N/A-";
    data->progressText = "-N/A-";
    data->percentText = "-N/A-";
    // A total of -1 means that no SFV gave one. A known goodFiles is then shown alone, 7 as
    // "7-files", without a percentage.
    if (data->totalFiles == -1) {
        TagNoSfv(settings, data);
        if (data->goodFiles != -1) {
            data->filesText.Format("%d-files", data->goodFiles);
        }
        return;
    }
    // An SFV without entries keeps "-N/A-"; leaving here also protects the division below from a
    // zero total.
    if (data->totalFiles == 0) {
        return;
    }
    CStdStr name;
    if (data->goodFiles < data->totalFiles) {
        // Integer division rounds down: 7 of 12 gives 58, five filled places and "#####+++++". 199
        // of 200 gives 99, so 100% cannot show before the last file.
        const int percent = 100 * data->goodFiles / data->totalFiles;
        const int filled = percent / 10;
        data->progressText = CStdStr(kBar).Left(filled) + CStdStr(10 - filled, '+');
        data->filesText.Format("%d-of-%d", data->goodFiles, data->totalFiles);
        data->percentText.Format("%d%%", percent);
        name.Format("-[%s]--[%d%%-Complete]--[%d-of-%d]--[%s]-", data->progressText.c_str(),
                    percent, data->goodFiles, data->totalFiles, settings->siteTag.c_str());
    } else {
        data->progressText = "All-files-CRC-OK";
        data->filesText.Format("%d-files", data->totalFiles);
        data->percentText = "100%";
        name.Format("-[100%%]--[All-files-CRC-OK]--[%d-files]--[%s]-", data->totalFiles,
                    settings->siteTag.c_str());
    }
    if (settings->progressMode == 1) {
        CreateMarker(settings, data->dirPath + name);
    }
}

// Errors go into the error code instead of being thrown: a directory that cannot be opened skips
// the loop and returns false, and a failed step ends it.
bool CComplete::RemoveProgress(Settings* /*settings*/, File_Data* data) {
    if (HasParentStep(data->dirPath)) {
        return false;
    }
    bool removed = false;
    std::error_code error;
    for (fs::directory_iterator entry(data->dirPath.c_str(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (!IsProgressMarker(entry->path().filename().string())) {
            continue;
        }
        // A marker directory that is not empty is no marker of ours: the walk ends there.
        if (!fs::remove(entry->path(), error) || error) {
            break;
        }
        removed = true;
    }
    return removed;
}

void CComplete::TagNoSfv(Settings* settings, File_Data* data) {
    if (settings->progressMode != 1 || !settings->tagMissingSfv) {
        return;
    }
    CStdStr name;
    name.Format("-[-%s-file-MISSING-]-", data->fileType.c_str());
    CreateMarker(settings, data->dirPath + name);
}

void CComplete::CreateResult(CStdStr& result, File_Data* data) {
    CStdStr row;
    // Width and precision are equal in each column, so short text is padded, long text cut, and
    // the borders stay in line. "All-files-CRC-OK" fills its 16 places exactly.
    row.Format("| %-23.23s | %-8.8s | %7.7s | %-16.16s |\r\n", data->resultText.c_str(),
               data->filesText.c_str(), data->percentText.c_str(), data->progressText.c_str());
    result +=
        ".--------------------------[SFV Check]----------------------------.\r\n"
        "| Check Result            | Files    | Percent | Progress         |\r\n"
        "|-------------------------+----------+---------+------------------|\r\n";
    result += row;
    result += ":-------------------------+----------+---------+------------------:\r\n";
}

void CComplete::HandleDirStats(CStdStr& result, Settings* settings, File_Data* data) {
    if (!m_dirStats.FormatDirStats(data->dirPath)) {
        return;
    }
    // The box joins the result only with at least two uploaders, while the file below is written
    // even for one.
    if (settings->raceStatsToResult && m_dirStats.count() > 1) {
        result += m_dirStats.text();
    }
    if (settings->raceStatsFile) {
        CStdStr text(m_dirStats.text());
        // Each CR becomes a blank, which leaves the file with LF line ends and lines of unchanged
        // length.
        text.Replace('\r', ' ');
        std::ofstream out((data->dirPath + ".racestats").c_str(),
                          std::ios::binary | std::ios::trunc);
        out << text;
    }
}

// An .mp3 upload is read itself; for an .sfv the first listed .mp3 that can be opened stands for
// the release. Other extensions add nothing.
void CComplete::ParseMp3Tag(CStdStr& result, Settings* settings, File_Data* data) {
    CStdStr extension(data->extension);
    extension.MakeLower();
    CStdStr path;
    if (extension == ".mp3") {
        path = data->dirPath + data->fileName;
    } else if (extension == ".sfv") {
        std::ifstream in((data->dirPath + data->fileName).c_str());
        for (std::string line; path.empty() && std::getline(in, line);) {
            if (line.empty() || line[0] == ';' || line[0] == '#') {
                continue;
            }
            // The last blank parts name and CRC, so a name may hold blanks: "01 intro.mp3
            // 1A2B3C4D" gives "01 intro.mp3". A line without a blank is taken whole as a name.
            const size_t blank = line.rfind(' ');
            const std::string name =
                line.substr(0, blank == std::string::npos ? line.size() : blank);
            const size_t dot = name.rfind('.');
            if (dot == std::string::npos || strcasecmp(name.c_str() + dot, ".mp3") != 0) {
                continue;
            }
            const CStdStr candidate = data->dirPath + name;
            // Listed files that have not arrived yet cannot be opened, and the search moves on to
            // the next line.
            if (std::ifstream(candidate.c_str()).is_open()) {
                path = candidate;
            }
        }
    }
    if (path.empty()) {
        return;
    }
    // The read stands first in the condition, so m_mp3Tag is filled even when the box is not
    // wanted in the result.
    if (m_mp3Tag.ReadMP3Tag(path) && settings->mp3ToResult) {
        result += m_mp3Tag.CreateFormatString();
    }
}
