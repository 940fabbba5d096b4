#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Writes all size bytes to fd, again after an interrupted or partial write. False when a write
// fails, with errno telling why.
bool g_WriteAll(int fd, const char* data, size_t size);
inline bool g_WriteAll(int fd, const std::string& bytes) {
    return g_WriteAll(fd, bytes.data(), bytes.size());
}

// Appends what fd holds from its offset on to bytes, again after an interrupted read. False when
// a read fails, with errno telling why.
bool g_ReadAll(int fd, std::string& bytes);

// Writes all bytes to fd, syncs and closes it; fd is closed whatever happens. False when a step
// fails, with errno telling why.
bool g_WriteSyncClose(int fd, const std::string& bytes);

// Writes bytes to a new file of that mode, which must not exist yet, and syncs it. A failure at
// any step removes the file again, so that no part of it stands for the whole; errno then tells
// why.
bool g_WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode);
