#pragma once

#include <cstddef>
#include <cstdint>

// How far an SFTP session opens its channel's receive window: the bytes the client may send
// before it must wait for a window adjustment. A new session opens kStart. From there the window
// is kept as open as the session has room for what the client sent and no reply has answered
// yet, within a limit that grows with what the request worker has answered, up to kBudget. So it
// grows while the worker keeps up (an upload over a long link is not held to a window smaller
// than its round trip needs), and is not opened again while the worker falls behind; a client
// that sends requests without reading the replies stalls the worker early and never gets more
// than a new session.
//
// Counts are of channel data since the channel opened. The SSH library opens the window a little
// by itself too (to about 1.2 MB whenever less than half of that is open and it holds little),
// so the window open is at least what this one counts.
class CSftpReceiveWindow {
public:
    // The window of a new session: as much as the request worker takes in.
    static constexpr size_t kStart = 2 * 1024 * 1024;
    // What the client may ever have sent without an answer: the window still open and the
    // requests the session took and has not answered, together.
    static constexpr size_t kBudget = 4 * 1024 * 1024;
    // The window is opened again once it can grow by this much: each opening is a packet.
    static constexpr size_t kStep = 256 * 1024;

    // The session took bytes from the channel.
    void Taken(size_t bytes) { m_nTaken += bytes; }
    // The window to grant now, counted from what was taken so far, with `unanswered` of the
    // bytes taken not answered yet; 0 while the window open is within a step of that.
    size_t Wanted(size_t unanswered) const;
    // The client may now send `window` bytes beyond what was taken.
    void Granted(size_t window) { m_nEnd = m_nTaken + window; }
    // What the client may still send as far as this count knows.
    size_t Open() const;

private:
    uint64_t m_nTaken = 0;
    uint64_t m_nEnd = 0;
};
