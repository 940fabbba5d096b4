#pragma once

#include "ftp/ftp_data_handler.h"

// Sends a directory listing text for LIST, NLST and MLSD, compressed under MODE Z.
class FTP_LIST_DATA_Event_Hander : public FTP_DATA_Event_Hander_Interface {
public:
    explicit FTP_LIST_DATA_Event_Hander(FTP_DATA_Service_Interface* data_service);
    ~FTP_LIST_DATA_Event_Hander() override;

    int OnTransferBegin(const CStdStr& path, int64_t offset, int ascii_flag) override;
    void OnTransferEnd() override;
    void OnTransferError() override;
    int OnTransfered() override;
    bool InitZLib(int level) override;

protected:
    int NextInputPiece(bool& last) override;

private:
    int SendNextPiece();

    CStdStr m_strListText;
    // How much of the text has been handed on.
    size_t m_nTextPos = 0;
    int m_nOutPos = 0;
    int m_nZLength = 0;
    int64_t m_nSentBytes = 0;
    bool m_bEndOfInput = false;
};
