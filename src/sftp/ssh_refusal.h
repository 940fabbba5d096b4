#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "core/std_string.h"

// The bytes that refuse an SSH connection before its key exchange: the server's identification
// line with the software name (unless the connection had it already), then an unencrypted
// SSH_MSG_DISCONNECT with the reason code and text (RFC 4253 sections 4.2, 6 and 11.1). Clients
// show the text, so a refused user learns why.
CStdStr g_SshRefusalBytes(const CStdStr& software, uint32_t reason_code, const CStdStr& text,
                          bool with_identification = true);

// Sends the bytes on the connection, ends its sending side and waits at most `wait` for the
// client to close its own: a close with the client's bytes unread would reset the connection,
// and the client could lose the refusal. False when the bytes could not all be sent.
bool g_SendSshRefusal(int fd, const CStdStr& bytes, std::chrono::milliseconds wait);

// Ends the sending side of the connection and reads (and drops) what the client still sends
// until it closes its own side or `wait` has passed: what was sent before reaches the client
// rather than being lost to a reset.
void g_AwaitClientClose(int fd, std::chrono::milliseconds wait);

// The same without a thread waiting, for refusals on the listener's thread: sends the bytes, ends
// the sending side, and calls done on the I/O service once the client has closed its side or
// `wait` has passed, reading and dropping what the client sends meanwhile. Takes watched, a
// descriptor of the connection of its own, and closes it before done.
void g_SendSshRefusalAsync(boost::asio::io_context& io, int watched, const CStdStr& bytes,
                           std::chrono::milliseconds wait, std::function<void()> done);
