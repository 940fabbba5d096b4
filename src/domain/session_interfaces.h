#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/checksum_queue.h"
#include "core/std_string.h"

// The protocol sessions as the domain layer sees them. The FTP, SFTP and HTTP services live in
// later libraries and implement these; the session registry and the listeners reach them only
// through here. Whoever owns an object is stated per class; the registry owns none.

class CCommandParser;

using SessionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// One FTP or FTPS control connection. The registry keeps a plain pointer to it in the session's
// record; the connection deletes itself once its teardown has finished and it has removed its
// record (DelConnection).
class FTP_Command_Service_Interface {
public:
    virtual ~FTP_Command_Service_Interface() = default;

    // The client's address (the real one for a connection relayed by a gateway) and TCP port.
    virtual bool GetPeerName(CStdStr& address, CStdStr& port) = 0;
    // The local address and port of the control connection.
    virtual bool GetServerName(CStdStr& address, CStdStr& port) = 0;
    // Queues a copy of the bytes; any thread may call it.
    virtual int Send(const char* data, int length) = 0;
    // Starts the end of the connection and returns at once; only the first call acts. It takes
    // only the connection's own lock, so the registry may call it while holding its lock.
    virtual void Close() = 0;
    // Marks the session logged in and sets its idle time-out.
    virtual void StartTimeout(int seconds) = 0;
    // True creates the TLS stream over the socket from the domain's TLS context.
    virtual void SetSslLayer(bool on) = 0;

    // Registers the session, sends the welcome reply and starts reading. Both texts are empty for
    // a direct connection.
    virtual void start(const CStdStr& client_address, const CStdStr& gateway_name) = 0;
    // The command interpreter; null once the connection is closed.
    virtual CCommandParser* GetCommandParser() = 0;
    // Sends the text through the command interpreter, which logs it as an FTP response of the
    // session and appends CR LF. False, and nothing sent, once there is no interpreter.
    virtual bool SendResponse(const CStdStr& text) = 0;
    // Answers a connection refused before its start with the reply and closes it; on an
    // implicit-TLS port the reply follows the handshake, so that the client can read it.
    virtual void Refuse(const CStdStr& reply) {
        SendResponse(reply);
        Close();
    }

    virtual SessionStrand& GetStrand() = 0;
    // 1 for MODE Z; 0 once the connection is closed.
    virtual int GetTransferMode() = 0;
    virtual int GetZlibLevel() = 0;
    virtual bool HasDataSocket() = 0;
    virtual void DestroyDataSocket() = 0;
    // Runs work where it may block (an outside account store, an event script) without holding
    // up the other connections of this one's thread, then finish on the connection's strand;
    // commands that arrive meanwhile wait. finish does not run once the connection is closed.
    virtual void RunBlocking(std::function<void()> work, std::function<void()> finish) {
        work();
        finish();
    }
    // As RunBlocking, but work runs on the checksum threads in owner's turns (see
    // CChecksumQueue), never on a worker that serves logins and commands. When it cannot run
    // (the owner's share or the line is full, or no turn came soon) refused runs in place of
    // work and finish, on the strand too; when it was let go for another's place in the line
    // while it waited for its next turn, in place of finish. The session is not idle meanwhile.
    virtual void RunChecksum(const ChecksumAccount& /*owner*/, ChecksumWork work,
                             std::function<void()> finish, ChecksumRefused /*refused*/) {
        g_RunChecksumHere(work, finish);
    }
};

// One SSH connection carrying SFTP. The registry keeps a plain pointer to it in the session's
// record; the session releases itself after close has run its course and it has removed its
// record (DelConnection).
class SFTP_Session_Interface {
public:
    virtual ~SFTP_Session_Interface() = default;

    // Prepares the session on the calling thread (address checks, registration, host key) and
    // on success runs it on a thread of its own; on failure closes it. The session takes over
    // the socket.
    virtual void createthread(std::unique_ptr<boost::asio::ip::tcp::socket> socket) = 0;
    // Starts the end of the session and returns without waiting; only the first call acts. It
    // takes only the session's own lock.
    virtual void close() = 0;
};

// One HTTP or HTTPS connection. The registry keeps no pointer to it: a web session lives across
// many connections. The connection releases itself.
class Web_Service_Interface {
public:
    virtual ~Web_Service_Interface() = default;

    virtual bool Send(const char* data, int length) = 0;
    virtual void Close() = 0;
    virtual void CancelTimer(int timer) = 0;
    virtual bool GetPeerName(CStdStr& address, CStdStr& port) = 0;
    virtual bool GetServerName(CStdStr& address, CStdStr& port) = 0;
    virtual bool IsUseSSL() = 0;
    // True creates the TLS stream from the domain's TLS context; false makes the connection plain.
    virtual void SetSslLayer(bool on) = 0;
    // Keeps both texts and starts the TLS handshake or the reading of the request.
    virtual void start(const CStdStr& client_address, const CStdStr& gateway_name) = 0;
};
