/*
 * Describes an MP3 file by its first MPEG frame header and the ID3v1 tag at its end. ReadMP3Tag
 * skips a leading ID3v2 tag, looks for four bytes that isHeader accepts, and has DecodeHeader turn
 * their bit fields into text through the tables. The ID3v1 tag is optional and adds title, artist,
 * album, year, comment and genre. The fields hold the last file read, and CreateFormatString
 * formats whatever they contain, so a successful read has to come first.
 */
#include "verify/mp3_tag.h"

#include <strings.h>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "verify/structs.h"

namespace {

// How many positions after an ID3v2 tag are tried for the first frame header.
constexpr int kHeaderSearchPositions = 4096;
// ID3v1 is a block of fixed size at the very end of a file.
constexpr long kId3v1Size = 128;

// The values are the two version bits as they stand in the frame header, and they index
// kFrequencies directly; renumbering them would break both uses.
enum MpegVersionIndex { MPEG_25 = 0, MPEG_RESERVED = 1, MPEG_2 = 2, MPEG_1 = 3 };

// kbit/s by [MPEG 1 or not][layer - 1][bit-rate index].
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
};

// Whole kHz by [version index][sampling-frequency index].
constexpr int kFrequencies[4][3] = {{32, 16, 8}, {0, 0, 0}, {22, 24, 16}, {44, 48, 32}};

// Indexed by the two mode bits of the frame header.
constexpr const char* kModes[4] = {"Stereo", "JointStereo", "DualChannel", "SingleChannel"};

// clang-format off
constexpr const char* kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
    "Top 40", "Christian Rap", "Pop/Punk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Phychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk/Rock",
    "National Folk", "Swing", "Fast-Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Blue Grass", "Avantegarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A Capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "Brit Pop", "Afro-Punk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Comteporary Christian", "Christian Rock", "Merengue", "Salsa", "Trash Metal", "Anime",
    "JPop", "Synth Pop"};
// clang-format on
static_assert(sizeof kGenres / sizeof kGenres[0] == 148, "the genre list has 148 names");

struct Mp3FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Fewer bytes than asked for count as failure. Seeking past the end may succeed, but the read
// after it then fails, which is how the header search notices the end of the file.
bool ReadAt(FILE* file, long offset, int whence, char* buffer, size_t count) {
    return std::fseek(file, offset, whence) == 0 && std::fread(buffer, 1, count, file) == count;
}

// Needs at least four bytes. Without the cast a byte from 0x80 up could turn negative and set all
// the higher bits. FF FB 90 64 becomes 0xFFFB9064.
uint32_t BigEndian(const CStdStr& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// A text field of the ID3v1 tag: up to its first zero byte, at most its width.
CStdStr TagText(const char* field, size_t width) {
    // A field that uses its full width has no closing zero, so the width has to stop the count as
    // well.
    size_t length = 0;
    while (length < width && field[length] != '\0') {
        ++length;
    }
    return CStdStr(field, length);
}

}  // namespace

// Keeps the texts of an earlier file from showing up when the next one has no tag or cannot be
// read.
void CMP3Tag::Clear() {
    for (CStdStr* field : {&m_title, &m_artist, &m_album, &m_genre, &m_version, &m_bitrate,
                           &m_frequency, &m_mode, &m_year, &m_comment}) {
        field->clear();
    }
}

// Tests the eleven sync bits and refuses reserved values, so that DecodeHeader meets only indexes
// with a meaningful table entry. FF FB 90 64 passes with version bits 3, layer bits 1, bit-rate
// index 9 and frequency index 0. Bit-rate index 0, which stands for a free format, is refused too.
bool CMP3Tag::isHeader(const CStdStr& header) {
    if (header.size() < 4) {
        return false;
    }
    const uint32_t value = BigEndian(header);
    const unsigned version = (value >> 19) & 3;
    const unsigned layer = (value >> 17) & 3;
    const unsigned bitrate = (value >> 12) & 15;
    const unsigned frequency = (value >> 10) & 3;
    const unsigned emphasis = value & 3;
    // FF FE, the UTF-16 byte order mark, has all sync bits set and would otherwise pass for a
    // Layer 1 header.
    const bool byte_order_mark = static_cast<unsigned char>(header[0]) == 0xFF &&
                                 static_cast<unsigned char>(header[1]) == 0xFE;
    return (value >> 21) == 0x7FF && bitrate != 0 && bitrate != 15 && version != MPEG_RESERVED &&
           frequency != 3 && layer != 0 && emphasis != 2 && !byte_order_mark;
}

// Call it only with bytes isHeader has accepted: layer bits of 0 would give layer 4 and a
// frequency index of 3 would lie outside the table. FF FB 90 64 decodes to "MPEG 1.0 Layer 3",
// "128 KBit", "44 KHz" and "JointStereo".
void CMP3Tag::DecodeHeader(const CStdStr& header) {
    const uint32_t value = BigEndian(header);
    const unsigned version = (value >> 19) & 3;
    // The layer bits count backwards: 3 is Layer 1, 2 is Layer 2 and 1 is Layer 3.
    const int layer = 4 - static_cast<int>((value >> 17) & 3);
    const unsigned bitrate = (value >> 12) & 15;
    const unsigned frequency = (value >> 10) & 3;
    const unsigned mode = (value >> 6) & 3;
    const double number = version == MPEG_1 ? 1.0 : (version == MPEG_2 ? 2.0 : 2.5);
    m_version.Format("MPEG %.1f Layer %d", number, layer);
    // MPEG 2 and 2.5 share the first group of rows; MPEG 1 has the second.
    m_bitrate.Format("%d KBit", kBitrates[version == MPEG_1 ? 1 : 0][layer - 1][bitrate]);
    m_frequency.Format("%d KHz", kFrequencies[version][frequency]);
    m_mode = kModes[mode];
}

// Decoding starts after the last failing return, so a false result leaves all fields empty.
bool CMP3Tag::ReadMP3Tag(const CStdStr& path) {
    Clear();
    if (HasParentStep(path)) {
        return false;
    }
    std::unique_ptr<FILE, Mp3FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return false;
    }
    char bytes[4];
    if (!ReadAt(file.get(), 0, SEEK_SET, bytes, 4)) {
        return false;
    }
    CStdStr header(bytes, 4u);
    bool found = false;
    if (strncasecmp(bytes, "ID3", 3) == 0) {
        char size[4];
        if (!ReadAt(file.get(), 6, SEEK_SET, size, 4)) {
            return false;
        }
        long tag_size = 0;
        for (char part : size) {
            // The four size bytes carry seven bits each, highest first: 00 00 02 01 is 2 * 128 + 1
            // = 257. The size leaves out the tag's own ten-byte header, so the search then starts
            // at offset 267.
            tag_size = (tag_size << 7) | (static_cast<unsigned char>(part) & 0x7F);
        }
        const long audio = 10 + tag_size;
        // Padding or stray bytes may follow the tag, hence the move forward one byte at a time.
        // Reaching the end of the file, or trying all positions in vain, leaves found false.
        for (int i = 0; i < kHeaderSearchPositions; ++i) {
            if (!ReadAt(file.get(), audio + i, SEEK_SET, bytes, 4)) {
                break;
            }
            header.assign(bytes, 4);
            if (isHeader(header)) {
                found = true;
                break;
            }
        }
    } else {
        // Without an ID3v2 tag only the first four bytes are tried; nothing is searched for
        // further on.
        found = isHeader(header);
    }
    if (!found) {
        return false;
    }
    DecodeHeader(header);
    char tag[kId3v1Size];
    // In a file shorter than the tag the seek fails. That is no error for the caller: the stream
    // data is already decoded and the result stays true.
    if (ReadAt(file.get(), -kId3v1Size, SEEK_END, tag, sizeof tag) &&
        strncasecmp(tag, "TAG", 3) == 0) {
        // The offsets follow from the widths: 3 for "TAG", then 30 each for title, artist and
        // album, 4 for the year and 30 for the comment, which leaves the genre at byte 127.
        m_title = TagText(tag + 3, 30);
        m_artist = TagText(tag + 33, 30);
        m_album = TagText(tag + 63, 30);
        m_year = TagText(tag + 93, 4);
        m_comment = TagText(tag + 97, 30);
        // The cast keeps numbers from 128 up positive, as the bounds test expects. 147 is the last
        // name in the list; 148 to 255 give "Unknown".
        const unsigned genre = static_cast<unsigned char>(tag[127]);
        m_genre = genre < sizeof kGenres / sizeof kGenres[0] ? kGenres[genre] : "Unknown";
    }
    return true;
}

// Precision equals width in each column, so long text is cut and the box keeps its shape; empty
// fields print as blanks. The comment has no place in the box.
CStdStr CMP3Tag::CreateFormatString() const {
    CStdStr pair_one;
    pair_one.Format("| %-30.30s | %-30.30s |\r\n", m_artist.c_str(), m_title.c_str());
    CStdStr pair_two;
    pair_two.Format("| %-30.30s | %-30.30s |\r\n", m_album.c_str(), m_genre.c_str());
    CStdStr stream;
    // The two blanks after the four-character year fill the column up to the width of its heading
    // "Year:".
    stream.Format("| %-4.4s  | %-9.9s | %-10.10s | %-11.11s | %-16.16s |\r\n", m_year.c_str(),
                  m_bitrate.c_str(), m_frequency.c_str(), m_mode.c_str(), m_version.c_str());
    CStdStr box =
        ".---------------------------[MP3 Info]----------------------------.\r\n"
        "| Artist:                        | Title:                         |\r\n";
    box += pair_one;
    box +=
        "|--------------------------------+--------------------------------|\r\n"
        "| Album:                         | Genre:                         |\r\n";
    box += pair_two;
    box +=
        "|--------------------------------+--------------------------------|\r\n"
        "| Year: | Bitrate:  | Frequency: | Mode:       | Version:         |\r\n";
    box += stream;
    box += ":-------+-----------+------------+-------------+------------------:\r\n";
    return box;
}
