#pragma once

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "core/std_string.h"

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

    FTP_DATA_Service_Interface* GetDataService() const { return m_pDataService; }
    CStdStr GetFilePath() const { return m_strFilePath; }
    // Shrinks the chunk by a tenth of the buffer while the measured speed is above the limit
    // (not below 100 bytes), else grows it by a fifth (not above the buffer size).
    void DynamicAdjustBuffer(int measured, int limit);
    int GetChunkSize() const { return m_nChunkSize; }

protected:
    FTP_DATA_Service_Interface* m_pDataService;
    bool m_bZlib = false;
    z_stream m_zstream{};
    int m_nBufferSize;
    int m_nChunkSize;
    std::vector<char> m_pInBuffer;
    std::vector<char> m_pOutBuffer;
    CStdStr m_strFilePath;
};

// The chunk buffer size of a domain: its transfer buffer option, at least 4096 (also when the
// domain's options are not found).
int g_TransferBufferSize(const CStdStr& domain);
