/*
 * Moves whole buffers through raw descriptors, hiding partial transfers and interrupted calls.
 * g_WriteNewFile builds on g_WriteSyncClose, which builds on g_WriteAll, and each passes errno up
 * as the reason for a failure.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool g_WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        // No progress without an error would loop forever; errno is set here because write gave no
        // reason.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool g_ReadAll(int fd, std::string& bytes) {
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // Chunks read before a later failure stay in bytes.
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

bool g_WriteSyncClose(int fd, const std::string& bytes) {
    const bool written = g_WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // close may overwrite errno, so the reason from the write or sync is kept; a failing close
    // reports its own.
    const int error = errno;
    if (::close(fd) != 0) {
        return false;
    }
    errno = error;
    return written;
}

bool g_WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    if (!g_WriteSyncClose(fd, bytes)) {
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return false;
    }
    return true;
}
