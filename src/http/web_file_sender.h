#pragma once

#include <cstdint>

#include "core/std_string.h"
#include "http/web_connection.h"

class CWebResponse;
class CWebTransfer;

// Sends one file as the response: its type, time and name in the head, a byte range, the
// pieces as the connection asks for them (without a copy where it can), the pacing of a user's
// download, and once the last byte is written, the download's accounting, event and log line.
class CWebFileSender {
public:
    CWebFileSender(IWebConnection& connection, CWebResponse& response, CWebTransfer& transfer);
    ~CWebFileSender();
    CWebFileSender(const CWebFileSender&) = delete;
    CWebFileSender& operator=(const CWebFileSender&) = delete;

    // The name a download is offered under (URL-encoded as in the target).
    void SetDownloadName(const CStdStr& name) { m_strDownloadName = name; }
    // The download is offered under the sent file's own name.
    void NameAfterFile() { m_bNameAfterFile = true; }

    // Answers with the file at path: download marks a user's file (no link followed where the
    // domain refuses links, no cache keeps it, a script source may go), as against a file of
    // the site tree. A refused or failed file gives up the transfer registered for it.
    void Send(const CStdStr& path, const CStdStr& head, bool download);
    // Gives up a registered download whose response carries no file.
    void Abandon();

    // The connection's send queue ran empty before the response's end: the next piece.
    void OnTransfered();
    // The whole response is written; true when it was a download, now accounted.
    bool OnTransferEnd();
    // The connection ended, or a write to it failed, before the whole response was written: a
    // download still under way counts what was written of it, to the byte, and gives back what
    // Start counted, so the budgets it shared are divided without it.
    void Cut();
    // The delay (ms) before the next piece after bytes were written; sets gone when the session
    // was kicked meanwhile.
    int64_t DownloadDelay(int64_t bytes, int64_t total, bool& gone);
    // A download's file is being sent and neither its end nor its cut has been booked.
    bool Unfinished() const;

private:
    // Queues the next piece of the open file; the bytes queued (0 for a last piece held until
    // it is due).
    int64_t SendNextPiece();
    // Reads the chunk's bytes at the file's position and queues them; the bytes queued.
    int64_t ReadPiece(int64_t chunk);
    void CloseFile();
    // A long answer finds no place of those long requests may hold: 503, to ask again shortly.
    void RefuseLongAnswer(const CStdStr& path);
    // Counts bytes written to the client against the download volume, in steps, and reports
    // what the client acknowledged; false once the volume stopped the download.
    bool AccountBytes(int64_t bytes);
    // Reports to the statistics what the client acknowledged, once a step of it came together.
    void ReportArrived();
    // The download was cut: what reached the client is booked, sent bytes and volume, to the
    // byte.
    void CountCutDownload();
    // Charges the bytes written since the last charge to the user's download volume; false
    // (the connection closing, its cut to be booked as it ends) once the volume is used up.
    bool WithinDownloadLimit();
    // Whether a download volume applies to the user the download is charged to.
    bool DownloadVolumeApplies() const;

    IWebConnection& m_connection;
    CWebResponse& m_response;
    CWebTransfer& m_transfer;
    bool m_bNameAfterFile = false;
    CStdStr m_strDownloadName;
    // The file being sent: descriptor, next offset and the end offset of the response's bytes.
    int m_nFd = -1;
    int64_t m_nPos = 0;
    int64_t m_nEnd = 0;
    // Bytes of the response's body queued, of those the ones written and counted against the
    // volume (charged, or waiting in the meter's unchecked bytes), and the ones the client
    // acknowledged and that were reported.
    int64_t m_nBodyLength = 0;
    int64_t m_nSent = 0;
    int64_t m_nAccounted = 0;
    int64_t m_nReported = 0;
    // The volume stopped the download: nothing more goes, and the end books it.
    bool m_bVolumeStopped = false;
    CStdStr m_strPath;
    int m_nMaxBufSize;
    int m_nBufSize;
    // The last piece of a paced download waits for its time.
    bool m_bLastPieceHeld = false;
};
