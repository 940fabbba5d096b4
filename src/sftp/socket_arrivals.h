#pragma once

// Whether the peer's data has reached a TCP socket and waits there unread, so that a pool can
// tell a connection whose server has fallen behind from one whose client has stopped without
// reading it (the SSH library reads the socket itself); false when nothing waits or the socket
// cannot tell.
bool g_HasUnreadBytes(int socket);
