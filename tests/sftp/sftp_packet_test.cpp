/*
 * Pins the wire form of SFTP packet fields: integers in big-endian order and strings behind a
 * four-byte length. The encoders append to one buffer, while the decoders walk it with a position
 * they advance and report success through ok. The first test fixes the exact bytes, the second
 * reads such a buffer back, and the third feeds input that ends too early.
 */
#include "sftp/sftp_packet.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

CStdStr Bytes(std::initializer_list<int> values) {
    CStdStr text;
    for (int value : values) {
        // The cast keeps the low eight bits, so 0xFF can be listed as a plain int.
        text += static_cast<char>(value);
    }
    return text;
}

TEST(SftpPacket, EncodersWriteBigEndianFields) {
    CStdStr out;
    ssh_sftp_packet::byte2b(0xAB, out);
    ssh_sftp_packet::uint322b(0x01020304, out);
    ssh_sftp_packet::uint642b(-1, out);
    // The explicit size 3 keeps the zero byte inside the string; a plain literal would end at it.
    // raw2b below adds no length.
    ssh_sftp_packet::string2b(CStdStr("a\0b", 3u), out);
    ssh_sftp_packet::raw2b("xy", out);
    EXPECT_EQ(out, Bytes({0xAB, 1,    2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0, 0, 0, 3,    'a',  0,    'b',  'x',  'y'}));
}

TEST(SftpPacket, DecodersReadBackWhatEncodersWrote) {
    CStdStr packet;
    ssh_sftp_packet::byte2b(7, packet);
    ssh_sftp_packet::uint322b(0xDEADBEEF, packet);
    ssh_sftp_packet::uint642b(-1, packet);
    ssh_sftp_packet::string2b("", packet);
    ssh_sftp_packet::string2b(CStdStr("n\0l", 3u), packet);

    uint32_t position = 0;
    bool ok = false;
    EXPECT_EQ(ssh_sftp_packet::b2byte(packet, position, ok), 7);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ssh_sftp_packet::b2uint32(packet, position, ok), 0xDEADBEEFu);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ssh_sftp_packet::b2uint64(packet, position, ok), UINT64_MAX);
    EXPECT_TRUE(ok);
    const uint32_t before_empty = position;
    EXPECT_EQ(ssh_sftp_packet::b2string(packet, position, ok), "");
    EXPECT_TRUE(ok);
    // An empty string still takes up its four length bytes.
    EXPECT_EQ(position, before_empty + 4);
    EXPECT_EQ(ssh_sftp_packet::b2string(packet, position, ok), CStdStr("n\0l", 3u));
    EXPECT_TRUE(ok);
    EXPECT_EQ(position, packet.size());
}

TEST(SftpPacket, ShortInputFailsWithoutMovingPastIt) {
    struct Row {
        const char* name;
        CStdStr input;
        uint32_t start;
        int field;  // 1 byte, 4 uint32, 8 uint64, 0 string
        uint32_t position_after;
    };
    // A string that has its length but not all its bytes leaves the position at the end of the
    // input. With length 0xFFFFFFFF, a 32-bit sum of 4 + length would wrap to 3 and seem to fit
    // the five bytes.
    const Row rows[] = {
        {"uint32 with three bytes left", Bytes({9, 1, 2, 3}), 1, 4, 1},
        {"uint64 with seven bytes left", Bytes({1, 2, 3, 4, 5, 6, 7}), 0, 8, 0},
        {"byte at the end", Bytes({1}), 1, 1, 1},
        {"position far beyond the end", Bytes({1, 2}), 0xFFFFFFF0u, 4, 0xFFFFFFF0u},
        {"string length beyond the rest", Bytes({0, 0, 0, 5, 'a', 'b'}), 0, 0, 6},
        {"string length near 4 GiB", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 0, 0, 5},
        {"string with no length", Bytes({0, 0}), 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t position = row.start;
        // Starts true, so the check below proves that the decoder cleared it.
        bool ok = true;
        switch (row.field) {
            case 1:
                EXPECT_EQ(ssh_sftp_packet::b2byte(row.input, position, ok), 0);
                break;
            case 4:
                EXPECT_EQ(ssh_sftp_packet::b2uint32(row.input, position, ok), 0u);
                break;
            case 8:
                EXPECT_EQ(ssh_sftp_packet::b2uint64(row.input, position, ok), 0u);
                break;
            default:
                EXPECT_EQ(ssh_sftp_packet::b2string(row.input, position, ok), "");
                break;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(position, row.position_after);
    }
}

}  // namespace
