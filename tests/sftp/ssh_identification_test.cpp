/*
 * Checks how the server judges the first bytes of a client and what identification line it builds
 * for itself. Each row sends its bytes through a local socket pair, peeks at the receiving end,
 * and then reads that end to show that nothing was consumed.
 */
#include "sftp/ssh_identification.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// What a client sent tells whether it has identified itself, without the bytes being taken from
// its socket: the SSH library reads them later.
TEST(SshIdentification, TheClientsLineIsSeenWithoutBeingTaken) {
    struct Row {
        const char* name;
        std::string sent;
        CIdentificationSeen seen;
    };
    // The paramiko row gives its length, 24, because the bytes after the line contain NULs that
    // would otherwise cut the string short: 18 for the line with its CR LF and 6 of what follows.
    // The last row holds 308 bytes without a line end, which is past the limit.
    const Row rows[] = {
        {"nothing yet", "", CIdentificationSeen::Partial},
        {"part of the prefix", "SS", CIdentificationSeen::Partial},
        {"part of a line", "SSH-2.0-OpenSSH_9.2", CIdentificationSeen::Partial},
        {"a whole line", "SSH-2.0-OpenSSH_9.2\r\n", CIdentificationSeen::Whole},
        {"a line and the key exchange init after it",
         std::string("SSH-2.0-paramiko\r\n\0\0\0\x1c\x0a\x14", 24), CIdentificationSeen::Whole},
        {"a line ended by a line feed alone", "SSH-2.0-x\n", CIdentificationSeen::Whole},
        {"another protocol", "GET / HTTP/1.1\r\n", CIdentificationSeen::Invalid},
        {"no line within 255 bytes", "SSH-2.0-" + std::string(300, 'x'),
         CIdentificationSeen::Invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        if (!row.sent.empty()) {
            ASSERT_EQ(::send(ends[1], row.sent.data(), row.sent.size(), 0),
                      static_cast<ssize_t>(row.sent.size()));
        }
        EXPECT_EQ(g_PeekSshIdentification(ends[0]), row.seen);
        // Still all there for the library.
        std::string left(row.sent.size() + 1, '\0');
        // The buffer has room for one byte more than was sent, so surplus data would show in the
        // count. With nothing sent and the peer still open, the non-blocking read returns -1
        // rather than 0.
        const ssize_t count = ::recv(ends[0], left.data(), left.size(), MSG_DONTWAIT);
        EXPECT_EQ(count, row.sent.empty() ? -1 : static_cast<ssize_t>(row.sent.size()));
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST(SshIdentification, TheServersLineIsTheOneTheLibrarySends) {
    EXPECT_EQ(std::string(g_SshIdentificationLine("TulmFTPServer")), "SSH-2.0-TulmFTPServer\r\n");
}

}  // namespace
