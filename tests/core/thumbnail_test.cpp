/*
 * Makes pictures in memory, with GD or chunk by chunk with zlib, writes them into a temporary
 * installation folder and checks the thumbnails made from them. The fixture turns that folder into
 * the working directory, because the thumbnail code is given no base path and puts its images
 * under webclient/thumbimg and its key under Data. Make and ThumbnailOf build the thumbnail's name
 * from the same folder key, user and path, so a test can find the result without knowing how names
 * are formed. Refusals are checked both by the return value and by the absence of a thumbnail.
 */
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gd.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/thumbnail.h"

namespace {

namespace fs = std::filesystem;

struct ImageDeleter {
    // unique_ptr skips the deleter for a null pointer, so a decode that fails simply gives an
    // empty ImagePtr that a test can assert on.
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<gdImage, ImageDeleter>;

// A file that cannot be opened gives an empty string, not an error, so callers check the size or
// the decoded image.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Encodes a picture with GD; the kind is taken from the file name.
std::string EncodePicture(const std::string& name, int width, int height, bool transparent) {
    ImagePtr image(gdImageCreateTrueColor(width, height));
    // Without this the transparent fill would be blended over the black canvas and leave it opaque
    // black. It has to come before the rectangle is drawn.
    gdImageAlphaBlending(image.get(), 0);
    gdImageSaveAlpha(image.get(), 1);
    // GD's rectangle includes both corners, hence the width and height less one.
    gdImageFilledRectangle(
        image.get(), 0, 0, width - 1, height - 1,
        transparent ? gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent) : gdTrueColor(200, 30, 30));
    int size = 0;
    void* data = nullptr;
    // For "square.jpeg" this is "jpeg", which matches neither test and so falls to the JPEG
    // branch. The name needs at least four characters, or the subtraction wraps and substr throws.
    const std::string ending = name.substr(name.size() - 4);
    if (ending == ".png") {
        data = gdImagePngPtr(image.get(), &size);
    } else if (ending == ".gif") {
        data = gdImageGifPtr(image.get(), &size);
    } else {
        data = gdImageJpegPtr(image.get(), &size, 90);
    }
    // Encoded pictures contain zero bytes, so the length must be given. The copy comes before
    // gdFree because GD owns the buffer.
    std::string bytes(static_cast<const char*>(data), static_cast<size_t>(size));
    gdFree(data);
    return bytes;
}

// Writes one PNG chunk: the length, the four-letter type, the body and a checksum. Both numbers
// are big-endian.
void AppendChunk(std::string& png, const char* type, const std::string& body) {
    // The length counts the body alone, while the checksum further down covers type and body
    // together. A decoder rejects a chunk that mixes these up.
    const uint32_t length = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The cast keeps the low byte of each shift: 8000, or 0x1F40, is written as 00 00 1F 40.
        png += static_cast<char>(length >> shift);
    }
    const std::string typed = std::string(type, 4) + body;
    png += typed;
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    for (int shift = 24; shift >= 0; shift -= 8) {
        png += static_cast<char>(crc >> shift);
    }
}

// A valid white grey-scale PNG of any size: its rows compress to almost nothing, so a small
// file can declare tens of megapixels.
std::string WhitePng(uint32_t width, uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    for (const uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header += static_cast<char>(value >> shift);
        }
    }
    // Eight bits a sample, grey-scale, then the default compression, filter and interlace methods.
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    header += std::string("\x08\x00\x00\x00\x00", 5);
    AppendChunk(png, "IHDR", header);

    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    // One filter byte, zero for "no filter", followed by one byte for each pixel. The same row is
    // fed again for the whole height, so the full picture is not held in memory.
    std::string row(width + 1, '\xff');
    row[0] = '\0';
    std::string compressed;
    std::vector<unsigned char> out(1 << 16);
    for (uint32_t y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = static_cast<uInt>(row.size());
        // The last row must be sent with Z_FINISH, or the stream would lack its end and checksum
        // and the PNG would not be valid.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer may mean that more is pending, so deflate is called
        // again until it leaves room.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            compressed.append(reinterpret_cast<const char*>(out.data()),
                              out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    AppendChunk(png, "IDAT", compressed);
    AppendChunk(png, "IEND", "");
    return png;
}

// Runs each test in a fresh installation directory holding only "webclient".
class ThumbnailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept before the change of directory, so that TearDown can step out of the temporary
        // folder before deleting it.
        old_dir_ = fs::current_path();
        // mkdtemp overwrites the X's in place, so the pattern must be a writable string, and it
        // holds the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "tulf-thumb-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "webclient");
        fs::create_directory(dir_ / "pictures");
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_dir_);
        // The overload with an error code does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    std::string Picture(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / "pictures" / name;
        WriteBytes(path, bytes);
        return path.string();
    }

    // The names "files" and "ann" must stay the same as in Make, or tests would look for a file
    // that was not written.
    static fs::path ThumbnailOf(const std::string& path) {
        return std::string(g_ThumbnailFile(g_ThumbnailName("files", "ann", path)));
    }

    // The path is taken by reference because g_MakeThumbimage may rewrite it. The thumbnail's name
    // is an argument, so it is worked out from the caller's spelling before that happens.
    static bool Make(CStdStr& path, int max_width) {
        return g_MakeThumbimage(path, max_width,
                                g_ThumbnailFile(g_ThumbnailName("files", "ann", path)));
    }

    size_t ThumbnailCount() const {
        std::error_code error;
        size_t count = 0;
        // If the folder does not exist, the constructor sets the error and the loop is skipped,
        // which gives a count of zero.
        for (fs::directory_iterator it(dir_ / "webclient" / "thumbimg", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    fs::path old_dir_;
    fs::path dir_;
};

TEST(Thumbnail, IsImagefileByNameEnding) {
    struct Row {
        const char* name;
        bool picture;
    };
    // The last ending decides, in either case of letters: "a.png.GIF" counts and "a.jpeg.txt" does
    // not. The dot is required, yet nothing need stand before it.
    const Row rows[] = {
        {"a.jpg", true}, {"a.JPEG", true},    {"a.png", true}, {"a.Gif", true},
        {".gif", true},  {"a.bmp", false},    {"a.jp", false}, {"a.jpeg.txt", false},
        {"jpg", false},  {"a.png.GIF", true}, {"", false},     {"a.tiff", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsImagefile(row.name), row.picture);
    }
}

TEST_F(ThumbnailTest, ThumbnailSizes) {
    struct Row {
        const char* name;
        int width;
        int height;
        int max_width;
        int thumb_width;
        int thumb_height;
    };
    // The longer side is brought down to the limit and the other follows: 1000 x 500 at 120 gives
    // 120 x 60. A side is at least one pixel, as 1 x 120 / 1000 would round to zero. A limit of
    // 500 acts as 120, a limit of 60 is honoured, and a limit of 10 does not shrink a 100 x 80
    // picture.
    const Row rows[] = {
        {"small.png", 100, 80, 120, 100, 80},     {"wide.jpg", 1000, 500, 120, 120, 60},
        {"tall.gif", 500, 1000, 120, 60, 120},    {"line.png", 1000, 1, 120, 120, 1},
        {"square.jpeg", 130, 130, 120, 120, 120}, {"narrow.png", 1000, 500, 60, 60, 30},
        {"capped.png", 200, 100, 500, 120, 60},   {"small_max.png", 100, 80, 10, 100, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr path = Picture(row.name, EncodePicture(row.name, row.width, row.height, false));
        ASSERT_TRUE(Make(path, row.max_width));
        std::string jpeg = ReadBytes(ThumbnailOf(path));
        ASSERT_GT(jpeg.size(), 2u);
        // Decoding as JPEG whatever the source shows that PNG and GIF pictures are converted too.
        ImagePtr thumbnail(gdImageCreateFromJpegPtr(static_cast<int>(jpeg.size()), jpeg.data()));
        ASSERT_TRUE(thumbnail) << "thumbnail is not a JPEG";
        EXPECT_EQ(gdImageSX(thumbnail.get()), row.thumb_width);
        EXPECT_EQ(gdImageSY(thumbnail.get()), row.thumb_height);
    }
}

TEST_F(ThumbnailTest, TransparentPictureLiesOnWhite) {
    CStdStr path = Picture("clear.png", EncodePicture("clear.png", 300, 300, true));
    ASSERT_TRUE(Make(path, 120));
    std::string jpeg = ReadBytes(ThumbnailOf(path));
    ImagePtr thumbnail(gdImageCreateFromJpegPtr(static_cast<int>(jpeg.size()), jpeg.data()));
    ASSERT_TRUE(thumbnail);
    // The centre of the 120 x 120 result. The source is transparent black, so losing its alpha
    // would give values near 0, while JPEG loss moves white by little, hence 250 and not 255.
    const int pixel = gdImageGetTrueColorPixel(thumbnail.get(), 60, 60);
    EXPECT_GE(gdTrueColorGetRed(pixel), 250);
    EXPECT_GE(gdTrueColorGetGreen(pixel), 250);
    EXPECT_GE(gdTrueColorGetBlue(pixel), 250);
}

TEST_F(ThumbnailTest, BackslashAndSlashSpellingsShareOneThumbnail) {
    const std::string slashed = Picture("same.png", EncodePicture("same.png", 200, 100, false));
    CStdStr backslashed = slashed;
    backslashed.Replace('/', '\\');

    ASSERT_TRUE(Make(backslashed, 120));
    // Making the thumbnail also rewrites the caller's path with slashes.
    EXPECT_EQ(std::string(backslashed), slashed);
    CStdStr again = slashed;
    ASSERT_TRUE(Make(again, 120));
    EXPECT_TRUE(fs::exists(ThumbnailOf(slashed)));
    EXPECT_EQ(ThumbnailCount(), 1u);
}

TEST_F(ThumbnailTest, RefusedPicturesLeaveNoThumbnail) {
    const std::string png = EncodePicture("x.png", 40, 40, false);
    // The folder must exist so that "sub/../up.png" really leads to a good picture. The refusal is
    // then due to the parent step and not to a missing file.
    fs::create_directory(dir_ / "pictures" / "sub");
    Picture("up.png", png);
    // Holds valid PNG bytes, so the name alone is the reason to refuse it.
    Picture("picture.bmp", png);
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {
        {"missing file", (dir_ / "pictures" / "absent.png").string()},
        {"parent step", (dir_ / "pictures" / "sub" / ".." / "up.png").string()},
        {"parent step with backslash", (dir_ / "pictures" / "sub").string() + "\\..\\up.png"},
        {"not a picture kind", (dir_ / "pictures" / "picture.bmp").string()},
        {"does not decode", Picture("broken.jpg", "not a jpeg at all")},
        {"kind differs from name", Picture("really_png.gif", png)},
        {"empty file", Picture("empty.png", "")},
        {"directory", (dir_ / "pictures" / "sub.png").string()},
    };
    // Created before the loop runs; otherwise this row would merely repeat the missing file.
    fs::create_directory(dir_ / "pictures" / "sub.png");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr path = row.path;
        EXPECT_FALSE(Make(path, 120));
    }
    EXPECT_EQ(ThumbnailCount(), 0u);
}

TEST_F(ThumbnailTest, FileSizeLimit) {
    const std::string png = EncodePicture("x.png", 40, 40, false);
    constexpr size_t limit = 31457280;
    struct Row {
        const char* name;
        size_t size;
        bool made;
    };
    // Both rows hold the same decodable picture and differ by one byte of padding, so the size
    // alone decides. The limit itself is already refused.
    const Row rows[] = {{"one byte below 30 MiB", limit - 1, true},
                        {"exactly 30 MiB", limit, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string padded = png;
        padded.resize(row.size, '\0');  // the decoder stops at the end of the image
        CStdStr path = Picture(std::string(row.name) + ".png", padded);
        EXPECT_EQ(Make(path, 120), row.made);
        EXPECT_EQ(fs::exists(ThumbnailOf(path)), row.made);
    }
}

TEST_F(ThumbnailTest, HugeDeclaredDimensionsAreRefusedBeforeDecoding) {
    std::string jpeg = EncodePicture("x.jpg", 16, 16, false);
    const size_t frame = jpeg.find("\xff\xc0");
    ASSERT_NE(frame, std::string::npos);
    // The size follows the two marker bytes, two of length and one of precision. 0xEA60 is 60000.
    jpeg.replace(frame + 5, 4, "\xea\x60\xea\x60");  // 60000 x 60000

    // The screen alone would still decode as a 16 x 16 frame; a frame larger than its
    // screen is refused by the decoder as well, but must not reach it.
    const std::string gif = EncodePicture("x.gif", 16, 16, false);
    std::string huge_screen = gif;
    // The screen's width and height follow the six-byte signature, two bytes each.
    huge_screen.replace(6, 4, "\xff\xff\xff\xff");
    const unsigned flags = static_cast<unsigned char>(gif[10]);
    // The header takes 13 bytes. If the top flag bit is set, a colour table follows with 2^(n+1)
    // entries of three bytes, n being the low three bits: n = 0 gives 6 bytes and a descriptor at
    // 19.
    const size_t descriptor = 13 + ((flags & 0x80) ? 3u << ((flags & 0x07) + 1) : 0);
    ASSERT_EQ(gif[descriptor], '\x2c');
    std::string huge_frame = gif;
    // Skips the separator and the left and top positions to reach the frame's width and height.
    huge_frame.replace(descriptor + 5, 4, "\xff\xff\xff\xff");

    struct Row {
        const char* name;
        std::string bytes;
        bool made;
    };
    // The PNG rows bracket the pixel limit: 24 million pass, while 50 and 56 million are refused.
    const Row rows[] = {
        // This one would decode: only the declared size stops it.
        {"png 8000x7000.png", WhitePng(8000, 7000), false},
        {"png 10000x5000.png", WhitePng(10000, 5000), false},
        {"png 6000x4000.png", WhitePng(6000, 4000), true},
        {"jpeg 60000x60000.jpg", jpeg, false},
        {"gif 16x16.gif", gif, true},
        {"gif screen 65535x65535.gif", huge_screen, false},
        {"gif frame 65535x65535.gif", huge_frame, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr path = Picture(row.name, row.bytes);
        EXPECT_EQ(Make(path, 120), row.made);
        EXPECT_EQ(fs::exists(ThumbnailOf(path)), row.made);
    }
}

TEST_F(ThumbnailTest, NamesAreKeyedAndMarkTheirOwner) {
    const CStdStr name = g_ThumbnailName("files", "ann", "/home/ann/a.png");
    // 32 hexadecimal digits and ".jpg".
    ASSERT_EQ(name.size(), 36u);
    EXPECT_EQ(name, g_ThumbnailName("files", "ann", "\\home\\ann\\a.png"));
    EXPECT_NE(name, g_ThumbnailName("files", "bob", "/home/ann/a.png"));
    EXPECT_NE(name, g_ThumbnailName("other", "ann", "/home/ann/a.png"));
    EXPECT_TRUE(g_IsOwnThumbnail(name, "files", "ann"));
    struct Row {
        const char* name;
        CStdStr thumbnail;
        const char* user;
    };
    // The match is exact: correct digits with ".JPG" are refused, and so is a name of the right
    // length with other letters.
    const Row rows[] = {
        {"another user", name, "bob"},
        {"another spelling", name.Left(32) + ".JPG", "ann"},
        {"not hexadecimal", CStdStr(std::string(32, 'z') + ".jpg"), "ann"},
        {"a folder", "thumbimg", "ann"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(g_IsOwnThumbnail(row.thumbnail, "files", row.user));
    }
    // The secret is made once, readable by the server's user only, and kept.
    const fs::path key = dir_ / "Data" / "thumbnail.key";
    ASSERT_TRUE(fs::exists(key));
    // The mask drops the special bits, so what remains must be exactly 0600.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(g_ThumbnailName("files", "ann", "/home/ann/a.png"), name);
}

TEST_F(ThumbnailTest, UnwritableThumbnailIsAFailure) {
    CStdStr path = Picture("blocked.png", EncodePicture("blocked.png", 50, 50, false));
    // A folder standing at the thumbnail's own path stops the write even for root, whom file
    // permissions would not stop.
    fs::create_directories(ThumbnailOf(path));
    EXPECT_FALSE(Make(path, 120));
}

TEST_F(ThumbnailTest, ThumbnailDirectoryIsCreatedOneLevelOnly) {
    CStdStr path = Picture("pic.png", EncodePicture("pic.png", 50, 50, false));
    ASSERT_TRUE(Make(path, 120));
    EXPECT_TRUE(fs::is_directory(dir_ / "webclient" / "thumbimg"));

    // The same picture worked a moment ago, so the failure below comes from the missing parent
    // folder, which must not be created again.
    fs::remove_all(dir_ / "webclient");
    EXPECT_FALSE(Make(path, 120));
    EXPECT_FALSE(fs::exists(dir_ / "webclient"));
}

}  // namespace
