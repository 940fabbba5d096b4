#pragma once

#include "verify/structs.h"

// The CRC-32 of SFV files and zip archives (IEEE 802.3, reflected), over a whole file.
class CCrc32 {
public:
    // Reads dirPath + fileName and sets fileCrc and crcCalculated. 0, with the record
    // unchanged, when the file cannot be opened or a read fails part-way.
    static int CalcFromFile(File_Data* data);
};
