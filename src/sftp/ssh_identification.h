#pragma once

#include <string>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "core/std_string.h"

// The server sends its identification as soon as a connection is accepted, before it has a place
// among the connections logging in, so that a client waiting for one hears the server at once
// (clients give up on a server that says nothing for a few seconds) and then waits in its key
// exchange. The SSH library, bound to the connection once it has its place, would send the
// identification again: it sends it into a stand-in connection instead.

// The server's identification line as the SSH library sends it for the software name of its
// banner option: "SSH-2.0-<software>\r\n" (RFC 4253 section 4.2).
CStdStr g_SshIdentificationLine(const CStdStr& software);

// Sends the line on a new connection, whose send buffer takes it at once; false when it could
// not all be sent.
bool g_SendSshIdentification(int socket, const CStdStr& line);

// How far the client's identification line has come, read without taking it from the socket:
// the SSH library reads it later.
enum class CIdentificationSeen {
    // Nothing, or part of a line that may still become an identification.
    Partial,
    // A whole line beginning "SSH-".
    Whole,
    // Bytes that are no identification: another line, or none within 255 bytes.
    Invalid,
};
CIdentificationSeen g_PeekSshIdentification(int socket);

// The stand-in connection: the library is bound to LibraryEnd(); HandOver lets it send its
// identification there and then puts the client's connection in that descriptor's place.
class CSshIdentificationSink {
public:
    CSshIdentificationSink() = default;
    ~CSshIdentificationSink();
    CSshIdentificationSink(const CSshIdentificationSink&) = delete;
    CSshIdentificationSink& operator=(const CSshIdentificationSink&) = delete;

    // False when no stand-in could be made.
    bool Open();
    // The descriptor to bind the library to.
    int LibraryEnd() const { return m_nLibraryEnd; }
    // The library owns it from now on.
    void LibraryTook() { m_nLibraryEnd = -1; }
    // Called by the thread that uses the session, before its key exchange: takes the client's
    // identification line from socket, and nothing after it, waiting for it while it comes.
    // False when it does not come, or is no identification.
    bool TakeClientLine(int socket);
    // Then hands the line to the library in the stand-in, where the library sends its
    // identification, which must be the line already sent, and its key exchange init, which goes
    // on to the client: read together with a client's init that shares no algorithm with the
    // server, the client would see the connection close without the server's init that tells it
    // why. The client's connection (socket, of which a duplicate takes the library's descriptor)
    // is then the library's, and the session blocking again. False, the session unusable, when
    // the library sent another identification or the descriptor could not be replaced.
    bool HandOver(ssh_session session, int socket, const CStdStr& sent);

private:
    int m_nLibraryEnd = -1;
    int m_nPeer = -1;
    std::string m_strClientLine;
};
