#include "sftp/ssh_refusal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/ssh2.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

uint32_t Uint32At(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t n = 0; n < 4; ++n) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + n]);
    }
    return value;
}

// Every text length lands on a whole number of cipher blocks with at least four bytes of padding
// (RFC 4253 section 6): a client refuses a packet that does not, and shows no reason. The
// server's identification comes first, unless the client had it already.
TEST(SshRefusal, TheDisconnectIsOneWellFormedPacketForAnyText) {
    for (size_t n = 0; n <= 49; ++n) {
        const size_t length = n % 25;
        const bool identified_before = n > 24;
        SCOPED_TRACE(length);
        SCOPED_TRACE(identified_before ? "the identification sent before" : "with it");
        const std::string text(length, 'x');
        const std::string bytes = g_SshRefusalBytes(
            "TulmFTPServer", SSH2_DISCONNECT_TOO_MANY_CONNECTIONS, text, !identified_before);
        const std::string identification =
            identified_before ? std::string() : std::string("SSH-2.0-TulmFTPServer\r\n");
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

// Refused on the listener's thread, the connection stays open until the client has read why and
// closed its side, or the wait has passed, whatever the client sent first; nothing waits on a
// thread meanwhile.
TEST(SshRefusal, AnAsynchronousRefusalLastsUntilTheClientHasReadIt) {
    struct Row {
        const char* name;
        // The client's identification, sent before the refusal is read.
        bool client_speaks;
        bool client_closes;
        std::chrono::milliseconds wait;
    };
    const Row rows[] = {
        {"the client reads and closes", false, true, std::chrono::milliseconds(60000)},
        {"the client spoke first, then reads and closes", true, true,
         std::chrono::milliseconds(60000)},
        {"the client stays", true, false, std::chrono::milliseconds(200)},
    };
    const std::string bytes =
        g_SshRefusalBytes("TulmFTPServer", SSH2_DISCONNECT_TOO_MANY_CONNECTIONS, "Refused.");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const int client = pair[0];
        if (row.client_speaks) {
            ASSERT_EQ(::send(client, "SSH-2.0-client\r\n", 16, 0), 16);
        }
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread runner([&io] { io.run(); });
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        const auto started = std::chrono::steady_clock::now();
        g_SendSshRefusalAsync(io, pair[1], bytes, row.wait, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_all();
        });
        std::string received;
        char buffer[256];
        for (ssize_t count; (count = ::recv(client, buffer, sizeof(buffer), 0)) > 0;) {
            received.append(buffer, static_cast<size_t>(count));
        }
        EXPECT_EQ(received, bytes);
        if (row.client_closes) {
            ::close(client);
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
        }
        if (!row.client_closes) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, row.wait);
            ::close(client);
        }
        work.reset();
        io.stop();
        runner.join();
    }
}

}  // namespace
