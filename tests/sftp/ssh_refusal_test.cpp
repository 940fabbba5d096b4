#include "sftp/ssh_refusal.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <libssh/ssh2.h>

namespace {

uint32_t Uint32At(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t n = 0; n < 4; ++n) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + n]);
    }
    return value;
}

// Every text length lands on a whole number of cipher blocks with at least four bytes of padding
// (RFC 4253 section 6): a client refuses a packet that does not, and shows no reason.
TEST(SshRefusal, TheDisconnectIsOneWellFormedPacketForAnyText) {
    for (size_t length = 0; length <= 24; ++length) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        const std::string bytes =
            g_SshRefusalBytes("TulmFTPServer", SSH2_DISCONNECT_TOO_MANY_CONNECTIONS, text);
        const std::string identification = "SSH-2.0-TulmFTPServer\r\n";
        ASSERT_EQ(bytes.compare(0, identification.size(), identification), 0);
        const std::string packet = bytes.substr(identification.size());
        ASSERT_GE(packet.size(), 5u);
        const uint32_t packet_length = Uint32At(packet, 0);
        EXPECT_EQ(packet.size(), 4 + packet_length);
        EXPECT_EQ(packet.size() % 8, 0u);
        const size_t padding = static_cast<unsigned char>(packet[4]);
        EXPECT_GE(padding, 4u);
        const std::string payload = packet.substr(5, packet_length - 1 - padding);
        ASSERT_EQ(payload.size(), 1 + 4 + 4 + length + 4);
        EXPECT_EQ(payload[0], SSH2_MSG_DISCONNECT);
        EXPECT_EQ(Uint32At(payload, 1),
                  static_cast<uint32_t>(SSH2_DISCONNECT_TOO_MANY_CONNECTIONS));
        EXPECT_EQ(Uint32At(payload, 5), length);
        EXPECT_EQ(payload.substr(9, length), text);
        EXPECT_EQ(Uint32At(payload, 9 + length), 0u);  // no language tag
    }
}

}  // namespace
