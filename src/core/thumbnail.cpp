/*
 * Makes small JPEG copies of pictures and gives them names that can be computed again from domain,
 * user and path. The names are keyed hashes under a per-installation secret, cached behind a
 * mutex, so ownership is checked by computing half of the name and needs no table. Building a
 * thumbnail runs from cheap checks to costly ones: path, file size, name ending, dimensions in the
 * header, then decoding, scaling and writing. The public functions answer failure with false or an
 * empty name.
 */
#include "core/thumbnail.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <gd.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/filesystem.hpp>

#include "core/global_function.h"

namespace {

constexpr int kThumbnailEdge = 120;
constexpr int kJpegQuality = 90;
// A file of exactly this size is refused as well, as the test is >=.
constexpr int64_t kMaxPictureBytes = 30 * 1024 * 1024;
// Decoding allocates four bytes a pixel before anything is scaled, so a few kilobytes of
// header could otherwise claim gigabytes: about 96 MB a decode (a 6000 x 4000 photo).
constexpr uint64_t kMaxPicturePixels = 24000000;
// Sixteen digits are the first 8 bytes of the digest. A name is two such marks plus ".jpg", 36
// characters, so a change here makes g_IsOwnThumbnail reject existing names.
constexpr size_t kMarkDigits = 16;
constexpr char kSecretFile[] = "Data/thumbnail.key";
constexpr size_t kSecretBytes = 32;

enum class PictureKind { kNone, kJpeg, kPng, kGif };

// The sides are 64-bit so that the product of two 32-bit PNG sides cannot overflow.
struct Dimensions {
    uint64_t width = 0;
    uint64_t height = 0;
};

struct ImageDeleter {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<gdImage, ImageDeleter>;

// Memory that gd hands out must go back through gdFree, not free or delete.
struct GdFree {
    void operator()(void* memory) const { gdFree(memory); }
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The memory of a decode goes back to the system when it is done, so a burst of pictures leaves
// no lasting growth behind.
struct TrimAfterDecode {
    TrimAfterDecode() = default;
    TrimAfterDecode(const TrimAfterDecode&) = delete;
    TrimAfterDecode& operator=(const TrimAfterDecode&) = delete;
    ~TrimAfterDecode() { ::malloc_trim(0); }
};

// Empty text passes too, so callers also check the length. Capitals are refused.
bool IsHexText(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The secret is made once per installation, in a file only the server's user can read; an
// installation whose file cannot be read or made gets no thumbnails.
std::string ReadOrMakeSecret(const std::string& file) {
    // The second round serves only the case where the file appeared between the failed read and
    // the exclusive create.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::string text;
            std::getline(in, text);
            // A file with other content gives no secret and is left as it is, not overwritten.
            return text.size() == 2 * kSecretBytes && IsHexText(text) ? text : std::string();
        }
        boost::system::error_code ignored;
        boost::filesystem::create_directories(boost::filesystem::path(file).parent_path(), ignored);
        const std::string secret = g_GetSecureRandomHex(kSecretBytes);
        if (secret.size() != 2 * kSecretBytes) {
            return std::string();
        }
        // O_EXCL lets just one creator succeed, so two processes cannot each keep a different
        // secret.
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;  // made by another thread or process meanwhile: read that one
            }
            return std::string();
        }
        const std::string line = secret + "\n";
        // The umask can take bits from the mode given to open, so fchmod sets it exactly. fsync
        // comes before the secret is used, so that names are not built on a key a crash could
        // lose.
        const bool written =
            ::fchmod(fd, 0600) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        // A partial file would be read as malformed at each later call, so it is removed and the
        // next call can try again.
        if (!written) {
            ::unlink(file.c_str());
            return std::string();
        }
        return secret;
    }
    return std::string();
}

// The lock is held while the file is read or made, so threads share one result. An empty result
// does not count as cached, so a failure is tried again at the next call.
std::string ThumbnailSecret() {
    static std::mutex guard;
    static std::string cached_file;
    static std::string cached;
    const std::string file = std::string(g_GetAppPath()) + kSecretFile;
    std::lock_guard<std::mutex> lock(guard);
    if (file != cached_file || cached.empty()) {
        cached = ReadOrMakeSecret(file);
        cached_file = file;
    }
    return cached;
}

// The first digits of the HMAC-SHA-256 of the text under the secret.
std::string KeyedDigits(const std::string& secret, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length) ||
        length * 2 < kMarkDigits) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, so the loop ends after 8 of the 32 bytes; a byte 0xa7 adds "a7".
    for (unsigned int i = 0; i < length && hex.size() < kMarkDigits; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

// The leading word keeps owner marks apart from picture marks made under the same secret. The line
// breaks keep domain "ab" with user "c" apart from "a" with "bc".
std::string OwnerMark(const std::string& secret, const CStdStr& domain, const CStdStr& user) {
    return KeyedDigits(secret, "owner\n" + std::string(domain) + "\n" + std::string(user));
}

// Only the last four characters are compared, which is why "jpeg" has no dot: "photo.JPEG" gives
// "JPEG", then "jpeg".
PictureKind KindOf(const CStdStr& name) {
    CStdStr ending = name.Right(4);
    ending.MakeLower();
    if (ending == ".jpg" || ending == "jpeg") {
        return PictureKind::kJpeg;
    }
    if (ending == ".png") {
        return PictureKind::kPng;
    }
    if (ending == ".gif") {
        return PictureKind::kGif;
    }
    return PictureKind::kNone;
}

// Without the step through unsigned char, a byte 0xff could widen to 0xffffffff where char is
// signed. The position is not checked here; callers test the size first.
uint32_t Byte(const std::string& data, size_t at) { return static_cast<unsigned char>(data[at]); }
uint32_t BigEndian16(const std::string& data, size_t at) {
    return Byte(data, at) << 8 | Byte(data, at + 1);
}
// The bytes 00 00 02 80 give 0 << 16 | 0x0280, which is 640.
uint32_t BigEndian32(const std::string& data, size_t at) {
    return BigEndian16(data, at) << 16 | BigEndian16(data, at + 2);
}
uint32_t LittleEndian16(const std::string& data, size_t at) {
    return Byte(data, at) | Byte(data, at + 1) << 8;
}

// The signature takes 8 bytes and the chunk length 4, so the type is at 12, the width at 16 and
// the height at 20; hence the minimum of 24 bytes.
bool ReadPngDimensions(const std::string& data, Dimensions& size) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (data.size() < 24 || data.compare(0, 8, kSignature, 8) != 0 ||
        data.compare(12, 4, "IHDR") != 0) {
        return false;
    }
    size.width = BigEndian32(data, 16);
    size.height = BigEndian32(data, 20);
    return true;
}

// The decoder sizes its image by the first frame, which may claim more than the screen.
bool ReadGifDimensions(const std::string& data, Dimensions& size) {
    if (data.size() < 13 ||
        (data.compare(0, 6, "GIF87a") != 0 && data.compare(0, 6, "GIF89a") != 0)) {
        return false;
    }
    size.width = LittleEndian16(data, 6);
    size.height = LittleEndian16(data, 8);
    const uint32_t flags = Byte(data, 10);
    size_t at = 13;
    if (flags & 0x80) {
        // The colour table holds 3 bytes for each of 2^(n+1) colours. With n = 7 that is 3 << 8 =
        // 768 bytes, so the blocks start at 781.
        at += 3u << ((flags & 0x07) + 1);
    }
    while (at < data.size()) {
        const uint32_t introducer = Byte(data, at);
        if (introducer == 0x2c) {
            // The frame's height ends at offset 8 from the introducer, so 9 bytes must be there.
            if (at + 9 > data.size()) {
                return false;
            }
            size.width = std::max<uint64_t>(size.width, LittleEndian16(data, at + 5));
            size.height = std::max<uint64_t>(size.height, LittleEndian16(data, at + 7));
            return true;
        }
        if (introducer != 0x21) {
            return false;
        }
        // Skips the introducer and label of an extension. Its data follows in sub-blocks, each led
        // by a length byte, up to one of length 0.
        at += 2;
        while (at < data.size()) {
            const uint32_t block = Byte(data, at);
            at += 1 + block;
            if (block == 0) {
                break;
            }
        }
    }
    return false;
}

// Walks the segments by their lengths until a frame header gives the size. Reaching the end of the
// image or the scan data first counts as failure.
bool ReadJpegDimensions(const std::string& data, Dimensions& size) {
    if (data.size() < 4 || Byte(data, 0) != 0xff || Byte(data, 1) != 0xd8) {
        return false;
    }
    size_t at = 2;
    while (at < data.size()) {
        if (Byte(data, at) != 0xff) {
            return false;
        }
        // A marker may be preceded by any number of 0xff fill bytes.
        while (at < data.size() && Byte(data, at) == 0xff) {
            ++at;
        }
        if (at >= data.size()) {
            return false;
        }
        const uint32_t marker = Byte(data, at++);
        // These markers stand alone, with no length field to skip.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
            continue;
        }
        if (marker == 0xd9 || marker == 0xda || at + 2 > data.size()) {
            return false;
        }
        const uint32_t length = BigEndian16(data, at);
        // The length includes its own two bytes, so a smaller value is malformed.
        if (length < 2) {
            return false;
        }
        // The range 0xc0 to 0xcf holds the frame headers except for 0xc4 (Huffman tables), 0xc8
        // (reserved) and 0xcc (arithmetic coding conditions).
        const bool frame_header =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame_header) {
            // From the length field on come 2 bytes of length, 1 of precision, 2 of height and 2
            // of width, 7 in all.
            if (at + 7 > data.size()) {
                return false;
            }
            size.height = BigEndian16(data, at + 3);
            size.width = BigEndian16(data, at + 5);
            return true;
        }
        at += length;
    }
    return false;
}

bool DeclaredSizeAcceptable(PictureKind kind, const std::string& data) {
    Dimensions size;
    bool found = false;
    switch (kind) {
        case PictureKind::kJpeg:
            found = ReadJpegDimensions(data, size);
            break;
        case PictureKind::kPng:
            found = ReadPngDimensions(data, size);
            break;
        case PictureKind::kGif:
            found = ReadGifDimensions(data, size);
            break;
        case PictureKind::kNone:
            break;
    }
    // A header that cannot be read is refused like one that is too large. The limit itself passes:
    // 6000 x 4000 is exactly 24000000.
    return found && size.width * size.height <= kMaxPicturePixels;
}

ImagePtr Decode(PictureKind kind, std::string& data) {
    const int size = static_cast<int>(data.size());
    switch (kind) {
        case PictureKind::kJpeg:
            return ImagePtr(gdImageCreateFromJpegPtr(size, data.data()));
        case PictureKind::kPng:
            return ImagePtr(gdImageCreateFromPngPtr(size, data.data()));
        case PictureKind::kGif:
            return ImagePtr(gdImageCreateFromGifPtr(size, data.data()));
        case PictureKind::kNone:
            break;
    }
    return nullptr;
}

// With max_width 200, a 6000 x 4000 picture becomes 120 x 80. A 1000 x 4000 one would be 120 x
// 480, so the height is set to 120 and the width to 30. Pictures that already fit the square keep
// their size, whatever max_width is.
void ThumbnailSize(int width, int height, int max_width, int& thumb_width, int& thumb_height) {
    if (width <= kThumbnailEdge && height <= kThumbnailEdge) {
        thumb_width = width;
        thumb_height = height;
        return;
    }
    thumb_width = std::min(max_width, kThumbnailEdge);
    // The product is made in 64 bits. The floor of 1 matters for very flat pictures: 10 * 120 /
    // 6000 is 0.
    thumb_height = std::max<int>(1, static_cast<int64_t>(height) * thumb_width / width);
    if (thumb_height > kThumbnailEdge) {
        thumb_height = kThumbnailEdge;
        thumb_width = std::max<int>(1, static_cast<int64_t>(width) * kThumbnailEdge / height);
    }
}

bool EnsureDirectory(const CStdStr& directory) {
    boost::system::error_code error;
    if (boost::filesystem::is_directory(directory.c_str(), error)) {
        return true;
    }
    boost::filesystem::create_directory(directory.c_str(), error);
    // Asking again, instead of trusting the create call, also accepts a folder that another thread
    // made in between.
    return boost::filesystem::is_directory(directory.c_str(), error);
}

bool ReadWholeFile(const CStdStr& path, std::string& data) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The JPEG is built in memory first, so a failed encoding leaves an existing target untouched.
bool WriteThumbnail(const CStdStr& path, gdImagePtr image) {
    int size = 0;
    std::unique_ptr<void, GdFree> jpeg(gdImageJpegPtr(image, &size, kJpegQuality));
    if (!jpeg || size <= 0) {
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb+e"));
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(jpeg.get(), 1, static_cast<size_t>(size), file.get()) ==
                         static_cast<size_t>(size);
    // Buffered data may reach the disk only in fclose, so its result counts. release keeps the
    // deleter from closing the file a second time.
    return std::fclose(file.release()) == 0 && written;
}

}  // namespace

bool g_IsImagefile(const CStdStr& name) { return KindOf(name) != PictureKind::kNone; }

// Backslashes become slashes first, so both spellings of a path get the same name.
CStdStr g_ThumbnailName(const CStdStr& domain, const CStdStr& user, const CStdStr& local_path) {
    try {
        CStdStr path = local_path;
        path.Replace('\\', '/');
        const std::string secret = ThumbnailSecret();
        if (secret.empty()) {
            return CStdStr();
        }
        const std::string owner = OwnerMark(secret, domain, user);
        const std::string picture =
            KeyedDigits(secret, "picture\n" + std::string(domain) + "\n" + std::string(user) +
                                    "\n" + std::string(path));
        if (owner.size() != kMarkDigits || picture.size() != kMarkDigits) {
            return CStdStr();
        }
        return CStdStr(owner + picture + ".jpg");
    } catch (const std::exception&) {
        return CStdStr();
    }
}

// Only the owner half is compared with a computed mark; the picture half just has to be
// hexadecimal. The length must be 2 * 16 + 4 = 36.
bool g_IsOwnThumbnail(const CStdStr& name, const CStdStr& domain, const CStdStr& user) {
    try {
        const std::string secret = ThumbnailSecret();
        if (secret.empty() || name.size() != 2 * kMarkDigits + 4 ||
            name.compare(2 * kMarkDigits, 4, ".jpg") != 0 ||
            !IsHexText(name.substr(0, 2 * kMarkDigits))) {
            return false;
        }
        const std::string owner = OwnerMark(secret, domain, user);
        return owner.size() == kMarkDigits && name.compare(0, kMarkDigits, owner) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

CStdStr g_ThumbnailFile(const CStdStr& name) {
    return g_GetAppPath() + "webclient/thumbimg/" + name;
}

void g_DropThumbnail(const CStdStr& domain, const CStdStr& user, const CStdStr& local_path) {
    const CStdStr name = g_ThumbnailName(domain, user, local_path);
    // With an empty name the path would be that of the folder itself.
    if (!name.empty()) {
        ::unlink(g_ThumbnailFile(name).c_str());
    }
}

// The caller's path is changed: its backslashes become slashes. The thumbnail goes to target, and
// false means that some check or step failed.
bool g_MakeThumbimage(CStdStr& path, int max_width, const CStdStr& target) {
    try {
        path.Replace('\\', '/');
        const CStdStr thumbnail_dir = g_GetAppPath() + "webclient/thumbimg";
        if (target.empty() || !EnsureDirectory(thumbnail_dir)) {
            return false;
        }
        // The test is on the text alone, so a folder whose name ends in two dots is refused too.
        if (path.Find("../") >= 0 || path.Find("..\\") >= 0) {
            return false;
        }
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || info.st_size >= kMaxPictureBytes) {
            return false;
        }
        const PictureKind kind = KindOf(path);
        if (kind == PictureKind::kNone) {
            return false;
        }
        // Declared before the buffers and images so that it is destroyed after them, when their
        // memory is already free.
        const TrimAfterDecode trim;
        std::string data;
        if (!ReadWholeFile(path, data) || !DeclaredSizeAcceptable(kind, data)) {
            return false;
        }
        ImagePtr picture = Decode(kind, data);
        // The swap gives the encoded bytes back at once, where clear could keep the capacity.
        std::string().swap(data);
        if (!picture) {
            return false;
        }
        // At least 1, as ThumbnailSize divides by these values.
        const int width = std::max(1, gdImageSX(picture.get()));
        const int height = std::max(1, gdImageSY(picture.get()));
        // Checks the size the decoder really produced, which the header reading only predicted.
        if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPicturePixels) {
            return false;
        }
        int thumb_width = 0;
        int thumb_height = 0;
        ThumbnailSize(width, height, max_width, thumb_width, thumb_height);

        ImagePtr thumbnail(gdImageCreateTrueColor(thumb_width, thumb_height));
        if (!thumbnail) {
            return false;
        }
        // JPEG has no transparency, and a new true-colour image is black, so clear areas would
        // come out dark without the white ground.
        gdImageFill(thumbnail.get(), 0, 0, gdTrueColor(255, 255, 255));
        gdImageCopyResampled(thumbnail.get(), picture.get(), 0, 0, 0, 0, thumb_width, thumb_height,
                             width, height);
        // The full-size picture is no longer needed, so its memory is freed before the encoding.
        picture.reset();
        return WriteThumbnail(target, thumbnail.get());
    } catch (const std::exception&) {
        return false;
    }
}
