/*
 * Checks MD5 digests in hex against fixed strings through two interfaces: the MD5Sum class and the
 * MD5Init, MD5Update and MD5Final routines. The table test sends each input through two MD5Sum
 * constructors, the next test reuses one object, and the last hashes one input in pieces of
 * several sizes. Pattern builds many of the inputs, so their expected digests hold only while its
 * byte formula stays the same.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/md5_sum.h"

namespace {

struct DigestCase {
    const char* name;
    std::string input;
    const char* md5;
};

// Bytes i % 251: a pattern that never lines up with the 64-byte blocks.
std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) {
        // From index 128 on the values exceed 127, so the longer patterns also cover bytes that
        // are negative where char is signed.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

}  // namespace

TEST(MD5Sum, MatchesReferenceDigests) {
    // Padding adds at least one byte and then eight length bytes: 55 + 1 + 8 = 64 just fills a
    // block, while 56 needs a second one. 119 and 120 are the same pair one block later.
    const std::vector<DigestCase> cases = {
        // The test suite of RFC 1321.
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"digits x8",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Values given by md5sum for the lengths around the padding boundaries.
        {"pattern 1", Pattern(1), "93b885adfe0da089cdf634904fd59f71"},
        {"pattern 55", Pattern(55), "6912ee65fff2d9f9ce2508cddf8bcda0"},
        {"pattern 56", Pattern(56), "51fdd1acda72405dfdfa03fcb85896d7"},
        {"pattern 57", Pattern(57), "5320ef4c17ef34a0cf2db763338d25eb"},
        {"pattern 63", Pattern(63), "48a6295221902e8e0938f773a7185e72"},
        {"pattern 64", Pattern(64), "b2d3f56bc197fd985d5965079b5e7148"},
        {"pattern 65", Pattern(65), "8bd7053801c768420faf816fadba971c"},
        {"pattern 119", Pattern(119), "1c772251899a7ff007400b888d6b2042"},
        {"pattern 120", Pattern(120), "b7ba1efc6022e9ed272f00b8831e26e6"},
        {"pattern 100000", Pattern(100000), "28cb595c158e9b74e34ae9e8da710fff"},
        {"million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        {"inner NUL", std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MD5Sum(CStdStr(row.input)).GetHash(), row.md5);
        // The "inner NUL" row is three bytes long, so both constructors must hash past the NUL to
        // reach the same digest.
        EXPECT_EQ(MD5Sum(row.input.data(), static_cast<unsigned>(row.input.size())).GetHash(),
                  row.md5);
    }
}

TEST(MD5Sum, CalculateReplacesTheStoredDigest) {
    MD5Sum sum;
    EXPECT_EQ(sum.GetHash(), "");
    EXPECT_EQ(sum.Calculate(CStdStr("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sum.Calculate(CStdStr("a")), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(sum.GetHash(), "0cc175b9c0f1b6a831c399e269772661");
    // No bytes at all still have a digest, unlike an object before its first Calculate, which
    // returns an empty string.
    EXPECT_EQ(sum.Calculate(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

// The RFC routines must give the same digest however the input is split across updates.
TEST(MD5Sum, UpdatesInPiecesMatchOneUpdate) {
    const std::string input = Pattern(1000);
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    for (unsigned piece : {1u, 7u, 63u, 64u, 65u, 129u, 999u}) {
        SCOPED_TRACE(piece);
        MD5Context context;
        MD5Init(&context);
        for (size_t at = 0; at < input.size(); at += piece) {
            // The last piece is cut to what is left: with 129, seven full pieces cover 903 bytes
            // and the eighth has 97.
            const auto length = static_cast<unsigned>(std::min<size_t>(piece, input.size() - at));
            MD5Update(&context, bytes + at, length);
        }
        unsigned char digest[16];
        MD5Final(digest, &context);
        std::string hex;
        // Room for two hex digits and the NUL that snprintf appends.
        char two[3];
        for (unsigned char byte : digest) {
            std::snprintf(two, sizeof(two), "%02x", byte);
            hex += two;
        }
        EXPECT_EQ(hex, "a24f1e3ef66950e1327f210e3997ba2c");
    }
}
