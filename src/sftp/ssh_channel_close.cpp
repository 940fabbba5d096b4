#include "sftp/ssh_channel_close.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The leading members of the library's channel structure in the releases named below.
struct ChannelHead {
    ssh_session session;
    uint32_t local_channel;
    uint32_t local_window;
    int local_eof;
};

bool KnownLayout() {
    return ssh_version(SSH_VERSION_INT(0, 9, 0)) != nullptr &&
           ssh_version(SSH_VERSION_INT(0, 12, 0)) == nullptr;
}

// Marks the channel's EOF as sent; false when the structure does not look as expected (its
// session is not the first member, or the flag holds something else than 0 or 1).
bool MarkEofSent(ssh_channel channel) {
    auto* bytes = reinterpret_cast<unsigned char*>(channel);
    ssh_session session = nullptr;
    int sent = -1;
    std::memcpy(&session, bytes + offsetof(ChannelHead, session), sizeof(session));
    std::memcpy(&sent, bytes + offsetof(ChannelHead, local_eof), sizeof(sent));
    if (session != ssh_channel_get_session(channel) || (sent != 0 && sent != 1)) {
        return false;
    }
    const int marked = 1;
    std::memcpy(bytes + offsetof(ChannelHead, local_eof), &marked, sizeof(marked));
    return true;
}

}  // namespace

bool g_CloseChannelWithoutEof(ssh_channel channel) {
    if (!channel) {
        return false;
    }
    const bool without_eof = KnownLayout() && MarkEofSent(channel);
    return ssh_channel_close(channel) == SSH_OK && without_eof;
}
