/*
 * Checks on real files how the SSH debug log limits its size. Each test writes through a log with
 * a cap of 1000 bytes, then measures the current file and the previous one, whose name ends in
 * ".1". Every test gets its own temporary folder, which is removed afterwards.
 */
#include "sftp/ssh_debug_log.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

namespace {

namespace fs = boost::filesystem;

class SshDebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / fs::unique_path("ssh-debug-log-%%%%%%%%");
        fs::create_directories(folder_);
        path_ = (folder_ / "ssh_debug_log").string();
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    static uintmax_t Size(const std::string& path) {
        boost::system::error_code error;
        const uintmax_t size = fs::file_size(path, error);
        // A missing file counts as 0 bytes, so an upper bound alone does not prove that a file
        // exists.
        return error ? 0 : size;
    }

    fs::path folder_;
    std::string path_;
};

TEST_F(SshDebugLogTest, GrowthStopsAtTwiceTheCap) {
    constexpr int64_t kCap = 1000;
    const std::string line(99, 'x');
    CSshDebugLog log;
    ASSERT_TRUE(log.Open(path_, kCap));
    // Each write is 100 bytes, 20000 in all, so the cap is reached many times and older content
    // has to be dropped.
    for (int i = 0; i < 200; ++i) {
        log.Write(line + "\n");
    }
    log.Close();
    EXPECT_LE(Size(path_), static_cast<uintmax_t>(kCap));
    EXPECT_LE(Size(path_ + ".1"), static_cast<uintmax_t>(kCap));
    EXPECT_GT(Size(path_ + ".1"), 0u);
    // Only the current file and one previous one exist.
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SshDebugLogTest, AReopenedLogCountsWhatItAlreadyHolds) {
    constexpr int64_t kCap = 1000;
    {
        CSshDebugLog log;
        ASSERT_TRUE(log.Open(path_, kCap));
        log.Write(std::string(900, 'a'));
    }
    CSshDebugLog log;
    ASSERT_TRUE(log.Open(path_, kCap));
    // 900 + 200 bytes would pass the cap of 1000, so the old 900 move to ".1" and the new file
    // holds just these 200. A log that counted from zero on opening would append them instead.
    log.Write(std::string(200, 'b'));
    log.Close();
    EXPECT_EQ(Size(path_ + ".1"), 900u);
    EXPECT_EQ(Size(path_), 200u);
}

}  // namespace
