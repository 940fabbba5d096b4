#pragma once

#include <memory>

#include "core/std_string.h"
#include "verify/dir_stats.h"
#include "verify/mp3_tag.h"
#include "verify/sfv_check.h"
#include "verify/structs.h"

// The check of one completed upload in one of the domain's SFV directories: the SFV step, the
// progress markers, the MP3 information, the "[SFV Check]" box and the race statistics. One
// object serves one check on the thread of the upload path that runs it.
class CComplete {
public:
    explicit CComplete(CStdStr domain);

    // Runs the check of a record filled by m_structs->set_FileData; result receives the text
    // boxes, lines ended by CR LF, and stays empty when the check ended early.
    void Check(File_Data* data, CStdStr& result);

    void CreateProgress(Settings* settings, File_Data* data);
    // True when at least one marker was removed.
    bool RemoveProgress(Settings* settings, File_Data* data);
    void TagNoSfv(Settings* settings, File_Data* data);
    void CreateResult(CStdStr& result, File_Data* data);
    void HandleDirStats(CStdStr& result, Settings* settings, File_Data* data);
    void ParseMp3Tag(CStdStr& result, Settings* settings, File_Data* data);
    void AddToDomainLog(const CStdStr& text, int category);

    CStdStr m_result;
    CSfvCheck m_sfvCheck;
    CDirStats m_dirStats;
    Settings m_settings;
    CMP3Tag m_mp3Tag;
    std::unique_ptr<CStructs> m_structs;
    CStdStr m_domain;

private:
    // Creates the marker D + name as an empty directory or file, as the settings say.
    void CreateMarker(Settings* settings, const CStdStr& path);
};
