#pragma once

#include <cstdint>
#include <cstdio>

#include "core/std_string.h"

// Files are hashed in parts of this size; see CreateHashFromFile.
constexpr uint64_t ED2K_CHUNK_SIZE = 9728000;

// ED2K text of a file: its size in decimal, "|", and its ED2K digest in upper-case
// hexadecimal. Empty when the path has a parent-directory step or the file cannot be
// opened. Results are cached by path until the file's modification time changes.
CStdStr g_MakeED2kHash(const CStdStr& path);

// ED2K digest of the next size bytes of file: the MD4 of the file when it is smaller
// than one part, else the MD4 of the concatenated MD4s of its parts, where a size that
// is an exact multiple of the part size adds an empty last part.
void CreateHashFromFile(FILE* file, uint64_t size, unsigned char output[16]);

// MD4 (RFC 1320) of the next count bytes of file, or of fewer when a read comes up short.
void CreateMD4FromFile(FILE* file, uint64_t count, unsigned char output[16]);
// MD4 (RFC 1320) of count bytes.
void CreateMD4FromString(const unsigned char* bytes, uint64_t count, unsigned char output[16]);
// The engine behind the two above: reads from file when it is given, else from bytes.
void CreateMD4FromInput(FILE* file, const unsigned char* bytes, uint64_t count,
                        unsigned char output[16]);

// The MD4 compression function over one 64-byte block.
void MD4Transform(uint32_t state[4], const unsigned char block[64]);

inline void md4clr(uint32_t digest[4]) { digest[0] = digest[1] = digest[2] = digest[3] = 0; }
inline void md4cpy(uint32_t to[4], const uint32_t from[4]) {
    for (int i = 0; i < 4; i++) {
        to[i] = from[i];
    }
}

// 32 upper-case hexadecimal digits of a 16-byte digest and a NUL into output.
void Encode(const unsigned char digest[16], char output[33]);
