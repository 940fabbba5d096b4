/*
 * Computes SHA-256 over data fed in pieces and gives the digest as bytes or, through make_sha256,
 * as lowercase hex. The order is init, any number of update calls, then final. update gathers
 * bytes in m_block and passes full blocks to transform, which folds them into m_h; final pads what
 * is pending and writes m_h out.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// n must lie between 1 and 31: with 0, the left shift by 32 would be undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }
inline uint32_t sigma0_big(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t sigma1_big(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t sigma0_small(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t sigma1_small(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Built byte by byte, so the result does not depend on the machine's byte order and the pointer
// needs no alignment.
inline uint32_t load_be32(const unsigned char* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

inline void store_be32(uint32_t value, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

}  // namespace

const uint32_t SHA256::sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// m_len counts the bytes waiting in m_block, and m_tot_len those already hashed, a multiple of 64.
// Their sum is the message length that final needs.
void SHA256::init() {
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::copy(std::begin(initial), std::end(initial), m_h);
    m_len = 0;
    m_tot_len = 0;
}

// Hashes block_nb blocks of 64 bytes lying one after another; with 0 blocks it leaves the state
// alone, which update relies on.
void SHA256::transform(const unsigned char* message, unsigned int block_nb) {
    uint32_t w[64];
    for (unsigned int i = 0; i < block_nb; i++) {
        const unsigned char* block = message + (i << 6);
        for (int j = 0; j < 16; j++) {
            w[j] = load_be32(block + (j << 2));
        }
        for (int j = 16; j < 64; j++) {
            w[j] = sigma1_small(w[j - 2]) + w[j - 7] + sigma0_small(w[j - 15]) + w[j - 16];
        }
        uint32_t v[8];
        // The rounds work on a copy, because the old state is added to the result afterwards.
        std::copy(std::begin(m_h), std::end(m_h), v);
        for (int j = 0; j < 64; j++) {
            const uint32_t t1 = v[7] + sigma1_big(v[4]) + ch(v[4], v[5], v[6]) + sha256_k[j] + w[j];
            const uint32_t t2 = sigma0_big(v[0]) + maj(v[0], v[1], v[2]);
            v[7] = v[6];
            v[6] = v[5];
            v[5] = v[4];
            v[4] = v[3] + t1;
            v[3] = v[2];
            v[2] = v[1];
            v[1] = v[0];
            v[0] = t1 + t2;
        }
        for (int j = 0; j < 8; j++) {
            m_h[j] += v[j];
        }
    }
}

// With 10 bytes pending and 200 coming, 54 complete the first block, 146 remain, two more blocks
// are hashed straight from the input and 18 bytes stay pending; m_tot_len grows by 192.
void SHA256::update(const unsigned char* message, unsigned int len) {
    const unsigned int room = SHA224_256_BLOCK_SIZE - m_len;
    const unsigned int head = std::min(len, room);
    if (head > 0) {
        std::memcpy(&m_block[m_len], message, head);
    }
    // Input that fills the block exactly goes on to be hashed, so m_len stays below 64 between
    // calls.
    if (len < room) {
        m_len += len;
        return;
    }
    const unsigned int rest = len - head;
    const unsigned int block_nb = rest / SHA224_256_BLOCK_SIZE;
    const unsigned char* tail = message + head;
    transform(m_block, 1);
    transform(tail, block_nb);
    m_len = rest % SHA224_256_BLOCK_SIZE;
    if (m_len > 0) {
        std::memcpy(m_block, &tail[block_nb << 6], m_len);
    }
    // The one added is the block completed in m_block.
    m_tot_len += (static_cast<uint64_t>(block_nb) + 1) << 6;
}

// 55 pending bytes still fit in one block with the marker and length, while 56 take two, so
// m_block must have room for 128 bytes. The state is changed by the padding, so init has to come
// before the next message.
void SHA256::final(unsigned char* digest) {
    // The 0x80 marker and the 8-byte length need one block when the pending bytes leave
    // room for them, otherwise two.
    const unsigned int block_nb = (m_len < SHA224_256_BLOCK_SIZE - 8) ? 1 : 2;
    const unsigned int pm_len = block_nb << 6;
    // The length in bits covers the message only, without the padding.
    const uint64_t len_b = (m_tot_len + m_len) << 3;
    // Zeroed before the marker is set, as the clearing starts at the marker's own place.
    std::memset(m_block + m_len, 0, pm_len - m_len);
    m_block[m_len] = 0x80;
    store_be32(static_cast<uint32_t>(len_b >> 32), m_block + pm_len - 8);
    store_be32(static_cast<uint32_t>(len_b), m_block + pm_len - 4);
    transform(m_block, block_nb);
    for (int i = 0; i < 8; i++) {
        store_be32(m_h[i], &digest[i << 2]);
    }
}

std::string make_sha256(const std::string& input) {
    class SHA256 ctx;
    ctx.init();
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    size_t left = input.size();
    // update takes 32-bit lengths; larger texts go in pieces.
    constexpr size_t kPiece = 1u << 30;
    // Empty input skips the loop, and final hashes the padding alone.
    while (left > 0) {
        const size_t piece = std::min(left, kPiece);
        ctx.update(bytes, static_cast<unsigned int>(piece));
        bytes += piece;
        left -= piece;
    }
    unsigned char digest[SHA256::DIGEST_SIZE];
    ctx.final(digest);

    char text[2 * SHA256::DIGEST_SIZE + 1];
    for (unsigned int i = 0; i < SHA256::DIGEST_SIZE; i++) {
        // Each call writes two digits and a NUL, which the next call overwrites; the extra byte of
        // text takes the last one.
        std::snprintf(text + i * 2, 3, "%02x", digest[i]);
    }
    return std::string(text, 2 * SHA256::DIGEST_SIZE);
}
