#pragma once

#include <cstdio>

#include "ftp/ftp_data_handler.h"

// Sends one file for RETR, from the restart offset, compressed under MODE Z.
class FTP_FILE_SEDN_Event_Hander : public FTP_DATA_Event_Hander_Interface {
public:
    explicit FTP_FILE_SEDN_Event_Hander(FTP_DATA_Service_Interface* data_service);
    ~FTP_FILE_SEDN_Event_Hander() override;

    int OnTransferBegin(const CStdStr& path, int64_t offset, int ascii_flag) override;
    void OnTransferEnd() override;
    void OnTransferError() override;
    int OnTransfered() override;
    bool InitZLib(int level) override;
    // Compressed, the bytes on the wire are not known in advance.
    int64_t TransferSize() const override { return m_bZlib ? -1 : m_nFileBytes; }

protected:
    int NextInputPiece(bool& last) override;

private:
    // Reads the next piece of at most the chunk size, never past the bytes announced: its
    // size, or -1 after the failure reply (a read error, or a file that became shorter).
    int ReadPiece(bool& last);
    int SendNextChunk(bool first);
    void CloseFile();
    // Gives back the download-in-progress count, once.
    void ReleaseTempCount();
    // A failure after the 150 reply: the file is closed and the in-progress count given back.
    int FailTransfer(const CStdStr& reply);

    int64_t m_nSentBytes = 0;
    FILE* m_pFile = nullptr;
    bool m_bEndOfFile = false;
    int m_nOutPos = 0;
    int64_t m_nRemaining = 0;
    int64_t m_nReadBytes = 0;
    CStdStr m_strPath;
    bool m_bTempReleased = true;
    // The file's bytes from the offset as announced in the 150 reply; never more is read.
    int64_t m_nFileBytes = 0;
    int64_t m_nStartOffset = 0;
    bool m_bFilePositionStale = false;
    bool m_bEnded = false;
};
