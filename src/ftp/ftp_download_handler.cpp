/*
 * Serves one file to a client over the data connection and keeps the account's download counters
 * in step with the outcome. OnTransferBegin opens and checks the file, announces its length and
 * hands over the first chunk. After each chunk has left, the data session calls back and
 * SendNextChunk picks the next one: compressed, sent straight from the file, or read into a
 * buffer. The session recognises the end by its byte count, so the counters here must match what
 * was handed to it. An end or an error closes the file and settles the counters, and flags keep
 * either from being answered twice.
 */
#include "ftp/ftp_download_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/file_lock.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/ftp_data_service.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kCannotAccess = "550 Can't access file.";
constexpr const char* kReadError = "550 read file error";
// Equal to the send buffer the data session asks for, so a whole piece can fit in the socket.
constexpr int64_t kFilePiece = 4 * 1024 * 1024;

// "/pub/a.txt" gives "a.txt"; a path without a slash comes back whole.
CStdStr NameOfPath(const CStdStr& path) {
    const int slash = path.ReverseFind('/');
    return slash < 0 ? path : path.Mid(slash + 1);
}

}  // namespace

FTP_FILE_SEDN_Event_Hander::FTP_FILE_SEDN_Event_Hander(FTP_DATA_Service_Interface* data_service)
    : FTP_DATA_Event_Hander_Interface(data_service) {}

FTP_FILE_SEDN_Event_Hander::~FTP_FILE_SEDN_Event_Hander() {
    CloseFile();
    // Neither an end nor an error came: the download must not keep holding credit.
    ReleaseTempCount();
    EndDeflate();
}

bool FTP_FILE_SEDN_Event_Hander::InitZLib(int level) { return InitDeflate(level); }

int FTP_FILE_SEDN_Event_Hander::OnTransferBegin(const CStdStr& path, int64_t offset, int) {
    m_strPath = path;
    m_strPath.Replace('\\', '/');
    // The path is tested as it was given, so both kinds of separator have to be looked for.
    if (path.Find("../") >= 0 || path.Find("..\\") >= 0) {
        return Fail(kCannotAccess);
    }
    try {
        const int fd =
            OpenRegular(path, O_RDONLY | g_NoFollowFlag(m_pDataService->GetDomainName()));
        if (fd < 0) {
            return Fail(OpenFailure(kCannotAccess));
        }
        // A file that another session or process is writing is not handed out half written;
        // the probe is a lock of its own and leaves theirs in place.
        struct stat info {};
        if (!CFileLock::CanShare(fd) || ::fstat(fd, &info) != 0) {
            ::close(fd);
            return Fail(kCannotAccess);
        }
        // Taken from the open descriptor, so it is the size of the very file being sent, even if
        // the path is replaced meanwhile.
        const int64_t size = static_cast<int64_t>(info.st_size);
        // Past the end nothing could ever be carried, and the transfer would never complete.
        if (offset < 0 || offset > size) {
            ::close(fd);
            return Fail("554 Restart offset is beyond the end of the file.");
        }
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            ::close(fd);
            return Fail(kCannotAccess);
        }
        // From here the stream owns the descriptor and fclose releases both; until then each
        // failing check closes fd itself.
        m_pFile = ::fdopen(fd, "rb");
        if (!m_pFile) {
            ::close(fd);
            return Fail(kCannotAccess);
        }
        m_nRemaining = size - offset;
        // The length is fixed here, and bytes appended later are not sent. A 1000-byte file
        // resumed at 400 leaves 600 to send; resumed at 1000 it leaves 0, and an empty first chunk
        // still goes out so that the session can complete.
        m_nFileBytes = m_nRemaining;
        m_nStartOffset = offset;
    } catch (const std::exception&) {
        CloseFile();
        return Fail(kCannotAccess);
    }

    CStdStr reply;
    reply.Format("150 Data connection accepted; transfer starting for  %s (%s Bytes).",
                 NameOfPath(path), g_Int64ToStr(m_nRemaining, "0"));
    m_pDataService->SendResponse(reply);
    m_pDataService->SetDataLength(m_nRemaining);
    {
        CMultiBase<CUserManager>::PTR users(
            CMultiBase<CUserManager>::getinstance(m_pDataService->GetDomainName()));
        if (users.valid()) {
            const CStdStr user = m_pDataService->GetUserName();
            users->UpdataSendTempFile(user, 1, m_strPath);
            // The download is booked as failed in advance and only OnTransferEnd takes that back,
            // so one that breaks off stays counted as failed without further work.
            users->UpdataSendFailedFile(user, 1);
            m_bTempReleased = false;
        }
    }
    m_strFilePath = path;
    return SendNextChunk(true);
}

int FTP_FILE_SEDN_Event_Hander::OnTransfered() {
    if (m_bFailed || m_bEnded) {
        return -1;
    }
    // The session has not yet sent everything handed over, so nothing more is read; this keeps one
    // chunk at a time under way.
    if (m_pDataService->GetTransfered() != m_nSentBytes) {
        return 0;
    }
    return SendNextChunk(false);
}

int FTP_FILE_SEDN_Event_Hander::SendNextChunk(bool first) {
    if (!m_pFile) {
        return -1;
    }
    if (m_bZlib) {
        bool complete = false;
        const int result =
            SendCompressedChunk(m_nOutPos, m_bEndOfFile, m_nSentBytes, first, complete);
        if (result == -1) {
            CloseFile();
            ReleaseTempCount();
            return -1;
        }
        if (complete) {
            m_nRemaining = m_nSentBytes;
        }
        return result;
    }
    // Asked again for each chunk, since a limit may come into force or be lifted during the
    // transfer.
    if (m_pDataService->CanSendFile()) {
        // The bytes go from the page cache to the socket, in pieces large enough that the
        // per-piece bookkeeping costs nothing next to them.
        const int64_t left = m_nFileBytes - m_nReadBytes;
        // A 10 MiB file goes as pieces of 4, 4 and 2 MiB; the cap also keeps the size within an
        // int.
        const int size = static_cast<int>(std::min<int64_t>(kFilePiece, left));
        const int64_t offset = m_nStartOffset + m_nReadBytes;
        m_nReadBytes += size;
        m_nSentBytes += size;
        // The session's sendfile works on a position of its own and never moves the stream's.
        m_bFilePositionStale = true;
        // The descriptor is only lent: m_pFile must stay open until the session is done with the
        // piece.
        return m_pDataService->SendFile(::fileno(m_pFile), offset, size, first);
    }
    // Pieces sent from the file left the stream's position behind (a speed limit came into
    // force in the middle of the transfer).
    if (m_bFilePositionStale) {
        // With a start offset of 400 and one 4 MiB piece gone, reading resumes at byte 4194704.
        if (::fseeko(m_pFile, static_cast<off_t>(m_nStartOffset + m_nReadBytes), SEEK_SET) != 0) {
            return FailTransfer(kReadError);
        }
        m_bFilePositionStale = false;
    }
    bool last = false;
    const int size = ReadPiece(last);
    if (size < 0) {
        return -1;
    }
    m_nSentBytes += size;
    return m_pDataService->SendData(m_pInBuffer.data(), size, first);
}

int FTP_FILE_SEDN_Event_Hander::NextInputPiece(bool& last) {
    if (!m_pFile) {
        return -1;
    }
    return ReadPiece(last);
}

// Reads up to m_nChunkSize bytes, never past the length fixed at the start. With a chunk size of
// 400, 600 bytes come as 400 and then 200 with last set. The stream must be open on entry; a
// failure closes it.
int FTP_FILE_SEDN_Event_Hander::ReadPiece(bool& last) {
    const int64_t left = m_nFileBytes - m_nReadBytes;
    const int wanted = static_cast<int>(std::min<int64_t>(m_nChunkSize, left));
    const size_t got =
        wanted > 0 ? std::fread(m_pInBuffer.data(), 1, static_cast<size_t>(wanted), m_pFile) : 0;
    if (static_cast<int>(got) < wanted) {
        if (std::ferror(m_pFile)) {
            return FailTransfer(kReadError);
        }
        // The announced length can no longer be reached; without an end here the data
        // connection would wait for the missing bytes for ever.
        return FailTransfer("451 Transfer aborted: the file became shorter while it was sent.");
    }
    m_nReadBytes += static_cast<int64_t>(got);
    last = m_nReadBytes == m_nFileBytes;
    return static_cast<int>(got);
}

// ReadPiece passes this result on as its byte count, so it has to be negative for SendNextChunk to
// stop.
int FTP_FILE_SEDN_Event_Hander::FailTransfer(const CStdStr& reply) {
    CloseFile();
    ReleaseTempCount();
    return Fail(reply);
}

void FTP_FILE_SEDN_Event_Hander::OnTransferEnd() {
    CloseFile();
    if (m_bFailed || m_bEnded) {
        return;
    }
    // Set before the managers are looked up, so a later error sends no second reply even if the
    // lookup fails.
    m_bEnded = true;
    const CStdStr domain = m_pDataService->GetDomainName();
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(domain));
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    if (!connections.valid() || !users.valid()) {
        return;
    }
    const CStdStr user = m_pDataService->GetUserName();
    if (!m_bTempReleased) {
        users->UpdataSendTempFile(user, -1, m_strPath);
        m_bTempReleased = true;
    }
    users->UpdataSendFailedFile(user, -1);
    users->UpdataSendFile(user, 1, m_strPath);
    connections->IncTransferFileCnt(false, m_pDataService->GetSessionId());
    SendAccountLines(*users.get(), false);
    m_pDataService->SendResponse(DomainOption::Message_File_Download);
}

void FTP_FILE_SEDN_Event_Hander::OnTransferError() {
    CloseFile();
    ReleaseTempCount();
    // A failure answered already, or an end that came first, needs no second reply.
    if (m_bFailed || m_bEnded) {
        return;
    }
    Fail("426 Data connection closed");
}

void FTP_FILE_SEDN_Event_Hander::CloseFile() {
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}

// Runs from the destructor and from several failure paths; the flag lets only the first call take
// the count back.
void FTP_FILE_SEDN_Event_Hander::ReleaseTempCount() {
    if (m_bTempReleased) {
        return;
    }
    m_bTempReleased = true;
    CMultiBase<CUserManager>::PTR users(
        CMultiBase<CUserManager>::getinstance(m_pDataService->GetDomainName()));
    if (users.valid()) {
        users->UpdataSendTempFile(m_pDataService->GetUserName(), -1, m_strPath);
    }
}
