/*
 * Compares SHA-256 digests with known values, both through the single call make_sha256 and through
 * a context that is fed in steps. A context needs init first, then any number of updates, then
 * final; a new init starts the next message on the same object. Pattern() supplies repeatable
 * input, and Hex() turns the raw digest into the lower-case text of the expected values.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace {

// Bytes i % 251: a pattern that never lines up with the 64-byte blocks.
std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) {
        // As 251 is prime, the contents of a block come round again only after 251 blocks, 16,064
        // bytes, so a skipped or doubled block changes the digest.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

std::string Hex(const unsigned char* digest) {
    std::string hex;
    // Two digits and the NUL that snprintf adds.
    char two[3];
    for (unsigned i = 0; i < SHA256::DIGEST_SIZE; i++) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST(Sha256, MatchesReferenceDigests) {
    struct Case {
        const char* name;
        std::string input;
        const char* sha256;
    };
    // Padding adds one byte and an 8-byte length. 55 + 9 = 64 just fills a block, while 56 needs a
    // second one; 119 + 9 = 128 fills two, and 120 needs a third. The last row gives its length
    // explicitly, as the text would otherwise end at the NUL.
    const std::vector<Case> cases = {
        // The examples of FIPS 180-2 and the empty message.
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Values given by sha256sum for the lengths around the padding boundaries.
        {"pattern 1", Pattern(1),
         "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        {"pattern 55", Pattern(55),
         "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {"pattern 56", Pattern(56),
         "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {"pattern 57", Pattern(57),
         "2fe741af801cc238602ac0ec6a7b0c3a8a87c7fc7d7f02a3fe03d1c12eac4d8f"},
        {"pattern 63", Pattern(63),
         "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {"pattern 64", Pattern(64),
         "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {"pattern 65", Pattern(65),
         "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {"pattern 119", Pattern(119),
         "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {"pattern 120", Pattern(120),
         "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        {"pattern 100000", Pattern(100000),
         "cd2df694e424bc7968cc37f47751019e5ca0cd1bdf2e479ea537c3a1c32ee1aa"},
        {"inner NUL", std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(make_sha256(row.input), row.sha256);
    }
}

TEST(Sha256, UpdatesInPiecesMatchOneUpdate) {
    const std::string input = Pattern(1000);
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    // The word class makes this name the type even where a function called SHA256 is declared as
    // well, which would hide it.
    class SHA256 context;
    // The sizes lie on and around the 64-byte block, so data is left over between updates in
    // different amounts; 999 leaves a last piece of one byte.
    for (unsigned piece : {1u, 7u, 63u, 64u, 65u, 129u, 999u}) {
        SCOPED_TRACE(piece);
        context.init();  // the same context, reused
        for (size_t at = 0; at < input.size(); at += piece) {
            const auto length = static_cast<unsigned>(std::min<size_t>(piece, input.size() - at));
            context.update(bytes + at, length);
        }
        unsigned char digest[SHA256::DIGEST_SIZE];
        context.final(digest);
        EXPECT_EQ(Hex(digest), "4e4c294b331f7a2099a379bec34b9f9fc03dc46ab465d998f4d683da53487e6d");
    }
}

// From 512 MiB on, the length in bits no longer fits in 32 bits.
TEST(Sha256, CountsLengthsBeyond512MiB) {
    const std::vector<unsigned char> zeros(1 << 20, 0);
    class SHA256 context;
    context.init();
    // 512 times 1 MiB is 2^32 bits, which a 32-bit counter would hold as 0. The 7 bytes after the
    // loop make 2^32 + 56, which it would take for 56.
    for (int i = 0; i < 512; i++) {
        context.update(zeros.data(), static_cast<unsigned>(zeros.size()));
    }
    context.update(zeros.data(), 7);
    unsigned char digest[SHA256::DIGEST_SIZE];
    context.final(digest);
    // sha256sum of 536,870,919 zero bytes.
    EXPECT_EQ(Hex(digest), "1417c61fc10e280a7480c5debfb71b7250d304f2685a7e5cc4b590d644a05242");
}
