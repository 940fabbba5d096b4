#pragma once

#include <cstddef>
#include <cstdint>

// How far an SFTP session opens its channel's receive window: the bytes the client may send
// before it must wait for a window adjustment. A new session opens kStart. From there the window
// is kept as open as the session has room for what the client sent and no reply has answered
// yet, within a limit of kStart and what the request worker has answered since, up to kBudget.
// So it grows while the worker keeps up (an upload over a long link is not held to a window
// smaller than its round trip needs), and is not opened again while the worker falls behind.
//
// What was answered counts only while the client leaves room for the replies (its own window
// for them at least kReplyRoom, and the replies not held back for it): a client that sends
// requests and reads no reply never gets more than a new session, and one that stops reading
// falls back to kStart.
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
    // The client's window for replies that lets what was answered widen the window (clients
    // that read their replies open 2 MiB or more).
    static constexpr size_t kReplyRoom = 1024 * 1024;

    // The session took bytes from the channel.
    void Taken(size_t bytes) { m_nTaken += bytes; }
    // The window to grant now, counted from what was taken so far, with `unanswered` of the
    // bytes taken not answered yet; 0 while the window open is within a step of that. Whether
    // the client leaves room for the replies now decides whether what was answered since the
    // last call widens the limit, or the limit falls back to kStart.
    size_t Wanted(size_t unanswered, bool replies_leave);
    // The client may now send `window` bytes beyond what was taken.
    void Granted(size_t window) { m_nEnd = m_nTaken + window; }
    // What the client may still send as far as this count knows.
    size_t Open() const;

private:
    uint64_t m_nTaken = 0;
    uint64_t m_nEnd = 0;
    // What was answered at the last call of Wanted, and the limit's growth over kStart.
    uint64_t m_nAnswered = 0;
    size_t m_nGrowth = 0;
};
