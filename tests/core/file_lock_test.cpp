/*
 * Checks how CFileLock objects exclude one another on one temporary file, inside a process and
 * against a forked one. The fixture creates the file, and Open() gives each competitor a
 * descriptor that stays open until TearDown. Locks declared in a test body are destroyed before
 * TearDown runs, so they go while their descriptors are still valid.
 */
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/xml_file.h"

namespace {

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("tulf-lock-%%%%-%%%%"))
                    .string();
        const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    void TearDown() override {
        for (const int fd : fds_) {
            ::close(fd);
        }
        ::unlink(path_.c_str());
    }

    // A descriptor of its own, as another session would open the file.
    int Open() {
        // Each open() makes a new open file description, while dup() would share one; locks bound
        // to a description conflict only between different ones.
        const int fd = ::open(path_.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    std::string path_;
    std::vector<int> fds_;
};

TEST_F(FileLockTest, ExclusiveLockExcludesEveryOtherDescriptorOfTheProcess) {
    CFileLock upload;
    ASSERT_TRUE(upload.LockExclusive(Open()));
    const int other = Open();
    CFileLock second;
    EXPECT_FALSE(second.LockExclusive(other));
    EXPECT_FALSE(second.LockShared(other));
    EXPECT_FALSE(CFileLock::CanShare(other));
    upload.Unlock();
    EXPECT_TRUE(CFileLock::CanShare(other));
    // The object whose two attempts failed is still usable and takes the lock once the first
    // holder lets go.
    EXPECT_TRUE(second.LockExclusive(other));
}

TEST_F(FileLockTest, SharedLocksMeetButKeepWritersOut) {
    CFileLock first;
    CFileLock second;
    ASSERT_TRUE(first.LockShared(Open()));
    EXPECT_TRUE(second.LockShared(Open()));
    CFileLock writer;
    EXPECT_FALSE(writer.LockExclusive(Open()));
    first.Unlock();
    EXPECT_FALSE(writer.LockExclusive(Open()));
    second.Unlock();
    EXPECT_TRUE(writer.LockExclusive(Open()));
}

TEST_F(FileLockTest, MovedLockIsReleasedOnceByItsLastOwner) {
    const int fd = Open();
    CFileLock moved;
    {
        CFileLock original;
        ASSERT_TRUE(original.LockExclusive(fd));
        moved = std::move(original);
        EXPECT_FALSE(original.Locked());
    }
    EXPECT_TRUE(moved.Locked());
    EXPECT_FALSE(CFileLock::CanShare(Open()));
    // Assigning an empty lock drops the one held before, as the next check on a fresh descriptor
    // shows.
    moved = CFileLock();
    EXPECT_TRUE(CFileLock::CanShare(Open()));
}

TEST_F(FileLockTest, RecordLockOfAnotherProcessKeepsSessionsOut) {
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path_.c_str(), O_RDWR);
        const char answer = emul_flock(fd, 2 | 4) == 0 ? 'y' : 'n';
        (void)!::write(from_child[1], &answer, 1);
        char done = 0;
        (void)!::read(to_child[0], &done, 1);
        std::_Exit(0);
    }
    char answer = 0;
    // The read blocks until the child has answered, so the parent tries its lock only while the
    // child holds its own.
    ASSERT_EQ(::read(from_child[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    CFileLock lock;
    EXPECT_FALSE(lock.LockShared(Open()));
    const char done = 'x';
    ASSERT_EQ(::write(to_child[1], &done, 1), 1);
    // Waiting for the child's exit makes sure its lock is gone before the exclusive attempt.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(lock.LockExclusive(Open()));
    for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
        ::close(fd);
    }
}

}  // namespace
