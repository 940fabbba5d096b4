#include "ftp/ftp_data_handler.h"

#include <algorithm>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "ftp/ftp_data_service.h"

namespace {

constexpr int kSmallestBuffer = 4096;
constexpr int kSmallestChunk = 100;

}  // namespace

int g_TransferBufferSize(const CStdStr& domain) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    const int configured =
        options.valid() ? options->GetOptionVal(DomainOption::Transfer_Buffer_Size) : 0;
    return configured < kSmallestBuffer ? kSmallestBuffer : configured;
}

FTP_DATA_Event_Hander_Interface::FTP_DATA_Event_Hander_Interface(
    FTP_DATA_Service_Interface* data_service)
    : m_pDataService(data_service),
      m_nBufferSize(g_TransferBufferSize(data_service ? data_service->GetDomainName() : CStdStr())),
      m_nChunkSize(m_nBufferSize),
      m_pInBuffer(m_nBufferSize + 1),
      m_pOutBuffer(m_nBufferSize + 1) {}

FTP_DATA_Event_Hander_Interface::~FTP_DATA_Event_Hander_Interface() = default;

int FTP_DATA_Event_Hander_Interface::OnTransferBegin(const CStdStr&, int64_t, int) { return 0; }

bool FTP_DATA_Event_Hander_Interface::InitZLib(int) { return false; }

void FTP_DATA_Event_Hander_Interface::DynamicAdjustBuffer(int measured, int limit) {
    if (measured > limit) {
        m_nChunkSize = std::max(kSmallestChunk, m_nChunkSize - m_nBufferSize / 10);
    } else {
        m_nChunkSize = std::min(m_nBufferSize, m_nChunkSize + m_nBufferSize / 5);
    }
}
