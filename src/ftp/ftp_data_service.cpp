#include "ftp/ftp_data_service.h"

#include "core/io_service.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_download_handler.h"
#include "ftp/ftp_list_handler.h"
#include "ftp/ftp_upload_handler.h"

// Skeleton: the transfer bookkeeping is not built yet.
FTP_DATA_Service_Interface::FTP_DATA_Service_Interface(
    FTP_Command_Service_Interface* command_service, const CStdStr& domain, const CStdStr& user)
    : m_pCommandService(command_service),
      m_strDomainName(domain),
      m_strUserName(user),
      m_strand(g_io_service().get_executor()),
      m_nBufferSize(g_TransferBufferSize(domain)),
      m_pBuffer(m_nBufferSize + 1),
      m_nRecvChunk(m_nBufferSize) {}

FTP_DATA_Service_Interface::~FTP_DATA_Service_Interface() = default;

int FTP_DATA_Service_Interface::SendData(const char*, int, bool) { return 0; }

int FTP_DATA_Service_Interface::ReceiveData() { return 0; }

int FTP_DATA_Service_Interface::BeginReceiveData() { return 0; }

int FTP_DATA_Service_Interface::Open(const CStdStr&) { return 0; }

int FTP_DATA_Service_Interface::Connect(const CStdStr&, int, const CStdStr&) { return 0; }

void FTP_DATA_Service_Interface::Close() {}

void FTP_DATA_Service_Interface::Remove() {
    m_bRemoved = true;
    Close();
}

std::unique_ptr<FTP_DATA_Event_Hander_Interface> FTP_DATA_Service_Interface::CreateHandler(
    int kind) {
    switch (kind) {
        case TRANSFER_KIND_UPLOAD:
            return std::make_unique<FTP_FILE_RECEIVE_Event_Hander>(this);
        case TRANSFER_KIND_DOWNLOAD:
            return std::make_unique<FTP_FILE_SEDN_Event_Hander>(this);
        default:
            return std::make_unique<FTP_LIST_DATA_Event_Hander>(this);
    }
}

void FTP_DATA_Service_Interface::Transfer(const CStdStr&, int64_t, int, int) {}

int FTP_DATA_Service_Interface::OnTransferBegin(const CStdStr&) { return -1; }

int FTP_DATA_Service_Interface::OnTransfered() { return -1; }

void FTP_DATA_Service_Interface::OnTransferEnd() {}

void FTP_DATA_Service_Interface::OnTransferError() {}

void FTP_DATA_Service_Interface::SendResponse(const CStdStr& text) {
    if (m_bClosing || !m_pCommandService) {
        return;
    }
    if (CCommandParser* parser = m_pCommandService->GetCommandParser()) {
        parser->SendResponse(text);
    }
}

void FTP_DATA_Service_Interface::SendResponse(int option_index) {
    if (m_bClosing || !m_pCommandService) {
        return;
    }
    if (CCommandParser* parser = m_pCommandService->GetCommandParser()) {
        parser->SendResponse(option_index);
    }
}

void FTP_DATA_Service_Interface::ResetDataSocket() {}

void FTP_DATA_Service_Interface::DynamicAdjustRecvBuf(int, int) {}
