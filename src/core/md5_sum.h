#pragma once

#include <cstdint>

#include "core/std_string.h"

// Context of the RFC 1321 routines. Named apart from OpenSSL's MD5_CTX so that both
// headers can meet in one translation unit.
struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];  // bits processed, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5Context* context);

// MD5 of one input, kept as 32 lower-case hexadecimal digits and as the raw bytes.
class MD5Sum {
public:
    MD5Sum() = default;
    explicit MD5Sum(const CStdStr& text);
    MD5Sum(const void* bytes, unsigned length);

    CStdStr Calculate(const CStdStr& text);
    CStdStr Calculate(const void* bytes, unsigned length);
    CStdStr GetHash() const { return m_strHash; }

private:
    CStdStr Compute(const unsigned char* bytes, size_t length);

    CStdStr m_strHash;
    unsigned char m_RawHash[16] = {};
};
