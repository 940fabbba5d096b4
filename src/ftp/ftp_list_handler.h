#pragma once

#include <memory>

#include "ftp/ftp_data_handler.h"

class ListingSource;

// Sends a directory listing for LIST, NLST and MLSD as it is read, compressed under MODE Z.
class FTP_LIST_DATA_Event_Hander : public FTP_DATA_Event_Hander_Interface {
public:
    explicit FTP_LIST_DATA_Event_Hander(FTP_DATA_Service_Interface* data_service);
    ~FTP_LIST_DATA_Event_Hander() override;

    // Sends the listing the data connection holds for the transfer, or else text.
    int OnTransferBegin(const CStdStr& text, int64_t offset, int ascii_flag) override;
    void OnTransferEnd() override;
    void OnTransferError() override;
    int OnTransfered() override;
    bool InitZLib(int level) override;

protected:
    int NextInputPiece(bool& last) override;

private:
    int SendNextPiece();
    // Takes the next piece of the listing once the one before is handed on.
    void Refill();
    bool InputEnded() const { return !m_bMore && m_nChunkPos == m_strChunk.size(); }

    std::unique_ptr<ListingSource> m_pListing;
    // One buffer for every piece; how much of it has been handed on.
    CStdStr m_strChunk;
    size_t m_nChunkPos = 0;
    bool m_bMore = true;
    int m_nOutPos = 0;
    int m_nZLength = 0;
    int64_t m_nSentBytes = 0;
    bool m_bEndOfInput = false;
};
