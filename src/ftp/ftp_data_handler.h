#pragma once

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "core/file_handle_budget.h"
#include "core/std_string.h"
#include "core/uninitialized_allocator.h"

class CUserManager;
class FTP_DATA_Service_Interface;

// The handler of one transfer (listing, upload or download). Its data connection owns it and
// calls it only from the connection's strand (and from Transfer); it decides which bytes move,
// reads and writes the file and sends the 150 and final replies.
class FTP_DATA_Event_Hander_Interface {
public:
    explicit FTP_DATA_Event_Hander_Interface(FTP_DATA_Service_Interface* data_service);
    virtual ~FTP_DATA_Event_Hander_Interface();

    FTP_DATA_Event_Hander_Interface(const FTP_DATA_Event_Hander_Interface&) = delete;
    FTP_DATA_Event_Hander_Interface& operator=(const FTP_DATA_Event_Hander_Interface&) = delete;

    // -1 tells the data connection to close; any other value is passed through (the result of
    // the connection's SendData, ReceiveData or BeginReceiveData).
    virtual int OnTransferBegin(const CStdStr& path, int64_t offset, int ascii_flag);
    virtual void OnTransferEnd() {}
    virtual void OnTransferError() {}
    virtual int OnTransfered() { return 0; }
    virtual bool InitZLib(int level);
    // The bytes the data connection is to carry, once OnTransferBegin succeeded; -1 when not
    // known before the end.
    virtual int64_t TransferSize() const { return -1; }
    // How many bytes the transfer's file grew by; -1 for a transfer that stores no file.
    virtual int64_t StoredGrowth() const { return -1; }
    // How many of the bytes that arrived the file took (compressed ones under MODE Z); -1 for
    // a transfer that stores no file.
    virtual int64_t InputStored() const { return -1; }

    FTP_DATA_Service_Interface* GetDataService() const { return m_pDataService; }
    CStdStr GetFilePath() const { return m_strFilePath; }
    // Shrinks the chunk by a tenth of the buffer while the measured speed is above the limit
    // (not below 100 bytes), else grows it by a fifth (not above the buffer size).
    void DynamicAdjustBuffer(int measured, int limit);
    int GetChunkSize() const { return m_nChunkSize; }
    // The transfer has failed on this side (refused start, file, read, write or zlib error, or
    // OnTransferError) and its failure reply is sent: a later end of the data connection is no
    // completed transfer, so no end event may follow.
    bool TransferFailed() const { return m_bFailed; }

protected:
    // The next input piece of compressed sending, placed in m_pInBuffer: its size, or -1 after
    // the handler has sent its failure reply. last is set with the final piece.
    virtual int NextInputPiece(bool& last);
    // Compresses until there is output and hands that output, from out_pos, to SendData (MODE
    // Z). complete is set when the stream ended with this chunk: sent_bytes then holds the
    // whole compressed length. -1 after a failure reply, else the result of SendData.
    int SendCompressedChunk(int& out_pos, bool& end_of_input, int64_t& sent_bytes, bool first,
                            bool& complete);
    // The compression stream of MODE Z sending (downloads and listings), its output the whole
    // output buffer; true when it is ready.
    bool InitDeflate(int level);
    // Releases that stream, when there is one.
    void EndDeflate();
    // Marks the transfer failed and sends the reply; -1.
    int Fail(const CStdStr& reply);
    // Opens a regular file (never blocking on a pipe or device) and gives the descriptor, or -1;
    // also -1 when the account's share of the process's open files is taken.
    int OpenRegular(const CStdStr& local, int flags);
    // The failure reply of an OpenRegular that gave -1: the share of open files that was full,
    // else otherwise.
    CStdStr OpenFailure(const CStdStr& otherwise) const;
    // The "226-" lines of the user's ratio credit and, with_quota, of his disk quota.
    void SendAccountLines(CUserManager& users, bool with_quota);

    FTP_DATA_Service_Interface* m_pDataService;
    bool m_bZlib = false;
    z_stream m_zstream{};
    int m_nBufferSize;
    int m_nChunkSize;
    // Not zero-filled: every use writes before it reads, and most transfers never touch them.
    std::vector<char, UninitializedAllocator<char>> m_pInBuffer;
    std::vector<char, UninitializedAllocator<char>> m_pOutBuffer;
    CStdStr m_strFilePath;
    bool m_bFailed = false;
    CFileHandleBudget::Ticket m_fileTicket;
    CShareLevel m_fileRefused = CShareLevel::None;
};

// The chunk buffer size of a domain: its transfer buffer option, at least 4096 (also when the
// domain's options are not found).
int g_TransferBufferSize(const CStdStr& domain);
