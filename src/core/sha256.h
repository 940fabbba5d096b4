#pragma once

#include <cstdint>
#include <string>

// SHA-256 (FIPS 180-2). A context is reused by calling init again. OpenSSL declares a
// function of the same name, so where its headers are seen a context is declared as
// `class SHA256 ctx;`.
class SHA256 {
public:
    static constexpr unsigned int DIGEST_SIZE = 32;
    static constexpr unsigned int SHA224_256_BLOCK_SIZE = 64;

    void init();
    void update(const unsigned char* message, unsigned int len);
    void final(unsigned char* digest);

private:
    void transform(const unsigned char* message, unsigned int block_nb);

    static const uint32_t sha256_k[64];

    uint64_t m_tot_len = 0;  // bytes in the complete blocks already transformed
    unsigned int m_len = 0;  // bytes waiting in m_block
    unsigned char m_block[2 * SHA224_256_BLOCK_SIZE] = {};
    uint32_t m_h[8] = {};
};

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes of input.
std::string make_sha256(const std::string& input);
