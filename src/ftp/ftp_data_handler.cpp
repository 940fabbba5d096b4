/*
 * Gives transfer handlers their common tools: buffers sized by a domain option, compressed
 * sending, opening of files and account lines for the final reply. For MODE Z, InitDeflate
 * prepares the stream, repeated SendCompressedChunk calls pull input through NextInputPiece and
 * pass output to the data service, and EndDeflate releases it. The stream, the two buffers and the
 * chunk size are members shared by these steps. Failures in compression go through Fail, which
 * marks the transfer and replies.
 */
#include "ftp/ftp_data_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "ftp/ftp_data_service.h"
#include "ftp/quota_line.h"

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

// Members are initialised in the order of their declaration, and both buffers take their size from
// m_nBufferSize, so it must stay declared ahead of them.
FTP_DATA_Event_Hander_Interface::FTP_DATA_Event_Hander_Interface(
    FTP_DATA_Service_Interface* data_service)
    : m_pDataService(data_service),
      m_nBufferSize(g_TransferBufferSize(data_service ? data_service->GetDomainName() : CStdStr())),
      m_nChunkSize(m_nBufferSize),
      m_pInBuffer(m_nBufferSize + 1),
      m_pOutBuffer(m_nBufferSize + 1) {}

FTP_DATA_Event_Hander_Interface::~FTP_DATA_Event_Hander_Interface() = default;

// The defaults here transfer nothing and refuse compression; a handler overrides what it supports.
int FTP_DATA_Event_Hander_Interface::OnTransferBegin(const CStdStr&, int64_t, int) { return 0; }

bool FTP_DATA_Event_Hander_Interface::InitZLib(int) { return false; }

bool FTP_DATA_Event_Hander_Interface::InitDeflate(int level) {
    // A second call keeps the running stream and ignores its level.
    if (m_bZlib) {
        return true;
    }
    // deflateInit2 reads the allocator fields; null ones select zlib's own allocator.
    m_zstream = z_stream{};
    if (deflateInit2(&m_zstream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    m_zstream.next_out = reinterpret_cast<Bytef*>(m_pOutBuffer.data());
    m_zstream.avail_out = static_cast<uInt>(m_nBufferSize);
    // Set only after success, so EndDeflate never releases a stream that was not set up. The
    // destructor does not release it, so whoever starts the stream has to call EndDeflate.
    m_bZlib = true;
    return true;
}

void FTP_DATA_Event_Hander_Interface::EndDeflate() {
    if (m_bZlib) {
        deflateEnd(&m_zstream);
        m_bZlib = false;
    }
}

int FTP_DATA_Event_Hander_Interface::NextInputPiece(bool& last) {
    last = true;
    return 0;
}

// With a buffer of 4096 the steps are 409 down and 819 up: a full chunk falls to 3687, and the
// next rise is capped at 4096 again.
void FTP_DATA_Event_Hander_Interface::DynamicAdjustBuffer(int measured, int limit) {
    if (measured > limit) {
        m_nChunkSize = std::max(kSmallestChunk, m_nChunkSize - m_nBufferSize / 10);
    } else {
        m_nChunkSize = std::min(m_nBufferSize, m_nChunkSize + m_nBufferSize / 5);
    }
}

int FTP_DATA_Event_Hander_Interface::Fail(const CStdStr& reply) {
    m_bFailed = true;
    m_pDataService->SendResponse(reply);
    return -1;
}

// Between calls, the free output space is m_nBufferSize - out_pos. The caller must keep out_pos,
// end_of_input and sent_bytes unchanged from call to call, because they carry the state of the
// stream.
int FTP_DATA_Event_Hander_Interface::SendCompressedChunk(int& out_pos, bool& end_of_input,
                                                         int64_t& sent_bytes, bool first,
                                                         bool& complete) {
    complete = false;
    if (!m_bZlib) {
        return Fail("450 zlib error");
    }
    char* const out = m_pOutBuffer.data();
    int produced = 0;
    int result = Z_OK;
    while (produced == 0) {
        bool refilled = false;
        // New input is fetched only after zlib has used up the old, since it would overwrite the
        // same buffer.
        if (m_zstream.avail_in == 0 && !end_of_input) {
            bool last = false;
            const int size = NextInputPiece(last);
            if (size < 0) {
                return -1;
            }
            end_of_input = last;
            m_zstream.next_in = reinterpret_cast<Bytef*>(m_pInBuffer.data());
            m_zstream.avail_in = static_cast<uInt>(size);
            refilled = true;
        }
        // The output buffer is full, so writing starts again at its front, over bytes handed to
        // SendData earlier.
        if (m_zstream.avail_out == 0 && out_pos >= m_nBufferSize) {
            out_pos = 0;
            m_zstream.next_out = reinterpret_cast<Bytef*>(out);
            m_zstream.avail_out = static_cast<uInt>(m_nBufferSize);
        }
        m_zstream.total_in = 0;
        m_zstream.total_out = 0;
        const uInt input_before = m_zstream.avail_in;
        // Once Z_FINISH is given, zlib requires it on each further call until the stream ends;
        // end_of_input staying true ensures that.
        result = deflate(&m_zstream, end_of_input ? Z_FINISH : Z_NO_FLUSH);
        // With a buffer of 4096, out_pos 1000 and 2596 bytes still free, this pass produced 500.
        produced = m_nBufferSize - out_pos - static_cast<int>(m_zstream.avail_out);
        // The stream may end only after the last input and together with some output; any other
        // ending is an error.
        if ((result != Z_OK && result != Z_STREAM_END) ||
            (result == Z_STREAM_END && !end_of_input) ||
            (result == Z_STREAM_END && produced == 0)) {
            return Fail("450 zlib error");
        }
        // A pass that neither took input nor gave output would be repeated for ever.
        if (produced == 0 && !refilled && m_zstream.avail_in == input_before) {
            return Fail("450 zlib error");
        }
    }
    sent_bytes += produced;
    // The last output may fill the buffer exactly; the stream's end is what counts.
    complete = result == Z_STREAM_END && end_of_input && m_zstream.avail_in == 0;
    const int start = out_pos;
    out_pos += produced;
    if (complete) {
        // The total is known only now and is set before the last piece is sent.
        m_pDataService->SetDataLength(sent_bytes);
    }
    return m_pDataService->SendData(out + start, produced, first);
}

int FTP_DATA_Event_Hander_Interface::OpenRegular(const CStdStr& local, int flags) {
    // Cleared on each attempt, so that OpenFailure does not report an earlier refusal. An existing
    // ticket is reused, so a second open takes no further share.
    m_fileRefused = CShareLevel::None;
    if (!m_fileTicket) {
        m_fileTicket = CFileHandleBudget::Process().Acquire(
            m_pDataService->GetDomainName(), m_pDataService->GetUserName(), &m_fileRefused);
        if (!m_fileTicket) {
            return -1;
        }
    }
    // O_NONBLOCK keeps the open from waiting on a pipe. The mode 0600 matters only when flags
    // create the file.
    const int fd = ::open(local.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    // Checks the opened descriptor and not the path, so the answer is about the very file that
    // will be used.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Restores blocking mode for the transfer. The caller owns the returned descriptor.
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

CStdStr FTP_DATA_Event_Hander_Interface::OpenFailure(const CStdStr& otherwise) const {
    // A passing want of room: 450 asks the client to try again.
    return m_fileRefused == CShareLevel::None
               ? otherwise
               : CStdStr("450 ") + CFileHandleBudget::RefusalText(m_fileRefused);
}

// Sends only continuation lines, so the caller must still send the closing "226 " line. An empty
// credit or a missing quota leaves out its line.
void FTP_DATA_Event_Hander_Interface::SendAccountLines(CUserManager& users, bool with_quota) {
    const CStdStr user = m_pDataService->GetUserName();
    CStdStr credit;
    users.GetCurrentCredit(user, credit);
    if (!credit.IsEmpty()) {
        m_pDataService->SendResponse("226-" + credit);
    }
    int64_t current = 0;
    int64_t maximum = 0;
    if (with_quota && users.GetUserQuota(user, current, maximum)) {
        m_pDataService->SendResponse(g_QuotaLine("226-", maximum, current));
    }
}
