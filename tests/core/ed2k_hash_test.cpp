/*
 * Checks the MD4 functions and the file hash text of g_MakeED2kHash. Md4Text is compared with
 * known digests first, and later tests use it to work out expected values. The file tests share a
 * fixture that gives each test its own temporary directory and removes it afterwards. They write
 * files there and compare the returned text, which is the length in decimal, a bar and the digest,
 * or is empty when nothing could be hashed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ed2k_hash.h"

namespace {

// Gives the digest as 32 upper-case hex digits. The buffer has 33 characters because the text is
// read back as a C string and needs its closing null.
std::string Md4Text(const std::string& input) {
    unsigned char digest[16];
    CreateMD4FromString(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    char text[33];
    Encode(digest, text);
    return text;
}

class Ed2kHash : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_
        // is set only after it has succeeded.
        std::string templ = ::testing::TempDir() + "ed2k_XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // With an error code, remove_all reports failure without throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes length bytes of the pattern i % 251 and answers the file's path.
    std::string WritePattern(const std::string& name, size_t length) {
        std::vector<char> bytes(length);
        for (size_t i = 0; i < length; i++) {
            // 9728000 is not a multiple of 251 (the remainder is 244), so the second part starts
            // with byte 244 instead of 0. Full parts therefore differ, and mixing up their order
            // would change the result.
            bytes[i] = static_cast<char>(i % 251);
        }
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }

    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        // The stream is closed when the function returns, so the content has reached the file
        // before a caller hashes it. An existing file of that name is replaced.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

    // Sets access and modification time alike. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    static void SetModificationTime(const std::string& path, const timespec& when) {
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails,
    // the zeroed struct yields time 0.
    static timespec ModificationTime(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mtim;
    }

    std::string dir_;
};

}  // namespace

TEST(Md4, MatchesTheRfc1320Suite) {
    struct Case {
        std::string input;
        const char* md4;
    };
    const std::vector<Case> cases = {
        {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {"a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
        {"abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {"message digest", "D9130A8164549FE818874806E1C7014B"},
        {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043F8582F241DB351CE627E153E7F0E4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "E33B4DDC9C38F2199C3E7B164FCC0536"},
        // Many runs of the engine; value from OpenSSL's MD4.
        {std::string(1000000, 'a'), "BBCE80CC6BB65E5C6745E30D4EECA9A4"},
    };
    for (const auto& row : cases) {
        // Shortened so that the row with a million characters does not flood a failure message.
        SCOPED_TRACE(row.input.substr(0, 20));
        EXPECT_EQ(Md4Text(row.input), row.md4);
    }
}

// Expected values were computed apart from this code: OpenSSL's MD4 of each part, then of
// the joined part digests.
TEST_F(Ed2kHash, HashesFilesAroundThePartSize) {
    struct Case {
        const char* name;
        size_t length;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"empty", 0, "0|31D6CFE0D16AE931B73C59D7E0C089C0"},
        {"one byte", 1, "1|47C61A0FA8738BA77308A8A600F88E4B"},
        {"one byte short of a part", 9727999, "9727999|8BC46F92EA3AD078998CC7BAF97C31C3"},
        {"exactly one part", 9728000, "9728000|22155255A2ED92712CCD01AD0EB9E8CB"},
        {"two parts and a bit", 2 * 9728000 + 12345, "19468345|B542E0FA66EF35B9B37125DECDC45A41"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The row name doubles as the file name, so each length gets a file of its own.
        EXPECT_EQ(g_MakeED2kHash(WritePattern(row.name, row.length)), row.text);
    }
}

TEST_F(Ed2kHash, FileDigestCoversWhatTheReadsDeliver) {
    const std::string path = Write("short", "abcdef");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    ASSERT_TRUE(file);
    unsigned char digest[16];
    char text[33];

    // Reads "abc" and leaves the stream at "d". The second call depends on that position, so the
    // file must not be rewound or reopened in between.
    CreateMD4FromFile(file.get(), 3, digest);
    Encode(digest, text);
    EXPECT_STREQ(text, Md4Text("abc").c_str());

    // Asks for more than is left: the digest is the MD4 of the bytes that were there.
    CreateMD4FromFile(file.get(), 100000, digest);
    Encode(digest, text);
    EXPECT_STREQ(text, Md4Text("def").c_str());
}

TEST_F(Ed2kHash, RefusesParentStepsAndWhatIsNoFile) {
    const std::string path = Write("plain", "abc");
    std::filesystem::create_directory(dir_ + "/sub");
    const std::string upward = dir_ + "/sub/../plain";
    // Shows that the path does lead to a real file, so the empty answer below comes from the
    // parent step and not from a missing file.
    ASSERT_TRUE(std::filesystem::exists(upward));

    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"parent step", upward},
        {"parent step with backslash", dir_ + "/sub/..\\plain"},
        {"missing file", dir_ + "/missing"},
        {"directory", dir_ + "/sub"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_MakeED2kHash(row.path), "");
    }
    // The same file is hashed when named directly, with no parent step in the path.
    EXPECT_EQ(g_MakeED2kHash(path), "3|A448017AAF21D8525FC10AE87AA6729D");
}

TEST_F(Ed2kHash, CachesUntilTheFileChanges) {
    const std::string path = Write("cached", "abc");
    const std::string first = g_MakeED2kHash(path);
    ASSERT_EQ(first, "3|A448017AAF21D8525FC10AE87AA6729D");
    const timespec hashed_at = ModificationTime(path);

    // New content under the old time: the stored text proves the file was not read again.
    Write("cached", "xyz");
    // "xyz" is as long as "abc", so with the time put back neither size nor modification time
    // gives the change away.
    SetModificationTime(path, hashed_at);
    EXPECT_EQ(g_MakeED2kHash(path), first);

    // Even a change within the same second is seen.
    timespec touched = hashed_at;
    // The remainder keeps the value below one second: 999999999 becomes 0, which still differs
    // from the old time.
    touched.tv_nsec = (touched.tv_nsec + 1) % 1000000000;
    SetModificationTime(path, touched);
    EXPECT_EQ(g_MakeED2kHash(path), "3|" + Md4Text("xyz"));

    // A stored text must not outlive its file.
    std::filesystem::remove(path);
    EXPECT_EQ(g_MakeED2kHash(path), "");
}

// Reads and hashes 4 GiB (several seconds), so it runs only on request:
// core_tests --gtest_also_run_disabled_tests --gtest_filter='*Beyond4GiB'
TEST_F(Ed2kHash, DISABLED_HashesFilesBeyond4GiB) {
    // A sparse file of zeros: nothing is written to disk.
    const uint64_t size = 4ull * 1024 * 1024 * 1024 + 1000;
    const std::string path = dir_ + "/large";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The length is 2^32 + 1000, so a count held in 32 bits would wrap to 1000. The outcome is
    // kept in a variable so that the descriptor is closed before the test can skip.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    struct stat info {};
    // Blocks are counted in units of 512 bytes on Linux, so 64 of them are 32 KiB. A file system
    // that really allocates the zeros goes far beyond that, and the test is skipped.
    if (!sized || ::stat(path.c_str(), &info) != 0 || info.st_blocks > 64) {
        GTEST_SKIP() << "no sparse files here";
    }
    // 441 full parts and a last one of 4,920,296 bytes, digests from OpenSSL's MD4.
    EXPECT_EQ(g_MakeED2kHash(path), "4294968296|89FE5E9875E3D44B0C779A95BE9D713D");
}
