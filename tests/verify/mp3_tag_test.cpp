/*
 * Checks the recognition of MPEG frame headers, the reading of stream data and ID3v1 tags from a
 * file, and the layout of the information box. The files are put together in memory from a
 * four-byte header, zero bytes as filling and, where needed, a tag, then written to the release
 * directory and read through ReadMP3Tag. The results are left in the public fields of the tag
 * object, which CreateFormatString turns into the box.
 */
#include <string>

#include <gtest/gtest.h>

#include "release_fixture.h"
#include "verify/mp3_tag.h"

namespace {

// Appending byte by byte keeps zero bytes, which a string made from a plain literal would lose at
// the first one.
std::string Bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// An ID3v1 tag with the title, artist and genre byte.
std::string Id3v1(const std::string& title, const std::string& artist, unsigned genre) {
    // Title and artist have 30 bytes each, starting at 3 and 33; a longer title would run into the
    // artist. Shorter text leaves zero bytes behind it.
    std::string tag(128, '\0');
    tag.replace(0, 3, "TAG");
    tag.replace(3, title.size(), title);
    tag.replace(33, artist.size(), artist);
    tag.replace(63, 5, "Album");
    tag.replace(93, 4, "1999");
    tag[127] = static_cast<char>(genre);
    return tag;
}

TEST(Mp3HeaderTest, ValidHeadersOnly) {
    struct Row {
        const char* name;
        std::string header;
        bool valid;
    };
    // Each bad row departs from the valid header in the field it is named after: 0xEB has the
    // version bits 01, 0xF9 the layer bits 00, 0x9C the frequency bits 11. The byte order mark FF
    // FE has all sync bits set and is refused all the same.
    const Row rows[] = {
        {"MPEG 1 Layer III", Bytes({0xFF, 0xFB, 0x90, 0x40}), true},
        {"sync bits missing", Bytes({0xFE, 0xFB, 0x90, 0x40}), false},
        {"free bit rate", Bytes({0xFF, 0xFB, 0x00, 0x40}), false},
        {"bad bit rate", Bytes({0xFF, 0xFB, 0xF0, 0x40}), false},
        {"reserved version", Bytes({0xFF, 0xEB, 0x90, 0x40}), false},
        {"reserved frequency", Bytes({0xFF, 0xFB, 0x9C, 0x40}), false},
        {"reserved layer", Bytes({0xFF, 0xF9, 0x90, 0x40}), false},
        {"reserved emphasis", Bytes({0xFF, 0xFB, 0x90, 0x42}), false},
        {"byte order mark", Bytes({0xFF, 0xFE, 0x90, 0x40}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CMP3Tag::isHeader(row.header), row.valid);
    }
}

class Mp3TagTest : public ReleaseTest {
protected:
    // Every call overwrites the same file and reads it into the same tag object, so values from
    // the previous row must not shine through.
    bool ReadFile(const std::string& content) {
        Write("song.mp3", content);
        return tag_.ReadMP3Tag(Path("song.mp3"));
    }

    CMP3Tag tag_;
};

TEST_F(Mp3TagTest, DecodesTheStreamFields) {
    struct Row {
        const char* name;
        std::string header;
        const char* version;
        const char* bitrate;
        const char* frequency;
        const char* mode;
    };
    // The bit rate index and frequency bits mean different things per version and layer, hence a
    // row for each kind. The mode is in the top two bits of the last byte: 0x40 is joint stereo,
    // 0x80 dual channel, 0xC0 a single channel. 44.1 kHz is shown as 44.
    const Row rows[] = {
        {"MPEG 1 Layer III joint stereo", Bytes({0xFF, 0xFB, 0x90, 0x40}), "MPEG 1.0 Layer 3",
         "128 KBit", "44 KHz", "JointStereo"},
        {"MPEG 2 Layer III mono", Bytes({0xFF, 0xF3, 0x84, 0xC0}), "MPEG 2.0 Layer 3", "64 KBit",
         "24 KHz", "SingleChannel"},
        {"MPEG 2.5 Layer III dual", Bytes({0xFF, 0xE3, 0x18, 0x80}), "MPEG 2.5 Layer 3", "8 KBit",
         "8 KHz", "DualChannel"},
        {"MPEG 1 Layer II stereo", Bytes({0xFF, 0xFD, 0xE4, 0x00}), "MPEG 1.0 Layer 2", "384 KBit",
         "48 KHz", "Stereo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(ReadFile(row.header + std::string(300, '\0')));
        EXPECT_EQ(tag_.m_version, row.version);
        EXPECT_EQ(tag_.m_bitrate, row.bitrate);
        EXPECT_EQ(tag_.m_frequency, row.frequency);
        EXPECT_EQ(tag_.m_mode, row.mode);
        // The file ends in zero bytes without "TAG", so no title may be found.
        EXPECT_EQ(tag_.m_title, "");
    }
}

TEST_F(Mp3TagTest, ReadsTheId3v1Tag) {
    struct Row {
        const char* name;
        unsigned genre;
        const char* genre_name;
    };
    // Covers both ends of the named genres, 0 and 147, and a number beyond them, which reads as
    // "Unknown".
    const Row rows[] = {{"rock", 17, "Rock"},
                        {"first", 0, "Blues"},
                        {"last", 147, "Synth Pop"},
                        {"unknown", 255, "Unknown"}};
    // Fills its field completely, so no zero byte ends it and the artist follows at once. A reader
    // that ran to the next zero byte would return "...charArtist".
    const std::string title30 = "A title of exactly thirty char";
    ASSERT_EQ(title30.size(), 30u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(ReadFile(Bytes({0xFF, 0xFB, 0x90, 0x40}) + std::string(200, '\0') +
                             Id3v1(title30, "Artist", row.genre)));
        EXPECT_EQ(tag_.m_genre, row.genre_name);
        EXPECT_EQ(tag_.m_title, title30);
        EXPECT_EQ(tag_.m_artist, "Artist");
        EXPECT_EQ(tag_.m_album, "Album");
        EXPECT_EQ(tag_.m_year, "1999");
    }
}

TEST_F(Mp3TagTest, HeaderIsSearchedAfterAnId3v2Tag) {
    struct Row {
        const char* name;
        size_t padding;
        bool found;
    };
    const Row rows[] = {{"right after the tag", 0, true},
                        {"after some padding", 4000, true},
                        {"padding longer than the search", 4100, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Tag size 0x201 = 513 bytes, written seven bits per byte.
        const std::string id3v2 = "ID3" + Bytes({3, 0, 0, 0, 0, 4, 1}) + std::string(513, 'x');
        // The ID3v2 header has ten bytes, so the frame header starts at 10 + 513 + padding: byte
        // 523, 4523 or 4623. The last lies past the point where the search gives up.
        EXPECT_EQ(ReadFile(id3v2 + std::string(row.padding, '\0') +
                           Bytes({0xFF, 0xFB, 0x90, 0x40}) + std::string(300, '\0')),
                  row.found);
    }
}

TEST_F(Mp3TagTest, NoHeaderOrNoFile) {
    EXPECT_FALSE(ReadFile("not an mp3 at all"));
    EXPECT_FALSE(tag_.ReadMP3Tag(Path("missing.mp3")));
    EXPECT_FALSE(tag_.ReadMP3Tag(dir_ + "../release/song.mp3"));
}

TEST_F(Mp3TagTest, BoxCutsAndPadsItsFields) {
    // The box is made from the fields alone, so they can be set without reading a file.
    tag_.m_artist = "An artist whose name runs past thirty characters";
    tag_.m_year = "19999";
    const std::string box = tag_.CreateFormatString();
    // The cut falls after exactly 30 characters.
    EXPECT_NE(box.find("| An artist whose name runs past |"), std::string::npos);
    // The year is cut to four characters, and the bit rate, which was not set, becomes blanks so
    // that the frame stays aligned.
    EXPECT_NE(box.find("\r\n| 1999  |           |"), std::string::npos);
    // The footer is 67 characters plus the line end, 69 in all, so this also shows that nothing
    // follows it.
    EXPECT_EQ(box.rfind(":-------+-----------+------------+-------------+------------------:\r\n"),
              box.size() - 69);
}

}  // namespace
