#pragma once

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
};
