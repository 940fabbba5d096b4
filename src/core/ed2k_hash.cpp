/*
 * Turns a path into text holding the file's size and ED2K digest, and keeps the results in one
 * process-wide cache. A request first compares the file's present modification time with the
 * cached one. On a mismatch the file is opened and read front to back, one part at a time, through
 * the MD4 engine, and when there are several parts their digests are hashed once more. The engine
 * keeps its chaining state on the stack, so calls share nothing but the read position of the file
 * they are given.
 */
#include "core/ed2k_hash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The MD4 engine reads at most this many bytes at a time.
constexpr size_t kRunBytes = 128 * 64;

// Copied into a local state for each digest, because MD4Transform updates the state it is given in
// place.
const uint32_t kMD4Initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

const char base16Chars[] = "0123456789ABCDEF";

// n must lie between 1 and 31: a shift by 32 would be undefined. The rounds below pass 3 to 19.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The three rounds of RFC 1320.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s) {
    // Each bit of b selects the bit of c where it is 1 and that of d where it is 0. The sum wraps
    // modulo 2^32, as unsigned arithmetic guarantees.
    a = rotl(a + ((b & c) | (~b & d)) + x, s);
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s) {
    // The majority of the three bits: 1 where at least two of b, c and d are 1.
    a = rotl(a + ((b & c) | (b & d) | (c & d)) + x + 0x5a827999, s);
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s) {
    // The parity of the three bits: 1 where an odd number of them are 1.
    a = rotl(a + (b ^ c ^ d) + x + 0x6ed9eba1, s);
}

// Modification time at full resolution: a file rewritten within the second it was
// hashed in must still be hashed again.
struct FileTime {
    int64_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileTime& other) const {
        return seconds == other.seconds && nanoseconds == other.nanoseconds;
    }
};

FileTime ModificationTime(const struct stat& info) {
    return FileTime{static_cast<int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
}

struct CachedHash {
    CStdStr text;
    FileTime time;
};

// Keyed by the path as the caller gives it; entries are replaced, never removed.
struct Ed2kCache {
    // Held for a lookup or a replacement but not while a file is read, so a large file does not
    // hold up requests for others.
    std::mutex lock;
    std::map<std::string, CachedHash> entries;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
Ed2kCache& TheCache() {
    static Ed2kCache cache;
    return cache;
}

// unique_ptr does not call its deleter for a null pointer, so fclose is not reached when the open
// failed.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

void MD4Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Words are little-endian: bytes 01 02 03 04 become 0x04030201. Building them by shifts
        // gives the same result on any host and needs no alignment of block.
        x[i] = static_cast<uint32_t>(block[i * 4]) |
               (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
               (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];

    // Round 1
    FF(a, b, c, d, x[0], 3);
    // The arguments rotate instead of the values: the steps update a, d, c and b in turn, each
    // using the results of those before it, so the calls cannot be reordered.
    FF(d, a, b, c, x[1], 7);
    FF(c, d, a, b, x[2], 11);
    FF(b, c, d, a, x[3], 19);
    FF(a, b, c, d, x[4], 3);
    FF(d, a, b, c, x[5], 7);
    FF(c, d, a, b, x[6], 11);
    FF(b, c, d, a, x[7], 19);
    FF(a, b, c, d, x[8], 3);
    FF(d, a, b, c, x[9], 7);
    FF(c, d, a, b, x[10], 11);
    FF(b, c, d, a, x[11], 19);
    FF(a, b, c, d, x[12], 3);
    FF(d, a, b, c, x[13], 7);
    FF(c, d, a, b, x[14], 11);
    FF(b, c, d, a, x[15], 19);

    // Round 2
    GG(a, b, c, d, x[0], 3);
    GG(d, a, b, c, x[4], 5);
    GG(c, d, a, b, x[8], 9);
    GG(b, c, d, a, x[12], 13);
    GG(a, b, c, d, x[1], 3);
    GG(d, a, b, c, x[5], 5);
    GG(c, d, a, b, x[9], 9);
    GG(b, c, d, a, x[13], 13);
    GG(a, b, c, d, x[2], 3);
    GG(d, a, b, c, x[6], 5);
    GG(c, d, a, b, x[10], 9);
    GG(b, c, d, a, x[14], 13);
    GG(a, b, c, d, x[3], 3);
    GG(d, a, b, c, x[7], 5);
    GG(c, d, a, b, x[11], 9);
    GG(b, c, d, a, x[15], 13);

    // Round 3
    HH(a, b, c, d, x[0], 3);
    HH(d, a, b, c, x[8], 9);
    HH(c, d, a, b, x[4], 11);
    HH(b, c, d, a, x[12], 15);
    HH(a, b, c, d, x[2], 3);
    HH(d, a, b, c, x[10], 9);
    HH(c, d, a, b, x[6], 11);
    HH(b, c, d, a, x[14], 15);
    HH(a, b, c, d, x[1], 3);
    HH(d, a, b, c, x[9], 9);
    HH(c, d, a, b, x[5], 11);
    HH(b, c, d, a, x[13], 15);
    HH(a, b, c, d, x[3], 3);
    HH(d, a, b, c, x[11], 9);
    HH(c, d, a, b, x[7], 11);
    HH(b, c, d, a, x[15], 15);

    // Adding the incoming state chains this block to those before it; blocks must therefore be
    // passed in input order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void CreateMD4FromInput(FILE* file, const unsigned char* bytes, uint64_t count,
                        unsigned char output[16]) {
    // With no source at all the result is the digest of empty input, whatever count says.
    if (file == nullptr && bytes == nullptr) {
        count = 0;
    }
    uint32_t state[4];
    md4cpy(state, kMD4Initial);

    unsigned char run[kRunBytes];
    uint64_t total = 0;
    size_t tail = 0;
    while (total < count) {
        // The run size is a multiple of 64, so a full run leaves no partial block and nothing has
        // to be carried into the next one.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - total, kRunBytes));
        size_t got = want;
        if (file != nullptr) {
            got = std::fread(run, 1, want, file);
        } else {
            std::memcpy(run, bytes + total, want);
        }
        // Counts the bytes delivered, not those asked for, so the length put in the padding is
        // right after a short read too.
        total += got;
        const size_t whole = got - got % 64;
        for (size_t i = 0; i < whole; i += 64) {
            MD4Transform(state, run + i);
        }
        // A partial block only comes with the last run or a short read; either ends input.
        if (got < want || whole < got) {
            tail = got - whole;
            std::memmove(run, run + whole, tail);
            break;
        }
    }

    unsigned char padding[128] = {};
    std::memcpy(padding, run, tail);
    padding[tail] = 0x80;
    // The 0x80 byte and the 8-byte length must both fit behind the tail. A tail of 55 bytes just
    // fills one block (55 + 1 + 8 = 64); a tail of 56 needs a second.
    const size_t padded = tail < 56 ? 64 : 128;
    const uint64_t bits = total << 3;
    for (int i = 0; i < 8; i++) {
        padding[padded - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    MD4Transform(state, padding);
    if (padded == 128) {
        MD4Transform(state, padding + 64);
    }

    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            output[i * 4 + j] = static_cast<unsigned char>(state[i] >> (8 * j));
        }
    }
    md4clr(state);
}

void CreateMD4FromFile(FILE* file, uint64_t count, unsigned char output[16]) {
    CreateMD4FromInput(file, nullptr, count, output);
}

void CreateMD4FromString(const unsigned char* bytes, uint64_t count, unsigned char output[16]) {
    CreateMD4FromInput(nullptr, bytes, count, output);
}

// Reading starts at the file's current position, and the number of parts follows from size alone.
// A size of 9727999 gives one part and the plain MD4; 9728000 gives two, the second empty;
// 20000000 gives three, the last of 544000 bytes.
void CreateHashFromFile(FILE* file, uint64_t size, unsigned char output[16]) {
    const uint64_t chunks = size / ED2K_CHUNK_SIZE + 1;
    if (chunks == 1) {
        CreateMD4FromFile(file, size, output);
        return;
    }
    std::vector<unsigned char> digests(static_cast<size_t>(chunks) * 16);
    for (uint64_t i = 0; i < chunks; i++) {
        const uint64_t length = (i + 1 < chunks) ? ED2K_CHUNK_SIZE : size % ED2K_CHUNK_SIZE;
        // Each call goes on where the one before stopped reading, so the parts must be hashed in
        // ascending order.
        CreateMD4FromFile(file, length, &digests[static_cast<size_t>(i) * 16]);
    }
    CreateMD4FromString(digests.data(), digests.size(), output);
}

void Encode(const unsigned char digest[16], char output[33]) {
    for (int i = 0; i < 16; i++) {
        output[i * 2] = base16Chars[digest[i] >> 4];
        output[i * 2 + 1] = base16Chars[digest[i] & 0x0f];
    }
    output[32] = '\0';
}

CStdStr g_MakeED2kHash(const CStdStr& path) {
    // A plain substring test made before the file system is touched; it also refuses a name that
    // merely ends in two dots before a separator, such as "a../b".
    if (path.find("../") != std::string::npos || path.find("..\\") != std::string::npos) {
        return CStdStr();
    }

    Ed2kCache& cache = TheCache();
    struct stat current;
    if (::stat(path.c_str(), &current) == 0) {
        std::lock_guard<std::mutex> guard(cache.lock);
        const auto entry = cache.entries.find(path);
        if (entry != cache.entries.end() && entry->second.time == ModificationTime(current)) {
            return entry->second.text;
        }
    }

    // The lock is free from here on, so two threads may hash the same file at once; the later one
    // to finish replaces the entry.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return CStdStr();
    }

    CStdStr text;
    try {
        // Size and time are taken before reading, so a change made during the hashing
        // shows as a newer time at the next request.
        struct stat info;
        // Asks the open handle, not the path, so size and time belong to the file being read even
        // if the path is replaced meanwhile.
        const bool known = ::fstat(fileno(file.get()), &info) == 0;
        if (known && !S_ISREG(info.st_mode)) {
            return CStdStr();
        }
        const uint64_t size = known ? static_cast<uint64_t>(info.st_size) : 0;

        unsigned char digest[16];
        CreateHashFromFile(file.get(), size, digest);
        char hex[33];
        Encode(digest, hex);
        text.Format("%s|%s", std::to_string(size), hex);
        text.Trim();

        if (known) {
            std::lock_guard<std::mutex> guard(cache.lock);
            cache.entries[path] = CachedHash{text, ModificationTime(info)};
        }
    } catch (const std::exception&) {
        // The caller gets what was built so far; the file is closed by its holder.
    }
    return text;
}
