#pragma once

#include <cstddef>
#include <cstdint>

#include "core/file_lock.h"
#include "ftp/ftp_data_handler.h"

// Stores one file sent by STOR or APPE, inflated under MODE Z.
class FTP_FILE_RECEIVE_Event_Hander : public FTP_DATA_Event_Hander_Interface {
public:
    explicit FTP_FILE_RECEIVE_Event_Hander(FTP_DATA_Service_Interface* data_service);
    ~FTP_FILE_RECEIVE_Event_Hander() override;

    int OnTransferBegin(const CStdStr& path, int64_t offset, int ascii_flag) override;
    void OnTransferEnd() override;
    void OnTransferError() override;
    int OnTransfered() override;
    bool InitZLib(int level) override;
    int64_t StoredGrowth() const override;
    int64_t InputStored() const override { return m_nStartOffset < 0 ? -1 : m_nInputStored; }
    // Hands the finished upload to the upload verification and sends its result lines.
    void CheckSFV();

    // The reply to a failed write, flush or close: 452 when the disk or the quota of the file
    // system is full, else 451.
    static CStdStr WriteFailureReply(int error_number);

private:
    // Opens, locks and prepares the file for writing from the offset; -1 after the refusal.
    int OpenForUpload(const CStdStr& path, int64_t offset);
    // Writes at the end of what is stored, from the caller's buffer.
    bool WriteBytes(const char* data, size_t size);
    // -1 after the failure reply.
    int InflateBlock(const char* data, size_t size);
    // Closes the file; false with the error when data did not reach the file.
    bool CloseFile(int& error_number);
    void CloseFile();
    // A failure while the upload runs: the file is closed (what arrived stays) and the reply
    // sent; the failed-upload count taken at the start stays.
    int FailTransfer(const CStdStr& reply);

    int m_nFd = -1;
    int64_t m_nWriteOffset = 0;
    // Where the writes began; -1 until the file is open.
    int64_t m_nStartOffset = -1;
    bool m_bResumed = false;
    CStdStr m_strPath;
    CStdStr m_strDir;
    // Held until the file is closed; it excludes other sessions of this process too.
    CFileLock m_lock;
    bool m_bEnded = false;
    // MODE Z: compressed bytes arrived, and the compressed stream reached its end.
    bool m_bCompressedInput = false;
    bool m_bStreamEnded = false;
    // Bytes of the blocks that arrived that reached the file: whole blocks, and of a block whose
    // write failed the part written.
    int64_t m_nInputStored = 0;
};
