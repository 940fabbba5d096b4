#include "ftp/ftp_list_handler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "ftp/ftp_data_service.h"
#include "vfs/listing_stream.h"

FTP_LIST_DATA_Event_Hander::FTP_LIST_DATA_Event_Hander(FTP_DATA_Service_Interface* data_service)
    : FTP_DATA_Event_Hander_Interface(data_service) {}

FTP_LIST_DATA_Event_Hander::~FTP_LIST_DATA_Event_Hander() { EndDeflate(); }

bool FTP_LIST_DATA_Event_Hander::InitZLib(int level) { return InitDeflate(level); }

int FTP_LIST_DATA_Event_Hander::OnTransferBegin(const CStdStr& text, int64_t, int) {
    m_pListing = m_pDataService->TakeListingSource();
    if (!m_pListing) {
        m_pListing = std::make_unique<TextListing>(text);
    } else {
        // A listing read while it is sent holds its directory open until the end: that counts
        // against the account's share of open files. Without room it is read whole at once.
        m_fileTicket = CFileHandleBudget::Process().Acquire(m_pDataService->GetDomainName(),
                                                            m_pDataService->GetUserName());
        if (!m_fileTicket) {
            CStdStr whole;
            while (m_pListing->Next(whole, std::numeric_limits<size_t>::max())) {
            }
            m_pListing = std::make_unique<TextListing>(std::move(whole));
        }
    }
    // A piece may end a line past the buffer size; room for that spares regrowing the buffer.
    m_strChunk.reserve(static_cast<size_t>(m_nBufferSize) + 4096);
    m_pDataService->SendResponse("150 Opening data channel for directory list.");
    // The length is known once the last piece is taken.
    m_pDataService->SetDataLength(-1);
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

void FTP_LIST_DATA_Event_Hander::Refill() {
    if (m_nChunkPos < m_strChunk.size() || !m_bMore) {
        return;
    }
    m_strChunk.clear();
    m_nChunkPos = 0;
    m_bMore = m_pListing->Next(m_strChunk, static_cast<size_t>(m_nBufferSize));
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
    // The piece goes as the source gave it (a line past the buffer size at most); SendData
    // keeps its own copy.
    Refill();
    const size_t size = m_strChunk.size() - m_nChunkPos;
    const char* piece = m_strChunk.data() + m_nChunkPos;
    m_nChunkPos += size;
    m_nSentBytes += static_cast<int64_t>(size);
    if (InputEnded()) {
        m_pDataService->SetDataLength(m_nSentBytes);
    }
    return m_pDataService->SendData(piece, static_cast<int>(size), false);
}

int FTP_LIST_DATA_Event_Hander::NextInputPiece(bool& last) {
    Refill();
    const size_t size =
        std::min(m_strChunk.size() - m_nChunkPos, static_cast<size_t>(m_nBufferSize));
    std::memcpy(m_pInBuffer.data(), m_strChunk.data() + m_nChunkPos, size);
    m_nChunkPos += size;
    last = InputEnded();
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
