/*
 * Receives one uploaded file over the FTP data connection and stores it on disk, inflating it
 * first when the session uses MODE Z. A transfer starts in OnTransferBegin, which checks quota,
 * opens and locks the file and asks for data; OnTransfered then runs for the blocks and asks for
 * the next one. OnTransferEnd or OnTransferError finishes it. The descriptor, the write offset and
 * the failed and ended flags tie these steps together: once a failure or the end is recorded,
 * later calls only close the file or refuse.
 */
#include "ftp/ftp_upload_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/ftp_data_service.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/upload_verifier.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kCannotAccess = "550 Can't access file.";
constexpr const char* kDataAfterStream =
    "451 Transfer aborted: data follows the end of the compressed stream.";

}  // namespace

FTP_FILE_RECEIVE_Event_Hander::FTP_FILE_RECEIVE_Event_Hander(
    FTP_DATA_Service_Interface* data_service)
    : FTP_DATA_Event_Hander_Interface(data_service) {}

// The path is still empty when OnTransferBegin never ran, and then there is nothing to report.
// Otherwise the listings of the directory are dropped even after a failed upload, because the file
// may already have been created, cut or partly written.
FTP_FILE_RECEIVE_Event_Hander::~FTP_FILE_RECEIVE_Event_Hander() {
    CloseFile();
    if (m_bZlib) {
        inflateEnd(&m_zstream);
        m_bZlib = false;
    }
    if (m_strPath.IsEmpty()) {
        return;
    }
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_pDataService->GetDomainName()));
        if (connections.valid()) {
            connections->SetLastFile(m_pDataService->GetSessionId(), m_strPath);
        }
    }
    for (int kind : {LIST_CACHE_LIST, LIST_CACHE_NLST, LIST_CACHE_MLSD}) {
        CListCacheManager::DelCache(kind, m_strDir);
    }
}

// Returns at once on a second call, since a new init would lose the state zlib allocated for the
// first. The level is unused because inflating needs none.
bool FTP_FILE_RECEIVE_Event_Hander::InitZLib(int) {
    if (m_bZlib) {
        return true;
    }
    // Zeroed fields make zlib use its default allocator, and 15 window bits accept zlib streams
    // made with any window size. m_bZlib is set only on success, so the destructor's inflateEnd
    // runs only for a stream that was set up.
    m_zstream = z_stream{};
    if (inflateInit2(&m_zstream, 15) != Z_OK) {
        return false;
    }
    m_bZlib = true;
    return true;
}

CStdStr FTP_FILE_RECEIVE_Event_Hander::WriteFailureReply(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) {
        return "452 Insufficient storage space; transfer aborted.";
    }
    return "451 Transfer aborted: the file could not be written.";
}

int FTP_FILE_RECEIVE_Event_Hander::OnTransferBegin(const CStdStr& path, int64_t offset,
                                                   int ascii_flag) {
    // Set before any check can fail, because the destructor relies on both fields. For "/a/b.txt"
    // the directory becomes "/a"; a path without a slash gives an empty one.
    m_strPath = path;
    m_strPath.Replace('\\', '/');
    const int slash = m_strPath.ReverseFind('/');
    m_strDir = slash < 0 ? CStdStr() : m_strPath.Left(slash);
    const CStdStr domain = m_pDataService->GetDomainName();
    const CStdStr user = m_pDataService->GetUserName();
    {
        // Both limits are checked before the file is opened, so a refused upload leaves an
        // existing file uncut.
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
        if (users.valid()) {
            if (!users->CheckAddUserQuota(user, 0, true)) {
                return Fail("426 Maximum quota exceeded.Transfer aborted.");
            }
            if (!users->CheckUploadLimit(user, 0, false)) {
                return Fail("426 Maximum upload exceeded.Transfer aborted.");
            }
        }
    }
    // OpenForUpload has already sent its reply when it returns a negative value, so only an
    // exception needs one here.
    try {
        if (OpenForUpload(path, offset) < 0) {
            return -1;
        }
    } catch (const std::exception&) {
        CloseFile();
        return Fail(kCannotAccess);
    }
    try {
        ::fchmod(m_nFd, ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm)));
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
        if (files.valid()) {
            files->RemoveLinks(user, path, false);
        }
    } catch (const std::exception&) {
        // The upload goes on with whatever permissions and links the file has.
    }
    m_strFilePath = path;
    // OnTransferEnd reads this to leave resumed uploads out of the count of received files.
    m_bResumed = offset != 0;
    m_pDataService->SendResponse(
        ascii_flag == 1 ? "150 Opening ASCII mode data connection for file transfer."
                        : "150 Opening BINARY mode data connection for file transfer.");
    {
        // Counted as failed from the start; OnTransferEnd takes the one back on success. An upload
        // that breaks off in any way therefore stays counted without further work.
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
        if (users.valid()) {
            users->UpdateReceiveFailedFile(user, 1);
        }
    }
    return m_pDataService->BeginReceiveData();
}

int FTP_FILE_RECEIVE_Event_Hander::OpenForUpload(const CStdStr& path, int64_t offset) {
    // A restart offset must lie within what is there: the bytes before it are kept and the new
    // ones follow them; anything else would leave a hole or mix old and new data.
    struct stat before {};
    // Looked at before the open, because O_CREAT would make a missing file and a refused restart
    // would then leave an empty one behind.
    const bool existed = ::stat(path.c_str(), &before) == 0;
    const char* const kBeyondEnd = "554 Restart offset is beyond the end of the file.";
    // With 1000 bytes stored, offset 1000 appends, 400 keeps the first 400 bytes, and 1001 is
    // refused.
    if (offset < 0 || (offset > 0 && (!existed || offset > static_cast<int64_t>(before.st_size)))) {
        return Fail(kBeyondEnd);
    }
    // There is no O_TRUNC here, since the lock is not held yet; the cut is made further down by
    // ftruncate.
    const int fd =
        OpenRegular(path, O_WRONLY | O_CREAT | g_NoFollowFlag(m_pDataService->GetDomainName()));
    if (fd < 0) {
        return Fail(OpenFailure(kCannotAccess));
    }
    // Locked before anything changes, so a running upload of another session or process is
    // never cut short.
    CFileLock lock;
    // The size is read again under the lock, as another writer may have changed the file since the
    // first look. The offset is tested against this newer size.
    struct stat info {};
    if (!lock.LockExclusive(fd) || ::fstat(fd, &info) != 0) {
        lock.Unlock();
        ::close(fd);
        return Fail(kCannotAccess);
    }
    const int64_t size = static_cast<int64_t>(info.st_size);
    if (offset > size) {
        lock.Unlock();
        ::close(fd);
        return Fail(kBeyondEnd);
    }
    // With 1000 bytes stored and offset 400, the file is cut to 400 and 600 bytes are given back
    // to the user's quota. Offset 0 gives back the whole old size. The quota changes only after
    // the cut has succeeded.
    if (offset < size) {
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            lock.Unlock();
            ::close(fd);
            return Fail(kCannotAccess);
        }
        CMultiBase<CUserManager>::PTR users(
            CMultiBase<CUserManager>::getinstance(m_pDataService->GetDomainName()));
        if (users.valid()) {
            users->DecUserQuota(m_pDataService->GetUserName(), size - offset);
        }
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        lock.Unlock();
        ::close(fd);
        return Fail(kCannotAccess);
    }
    // The fields take over the descriptor and the lock only after every step has succeeded. The
    // refusals above close the local descriptor themselves and leave m_nFd and m_nStartOffset at
    // -1.
    m_nFd = fd;
    m_nWriteOffset = static_cast<int64_t>(end);
    m_nStartOffset = m_nWriteOffset;
    m_lock = std::move(lock);
    return 0;
}

int64_t FTP_FILE_RECEIVE_Event_Hander::StoredGrowth() const {
    // Closing the file resets neither offset, so the result can still be read afterwards. An
    // upload that began at 400 and reached 1000 gives 600, whatever size the file had before the
    // cut.
    return m_nStartOffset < 0 ? -1 : m_nWriteOffset - m_nStartOffset;
}

int FTP_FILE_RECEIVE_Event_Hander::OnTransfered() {
    if (m_bFailed || m_bEnded || m_nFd < 0) {
        return -1;
    }
    const std::string_view block = m_pDataService->GetBlock();
    if (!block.empty()) {
        if (m_bZlib) {
            // Taken before the call, because InflateBlock may reach the stream's end within this
            // very block, and the bytes up to that end still count.
            const bool after_end = m_bStreamEnded;
            const int inflated = InflateBlock(block.data(), block.size());
            // Inflated up to where it failed; bytes after the stream's end are refused whole.
            if (!after_end) {
                // If a 4096 byte block holds the stream's end with 96 bytes behind it, 4000 are
                // counted.
                m_nInputStored += static_cast<int64_t>(block.size() - m_zstream.avail_in);
            }
            if (inflated < 0) {
                return -1;
            }
        } else {
            const int64_t before = m_nWriteOffset;
            const bool written = WriteBytes(block.data(), block.size());
            m_nInputStored += m_nWriteOffset - before;
            if (!written) {
                // errno must still be the one WriteBytes left, so no call that could change it may
                // come in between.
                return FailTransfer(WriteFailureReply(errno));
            }
        }
    }
    return m_pDataService->ReceiveData();
}

// pwrite may store less than asked, so the loop goes on with the rest. m_nWriteOffset advances
// with each part, and after a false return it still tells exactly how much was stored.
bool FTP_FILE_RECEIVE_Event_Hander::WriteBytes(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::pwrite(m_nFd, data, size, static_cast<off_t>(m_nWriteOffset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                // A write of zero bytes sets no errno; without this the reply would be chosen from
                // a stale value.
                errno = EIO;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        m_nWriteOffset += written;
    }
    return true;
}

int FTP_FILE_RECEIVE_Event_Hander::InflateBlock(const char* data, size_t size) {
    // One upload carries one compressed stream; anything after its end would be lost.
    if (m_bStreamEnded) {
        return FailTransfer(kDataAfterStream);
    }
    // Lets OnTransferEnd tell an upload that sent no bytes at all, which is a valid empty file,
    // from a stream that was cut off.
    m_bCompressedInput = true;
    m_zstream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    m_zstream.avail_in = static_cast<uInt>(size);
    for (;;) {
        m_zstream.next_out = reinterpret_cast<Bytef*>(m_pOutBuffer.data());
        m_zstream.avail_out = static_cast<uInt>(m_nBufferSize);
        m_zstream.total_in = 0;
        m_zstream.total_out = 0;
        const int result = inflate(&m_zstream, Z_NO_FLUSH);
        const size_t produced = static_cast<size_t>(m_nBufferSize) - m_zstream.avail_out;
        // What was produced is written before the result is judged, so data decoded ahead of a
        // fault is kept.
        if (produced > 0 && !WriteBytes(m_pOutBuffer.data(), produced)) {
            return FailTransfer(WriteFailureReply(errno));
        }
        if (result == Z_STREAM_END) {
            m_bStreamEnded = true;
            return m_zstream.avail_in == 0 ? 0 : FailTransfer(kDataAfterStream);
        }
        const bool input_taken = m_zstream.avail_in == 0;
        // A full output buffer may mean that zlib holds more, so another round follows even when
        // the input is used up. A block that inflates to two and a half buffers takes three
        // rounds, and the third leaves room and ends the loop.
        if (result == Z_OK && !(input_taken && m_zstream.avail_out > 0)) {
            continue;
        }
        // Z_BUF_ERROR with no input left is harmless: the output ended exactly at the buffer's
        // edge and the extra round found nothing. With input left over, or with any other result,
        // the data is treated as corrupt.
        if ((result == Z_OK || result == Z_BUF_ERROR) && input_taken) {
            return 0;
        }
        return FailTransfer("451 Transfer aborted: the compressed data is corrupt.");
    }
}

void FTP_FILE_RECEIVE_Event_Hander::OnTransferEnd() {
    // The failure reply has gone out already, so a second one must not follow.
    if (m_bFailed || m_bEnded) {
        CloseFile();
        return;
    }
    m_bEnded = true;
    // A stream cut off before its end has lost the bytes it still held.
    if (m_bZlib && m_bCompressedInput && !m_bStreamEnded) {
        FailTransfer("451 Transfer aborted: the compressed data is incomplete.");
        return;
    }
    // Closing comes before the counters and the verification, because a late write error can show
    // up only in close and must turn the success into a failure.
    int error_number = 0;
    if (!CloseFile(error_number)) {
        Fail(WriteFailureReply(error_number));
        return;
    }
    const CStdStr domain = m_pDataService->GetDomainName();
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(domain));
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    if (!connections.valid() || !users.valid()) {
        return;
    }
    const CStdStr user = m_pDataService->GetUserName();
    users->UpdateReceiveFailedFile(user, -1);
    if (!m_bResumed) {
        connections->IncTransferFileCnt(true, m_pDataService->GetSessionId());
        users->UpdateReceiveFile(user, 1, m_strPath);
    }
    SendAccountLines(*users.get(), true);
    CheckSFV();
    m_pDataService->SendResponse(DomainOption::Message_File_Upload);
}

void FTP_FILE_RECEIVE_Event_Hander::OnTransferError() {
    CloseFile();
    // The failed-upload count taken at the start stays; nothing is verified.
    if (m_bFailed || m_bEnded) {
        return;
    }
    Fail("426 Data connection closed");
}

// Callers build the reply from errno before this runs, so the close in here cannot change which
// reply is sent.
int FTP_FILE_RECEIVE_Event_Hander::FailTransfer(const CStdStr& reply) {
    CloseFile();
    return Fail(reply);
}

bool FTP_FILE_RECEIVE_Event_Hander::CloseFile(int& error_number) {
    error_number = 0;
    if (m_nFd < 0) {
        return true;
    }
    // Unlocked while the descriptor is still open. The descriptor is forgotten even when close
    // reports an error, so it is never closed twice, and a further call returns true with error 0.
    m_lock.Unlock();
    bool written = true;
    if (::close(m_nFd) != 0) {
        written = false;
        error_number = errno;
    }
    m_nFd = -1;
    return written;
}

void FTP_FILE_RECEIVE_Event_Hander::CloseFile() {
    int ignored = 0;
    CloseFile(ignored);
}

void FTP_FILE_RECEIVE_Event_Hander::CheckSFV() {
    const CStdStr domain = m_pDataService->GetDomainName();
    // Copied out of the options so that their pointer is released before the verification runs.
    bool send_result = false;
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (!options.valid() || options->GetOptionVal(DomainOption::Enable_SFV_Check) == 0) {
            return;
        }
        send_result = options->GetOptionVal(DomainOption::SFV_Check_Send_Result) == 1;
    }
    IUploadVerifier* verifier = g_GetUploadVerifier();
    if (!verifier) {
        return;
    }
    CStdStr result_text;
    try {
        verifier->CheckUserUpload(domain, m_strPath, m_pDataService->GetUserName(),
                                  m_pDataService->TransferSpeed(), result_text);
    } catch (const std::exception&) {
        // A failed check sends no result lines; OnTransferEnd still confirms the upload.
        return;
    }
    if (!send_result || result_text.IsEmpty()) {
        return;
    }
    m_pDataService->SendResponse("226-SFV Check Start.");
    try {
        // Cut at every CR: each later piece starts with the LF that followed it.
        size_t start = 0;
        for (size_t cr; (cr = result_text.find('\r', start)) != CStdStr::npos; start = cr + 1) {
            m_pDataService->SendResponse(result_text.substr(start, cr - start));
        }
        // Sends what follows the last CR. For "ok\r\n" the loop sends "ok" and this line sends the
        // lone LF.
        m_pDataService->SendResponse(result_text.substr(start));
    } catch (const std::exception&) {
        // The box is cut short; its end line still follows.
    }
    m_pDataService->SendResponse("226-SFV Check End");
}
