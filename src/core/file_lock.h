#pragma once

#include <sys/types.h>

// A whole-file lock that excludes every other holder, whether it is another process or another
// session of this one. POSIX record locks (emul_flock) belong to the process, so two sessions of
// the server never exclude each other with them, and closing any descriptor of the file drops
// them. These locks are open-file-description locks (F_OFD_SETLK), which conflict with each other
// and with record locks of other processes, backed by a table of the locks this process holds,
// which also serves where the file system lacks description locks.
//
// Release the lock before closing its descriptor: the descriptor's number may name another file
// afterwards.
class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock();
    CFileLock(CFileLock&& other) noexcept;
    CFileLock& operator=(CFileLock&& other) noexcept;
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Without waiting; false, and nothing held, when another holder is in the way. A lock held
    // already is released first.
    bool LockShared(int fd);
    bool LockExclusive(int fd);
    void Unlock();
    bool Locked() const { return m_fd >= 0; }

    // True when a shared lock could be taken now: nobody holds the file exclusively.
    static bool CanShare(int fd);

private:
    bool Lock(int fd, bool exclusive);

    int m_fd = -1;
    bool m_exclusive = false;
    bool m_described = false;  // an open-file-description lock was placed
    dev_t m_device = 0;
    ino_t m_inode = 0;
};
