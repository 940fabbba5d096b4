#include "ftp/ftp_list_handler.h"

#include "ftp/ftp_data_service.h"

// Not built yet: the transfer is refused at its start.
FTP_LIST_DATA_Event_Hander::FTP_LIST_DATA_Event_Hander(FTP_DATA_Service_Interface* data_service)
    : FTP_DATA_Event_Hander_Interface(data_service) {}

FTP_LIST_DATA_Event_Hander::~FTP_LIST_DATA_Event_Hander() = default;

int FTP_LIST_DATA_Event_Hander::OnTransferBegin(const CStdStr&, int64_t, int) {
    m_pDataService->SendResponse("550 Not available.");
    return -1;
}

void FTP_LIST_DATA_Event_Hander::OnTransferEnd() {}

void FTP_LIST_DATA_Event_Hander::OnTransferError() {}

int FTP_LIST_DATA_Event_Hander::OnTransfered() { return -1; }

bool FTP_LIST_DATA_Event_Hander::InitZLib(int) { return false; }
