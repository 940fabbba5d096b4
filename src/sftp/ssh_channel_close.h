#pragma once

#include <libssh/libssh.h>

// Closes the channel without the EOF that ssh_channel_close sends first: some clients (WinSCP)
// take an EOF before the close as an error. The SSH library has no call for that; its close
// skips the EOF once the channel's own flag says one was sent, and that flag is set here where
// the library's layout of the channel is known (releases 0.9 to 0.11). Elsewhere the channel is
// closed as ssh_channel_close does. False when the close was not sent, or came with the EOF.
bool g_CloseChannelWithoutEof(ssh_channel channel);
