#pragma once

#include <cstdint>

#include "core/std_string.h"

// The attribute set of SFTP version 3; flags tell which of the other fields are valid.
struct ATTRS {
    uint32_t flags;
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t permissions;
    uint32_t atime;
    uint32_t mtime;
};

// One entry of an SFTP directory listing. The attribute block starts uninitialised: whoever
// makes an entry sets it before use.
struct FILE_ATTRS {
    CStdStr file_name;
    CStdStr long_name;
    ATTRS attrs;
};
