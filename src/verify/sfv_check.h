#pragma once

#include <cstdint>

#include "core/std_string.h"
#include "verify/structs.h"

// One line of an SFV file: the name is the text before the last blank, the CRC the hexadecimal
// digits after it. False for a comment (";" or "#" first) or a line without a blank.
bool ParseSfvLine(const CStdStr& line, CStdStr& name, uint32_t& crc);

// The SFV step of a check: compares an upload with its release's SFV file, keeps the record
// file and the file's markers, and counts the release's verified files.
class CSfvCheck {
public:
    // 1 when the file was checked or an uploaded SFV file was processed, 0 when it could not be
    // checked (no SFV file, or the file is not listed).
    int CheckFile(Settings* settings, File_Data* data);
    void GetSfvChecksum(Settings* settings, File_Data* data);
    void AddFileCrc(Settings* settings, File_Data* data);
    void TreatFile(Settings* settings, File_Data* data);
    void CheckSfv(Settings* settings, File_Data* data);
    void CalcProgress(Settings* settings, File_Data* data);
    bool is_CheckExt(Settings* settings, const CStdStr& name);
};
