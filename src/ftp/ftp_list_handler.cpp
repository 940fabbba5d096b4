#include "ftp/ftp_list_handler.h"

#include <algorithm>
#include <cstring>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "ftp/ftp_data_service.h"

FTP_LIST_DATA_Event_Hander::FTP_LIST_DATA_Event_Hander(FTP_DATA_Service_Interface* data_service)
    : FTP_DATA_Event_Hander_Interface(data_service) {}

FTP_LIST_DATA_Event_Hander::~FTP_LIST_DATA_Event_Hander() { EndDeflate(); }

bool FTP_LIST_DATA_Event_Hander::InitZLib(int level) { return InitDeflate(level); }

int FTP_LIST_DATA_Event_Hander::OnTransferBegin(const CStdStr& text, int64_t, int) {
    m_strListText = text;
    m_pDataService->SendResponse("150 Opening data channel for directory list.");
    m_pDataService->SetDataLength(static_cast<int64_t>(text.size()));
    return SendNextPiece();
}

int FTP_LIST_DATA_Event_Hander::OnTransfered() {
    if (m_bFailed) {
        return -1;
    }
    if (m_pDataService->GetTransfered() != m_nSentBytes) {
        return 0;
    }
    return SendNextPiece();
}

int FTP_LIST_DATA_Event_Hander::SendNextPiece() {
    if (m_bZlib) {
        bool complete = false;
        const int result =
            SendCompressedChunk(m_nOutPos, m_bEndOfInput, m_nSentBytes, false, complete);
        if (complete) {
            m_nZLength = static_cast<int>(m_nSentBytes);
        }
        return result;
    }
    // Straight from the text: SendData keeps its own copy.
    const size_t size = std::min(m_strListText.size() - m_nTextPos,
                                 static_cast<size_t>(m_nBufferSize));
    const char* piece = m_strListText.data() + m_nTextPos;
    m_nTextPos += size;
    m_nSentBytes += static_cast<int64_t>(size);
    return m_pDataService->SendData(piece, static_cast<int>(size), false);
}

int FTP_LIST_DATA_Event_Hander::NextInputPiece(bool& last) {
    const size_t size = std::min(m_strListText.size() - m_nTextPos,
                                 static_cast<size_t>(m_nBufferSize));
    std::memcpy(m_pInBuffer.data(), m_strListText.data() + m_nTextPos, size);
    m_nTextPos += size;
    last = m_nTextPos == m_strListText.size();
    return static_cast<int>(size);
}

void FTP_LIST_DATA_Event_Hander::OnTransferEnd() {
    if (m_bFailed) {
        return;
    }
    CMultiBase<CUserManager>::PTR users(
        CMultiBase<CUserManager>::getinstance(m_pDataService->GetDomainName()));
    if (!users.valid()) {
        return;
    }
    SendAccountLines(*users.get(), true);
    m_pDataService->SendResponse(DomainOption::Message_Dir_List);
}

void FTP_LIST_DATA_Event_Hander::OnTransferError() {}
