#pragma once

#include <minizip/unzip.h>

#include "core/std_string.h"

// Writes the current entry of an open archive below destination. Fails for a name that is
// absolute or climbs with "..", for data beyond the entry's declared size and for a bad CRC.
bool ExtractCurrentFile(unzFile archive, const CStdStr& destination);
