/*
 * Locks whole files against other processes through the kernel and against other sessions of this
 * process through a table keyed by device and inode. Lock checks the table first, then asks the
 * kernel, and records the holder only when neither refuses. Unlock undoes both, and destruction
 * and move assignment go through it, so an object holds at most one lock.
 */
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Either exclusive is set or shared counts the readers, not both; an entry with neither is erased.
struct Holders {
    int shared = 0;
    bool exclusive = false;
};

using FileKey = std::pair<dev_t, ino_t>;

std::mutex& TableMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<FileKey, Holders>& Table() {
    static std::map<FileKey, Holders> table;
    return table;
}

// Device and inode identify the file itself, so descriptors opened through different paths or hard
// links meet in one entry.
bool KeyOf(int fd, FileKey& key) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        return false;
    }
    key = {info.st_dev, info.st_ino};
    return true;
}

struct flock WholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // A length of zero reaches to the end of the file however far it grows.
    range.l_len = 0;
    // Description locks require l_pid to be zero.
    range.l_pid = 0;
    return range;
}

// 1 placed, 0 refused, -1 not supported here (the table alone then decides).
int PlaceDescriptionLock(int fd, short type) {
    struct flock range = WholeFile(type);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) {
        return 1;
    }
    return errno == EINVAL ? -1 : 0;
}

}  // namespace

CFileLock::~CFileLock() { Unlock(); }

CFileLock::CFileLock(CFileLock&& other) noexcept { *this = std::move(other); }

CFileLock& CFileLock::operator=(CFileLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        m_fd = other.m_fd;
        m_exclusive = other.m_exclusive;
        m_described = other.m_described;
        m_device = other.m_device;
        m_inode = other.m_inode;
        other.m_fd = -1;
        other.m_described = false;
    }
    return *this;
}

bool CFileLock::LockShared(int fd) { return Lock(fd, false); }

bool CFileLock::LockExclusive(int fd) { return Lock(fd, true); }

bool CFileLock::Lock(int fd, bool exclusive) {
    Unlock();
    FileKey key;
    if (!KeyOf(fd, key)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(TableMutex());
    // This creates a blank entry for a file not yet in the table, which a kernel refusal below has
    // to erase again.
    Holders& holders = Table()[key];
    if (holders.exclusive || (exclusive && holders.shared > 0)) {
        if (!holders.exclusive && holders.shared == 0) {
            Table().erase(key);
        }
        return false;
    }
    const int placed = PlaceDescriptionLock(fd, exclusive ? F_WRLCK : F_RDLCK);
    if (placed == 0) {
        if (!holders.exclusive && holders.shared == 0) {
            Table().erase(key);
        }
        return false;
    }
    if (exclusive) {
        holders.exclusive = true;
    } else {
        ++holders.shared;
    }
    m_fd = fd;
    m_exclusive = exclusive;
    m_described = placed == 1;
    m_device = key.first;
    m_inode = key.second;
    return true;
}

void CFileLock::Unlock() {
    if (m_fd < 0) {
        return;
    }
    // The kernel lock goes before the table entry. In the other order, a session using the same
    // open file description could lock in between and have its new lock dropped here.
    if (m_described) {
        struct flock range = WholeFile(F_UNLCK);
        ::fcntl(m_fd, F_OFD_SETLK, &range);
    }
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        const auto found = Table().find({m_device, m_inode});
        if (found != Table().end()) {
            if (m_exclusive) {
                found->second.exclusive = false;
            } else if (found->second.shared > 0) {
                --found->second.shared;
            }
            if (!found->second.exclusive && found->second.shared == 0) {
                Table().erase(found);
            }
        }
    }
    m_fd = -1;
    m_described = false;
}

bool CFileLock::CanShare(int fd) {
    // The probe's destructor releases the lock on return, so the answer holds only for that
    // moment.
    CFileLock probe;
    return probe.LockShared(fd);
}
