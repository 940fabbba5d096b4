#include "verify/crc32.h"

#include <cstdio>
#include <memory>

#include <zlib.h>

namespace {

constexpr size_t kBlockSize = 4096;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

int CCrc32::CalcFromFile(File_Data* data) {
    const CStdStr path = data->dirPath + data->fileName;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return 0;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char block[kBlockSize];
    size_t count;
    while ((count = std::fread(block, 1, sizeof block, file.get())) > 0) {
        crc = crc32(crc, block, static_cast<uInt>(count));
    }
    // A read that failed is no end of file: the CRC of what was read says nothing.
    if (std::ferror(file.get())) {
        return 0;
    }
    data->fileCrc = static_cast<uint32_t>(crc);
    data->crcCalculated = true;
    return 1;
}
