#pragma once

#include <chrono>
#include <functional>

#include <cstdint>
#include <string>

#include "core/checksum_queue.h"
#include "core/std_string.h"

// What the request handler needs of its connection. The connection (web_session) implements it;
// tests implement it with a recorder, so the handler runs without a socket.
class IWebConnection {
public:
    virtual ~IWebConnection() = default;

    // Queues a copy of the bytes behind what is queued.
    virtual bool Send(const char* data, int length) = 0;
    // Queues the bytes, taking them over without a copy.
    virtual bool SendBuffer(std::string bytes) {
        return Send(bytes.data(), static_cast<int>(bytes.size()));
    }
    // The storage of a bytes piece already written, to be filled again instead of new memory
    // that must first be zeroed; empty when there is none.
    virtual std::string TakeSpareBuffer() { return {}; }
    // Starts the end of the connection; only the first call acts.
    virtual void Close() = 0;
    // The request's body was not read to its end. Once the answer is written the connection
    // half-closes and drops what the client still sends, until it ends its side or a while has
    // passed: a close with unread bytes resets the connection, which can take the answer with it
    // before the client has read it.
    virtual void DrainInputOnClose() {}
    virtual bool GetPeerName(CStdStr& address, CStdStr& port) = 0;
    virtual bool IsUseSSL() = 0;
    // The relay gateway's name, empty for a direct connection.
    virtual CStdStr GetGateway() = 0;
    // The response whose head is queued next is `expected` bytes long: the connection ends it
    // once that many bytes are written after this call. Bytes read do not count.
    virtual void ExpectResponse(int64_t expected) = 0;
    // Bytes of that response that have not reached the client: not written yet, or written and
    // lost (the client reset the connection, or it closed with them); -1 when none is expected.
    virtual int64_t ResponseBytesLeft() { return -1; }
    // Bytes written that the client has not acknowledged yet: they may still never arrive.
    virtual int64_t BytesUnacknowledged() { return 0; }
    // Queues length bytes of the open file from offset, written without a copy through user
    // space. False, and nothing queued, when the connection cannot (TLS): the caller sends the
    // bytes itself. The descriptor must stay open until the bytes are written.
    virtual bool SendFilePiece(int fd, int64_t offset, int64_t length) = 0;
    // Runs work where it may block (a page's script) without holding up the other connections
    // of this one's thread, then finish on the connection's strand. finish does not run once
    // the connection's socket is closed.
    virtual void RunBlocking(std::function<void()> work, std::function<void()> finish) {
        work();
        finish();
    }
    // As RunBlocking, but work runs on the checksum threads in owner's turns (see
    // CChecksumQueue), never on a worker that serves pages. When it cannot run (the owner's
    // share or the line is full, or no turn came soon) refused runs in place of work and
    // finish, on the strand too; when it was let go for another's place in the line while it
    // waited for its next turn, in place of finish. The connection is not idle meanwhile.
    virtual void RunChecksum(const ChecksumAccount& /*owner*/, ChecksumWork work,
                             std::function<void()> finish, ChecksumRefused /*refused*/) {
        g_RunChecksumHere(work, finish);
    }
    // The request carries the session of the domain's signed-in account: the connection counts
    // as the account's from now on. False when the account holds as many connections as it may.
    virtual bool ClaimAccountPlace(const CStdStr& /*account*/) { return true; }
    // The request's body or answer is long (an upload, a download): it takes a place of those
    // long requests may hold, part of each site's being kept for requests answered in one
    // turn. False when there is none for it.
    virtual bool ClaimLongPlace() { return true; }
    // Runs next on the connection's strand once wait has passed, without holding a thread
    // meanwhile. next does not run once the connection's socket is closed.
    virtual void RunAfter(std::chrono::milliseconds /*wait*/, std::function<void()> next) {
        next();
    }
};
