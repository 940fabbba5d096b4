#pragma once

#include <cstdint>

#include "core/std_string.h"

// The field coders of SFTP version 3: bytes, 32-bit and 64-bit integers in network byte order,
// length-prefixed strings and raw bytes. Texts are byte strings that may hold NUL anywhere.
//
// A decoder reads at position and advances it past the field; on a field that does not lie
// wholly inside the input it sets ok to false, returns 0 or "" and leaves position as it was
// (a string whose bytes run past the end leaves it at the end). Every decoder sets ok.
class ssh_sftp_packet {
public:
    static void byte2b(uint8_t value, CStdStr& out);
    static void uint322b(uint32_t value, CStdStr& out);
    static void uint642b(int64_t value, CStdStr& out);
    static void string2b(const CStdStr& text, CStdStr& out);
    static void raw2b(const CStdStr& text, CStdStr& out);

    static uint8_t b2byte(const CStdStr& input, uint32_t& position, bool& ok);
    static uint32_t b2uint32(const CStdStr& input, uint32_t& position, bool& ok);
    static uint64_t b2uint64(const CStdStr& input, uint32_t& position, bool& ok);
    static CStdStr b2string(const CStdStr& input, uint32_t& position, bool& ok);
};
