#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "accounts/user_pin.h"
#include "core/send_queue.h"
#include "core/std_string.h"
#include "core/uninitialized_allocator.h"
#include "ftp/ftp_data_service.h"
#include "ftp/passive_port_budget.h"

class GatewayClient;
struct CGateway;

// The plain TCP data connection of an FTP session: listens on a passive port (Open) or connects
// to the client (Connect), applies the same-host rule, moves upload blocks and download or
// listing chunks for its transfer handler, tests quota and volume limits while a transfer runs,
// paces both directions to the user's speed limits, reports statistics and ends transfers that
// stay idle longer than the user's transfer time-out.
//
// The object lives in a shared_ptr; every pending operation holds it and runs on m_strand, and
// m_mutex is held by every handler and by the operations the control connection calls, so the
// object goes exactly when its last operation has completed. Its base then tells the command
// interpreter that the connection is gone.
class data_session : public FTP_DATA_Service_Interface,
                     public std::enable_shared_from_this<data_session> {
public:
    using tcp = boost::asio::ip::tcp;

    // Tests shorten these.
    struct Timing {
        std::chrono::milliseconds IdlePoll{5000};
        // One minute of the user's transfer time-out.
        std::chrono::milliseconds TimeoutMinute{60000};
        // Below this many milliseconds of silence a transfer's shown speed stays.
        std::chrono::milliseconds SpeedZeroAfter{5000};
        // How long a cut download's last bytes may take to reach a client that still reads,
        // looked at every TailPoll.
        std::chrono::milliseconds TailLimit{500};
        std::chrono::milliseconds TailPoll{20};
    };

    data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                 const CStdStr& user);
    data_session(FTP_Command_Service_Interface* command, const CStdStr& domain, const CStdStr& user,
                 const Timing& timing);
    ~data_session() override;

    int SendData(const char* data, int length, bool first) override;
    bool CanSendFile() override;
    int SendFile(int fd, int64_t offset, int length, bool first) override;
    int ReceiveData() override;
    int BeginReceiveData() override;
    int Open(const CStdStr& address) override;
    CShareLevel PassiveRefusal() const override { return m_passiveRefused; }
    void SetPassiveWaitingSince(std::chrono::steady_clock::time_point since) override {
        m_passiveWaitingSince = since;
    }
    std::optional<std::chrono::steady_clock::time_point> PassiveWaitingSince() override;
    int Connect(const CStdStr& ip, int port, const CStdStr& local_address) override;
    void Close() override;
    void CutAndClose() override;

    tcp::socket& socket() { return m_socket; }
    // Bytes the upload's receive buffer holds now (tests look at it).
    std::size_t UploadBufferSize() const { return m_uploadBuffer.size(); }
    // Bytes of the upload block the connection holds, gathering or waiting for its pace, not
    // yet in the file (tests look at it).
    std::size_t UploadBytesGathered() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_nUploadFill;
    }
    // Records the data peer's address; false when FXP is off and the peer is not the control
    // connection's client.
    bool CheckEnableFxp();

protected:
    using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    // The stream the bytes move on: the socket here, the TLS stream over it in the TLS
    // connection. The handler is bound to m_strand by the caller.
    virtual void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
    virtual void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler);
    // The socket is accepted or connected and passed the same-host rule: begins a parked
    // transfer and starts the idle poll.
    virtual void OnSocketReady();
    // The last byte of a transfer is written and OnTransferEnd has run.
    virtual void FinishSending();
    // The last byte of a transfer is written and OnTransferEnd is about to run.
    virtual void EndStreamBeforeReply();
    // Whether a read error is the orderly end of the client's upload.
    virtual bool IsEndOfStream(const boost::system::error_code& error) const;
    // Reads what the connection already holds, without waiting; 0 when nothing is there.
    virtual std::size_t ReadWaiting(boost::asio::mutable_buffer buffer,
                                    boost::system::error_code& error);
    // Whether bytes are on their way that a read armed now would get at once.
    virtual bool MoreArriving() { return false; }
    // Whether a queued chunk may be written now.
    virtual bool WriteReady() const { return true; }
    // Where an active connection leaves from.
    virtual tcp::endpoint ActiveLocalEndpoint(const boost::asio::ip::address& local) const;
    // Bytes that a write still under way has handed to the socket so far.
    virtual std::size_t BytesOfWriteInFlight() const {
        return static_cast<std::size_t>(m_filePiece.sent) + m_write.sent;
    }
    // Of the bytes written to the socket (m_nTransfered), those among the last wire_tail bytes
    // the socket carried: the same here, fewer over TLS, whose records add their overhead.
    virtual int64_t PlainOfWireTail(int64_t wire_tail) { return wire_tail; }

    // Wraps a completion so that it holds the object and runs on its strand under m_mutex.
    IoHandler Bind(void (data_session::*method)(const boost::system::error_code&, std::size_t));
    std::function<void(const boost::system::error_code&)> Bind(
        void (data_session::*method)(const boost::system::error_code&));

    void handle_accept(const boost::system::error_code& error);
    void handle_connect(const boost::system::error_code& error);
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const boost::system::error_code& error, std::size_t bytes);
    void handle_limit(const boost::system::error_code& error);
    // A paced download chunk's time has come: it goes.
    void handle_chunk_due(const boost::system::error_code& error);
    void handle_clear_transfer_speed(const boost::system::error_code& error);

    // A handler met an exception: the transfer fails and the connection closes.
    void Abandon();
    // The accept or connect completed: the transfer goes on, or fails with the socket.
    void ChannelOpened(const boost::system::error_code& error);
    void SocketReady();
    void BeginParkedTransfer();
    void StartWriteFront();
    void StartIdlePoll();
    void ArmUploadRead();
    // The gathered block goes to the handler, after the quota and volume tests.
    void DeliverUploadBlock();
    // Seconds to wait for the client to connect (and for a TLS handshake).
    int ConnectLimitSeconds();

    tcp::acceptor m_acceptor;
    // The listener's place in the user's and the address's share of the passive range.
    CPassivePortBudget::Claim m_passiveClaim;
    CShareLevel m_passiveRefused = CShareLevel::None;
    // Since when the session has waited for a client, once the listener is open; whether one
    // came.
    std::optional<std::chrono::steady_clock::time_point> m_passiveWaitingSince;
    bool m_bPassiveListened = false;
    bool m_bClientCame = false;
    tcp::socket m_socket;
    boost::asio::steady_timer m_limitTimer;
    boost::asio::steady_timer m_listenTimer;
    boost::asio::steady_timer m_idleTimer;
    CStdStr m_strDataPeerIp;
    CStdStr m_strCommandPeerIp;
    int64_t m_nLastActiveTime = 0;
    // KB/s of the last speed sample.
    int m_nMeasuredSpeed = 0;
    bool m_bFirstBlock = true;
    // An upload block is gathered here from as many reads as the connection has ready, so that
    // the accounting and the file write are paid per large block rather than per TLS record.
    // It starts small and is not zero-filled: most uploads are small files, and a full-size
    // block cleared and faulted in for each of them cost more than the transfer itself.
    std::vector<char, UninitializedAllocator<char>> m_uploadBuffer;
    std::size_t m_nUploadFill = 0;
    // A read error met while gathering; it ends the upload once the block before it is stored.
    boost::system::error_code m_deferredReadError;
    // An upload block, counted as it arrived, waits for its pace before it goes to the file.
    bool m_bBlockAwaitsPace = false;
    // A write of SendData's chunk, carried on until all of it is on the socket, so that a cut
    // knows how much of it went.
    struct PendingWrite {
        boost::asio::const_buffer buffer;
        std::size_t sent = 0;
        IoHandler handler;
    } m_write;
    // A cut download waits for the client to take what the socket holds (see AwaitTail).
    std::shared_ptr<CSendQueueTail> m_tail;
    // Wire bytes the socket held at its close that never reached the client; -1 while open.
    int64_t m_nLostWireBytes = -1;
    // The cut download's booking waits for the end of AwaitTail, holding its user and session.
    bool m_bCutBookingDue = false;
    int m_nBookingSessionId = -1;
    CUserPin m_tailPin;
    // Download bytes booked as sent so far: only what the client acknowledged.
    int64_t m_nSentReported = 0;
    // A paced download chunk waits here for its time before it leaves: an abort, a quit or a
    // reset meanwhile ends the transfer without it, so no client gets a file ahead of its pace.
    std::string m_heldChunk;
    bool m_bChunkHeld = false;
    bool m_bHeldChunkFirst = false;
    // Bytes since the speed limits were last asked, and whether they were asked at all.
    int64_t m_nUnpacedBytes = 0;
    bool m_bLimitAsked = false;
    // Download bytes the volume test has let through (charged, or waiting in m_nLimitBytes).
    int64_t m_nAdmittedBytes = 0;
    std::deque<std::string> m_sendQueue;
    Timing m_timing;
    // The file piece SendFile is carrying.
    struct FilePiece {
        int fd = -1;
        int64_t offset = 0;
        int64_t left = 0;
        int64_t sent = 0;
    } m_filePiece;
    // A small download sent whole while its transfer began; it completes with the outcome
    // here once the start is booked.
    bool m_bPieceSentAtBegin = false;
    boost::system::error_code m_pieceError;

private:
    bool Listen(const CStdStr& address, int port, bool forward);
    // The listener's place went to another session's PASV: it closes as at its time-out, and
    // the log says why.
    void ListenerGaveWay();
    // Closes the passive listener, gives its port back to the shares and withdraws it from the
    // relay gateway it was published on.
    void CloseListener();
    // True when the control connection came through a relay gateway and the data connection
    // comes from, or goes to, one of that gateway's addresses.
    bool DataPeerIsGateway(const CStdStr& data_peer);
    // The running relay-gateway link the control connection came through, with its record.
    std::shared_ptr<GatewayClient> FindGateway(CGateway& record);
    // The passive port as published on a relay gateway, to be withdrawn when it closes.
    struct GatewayPublication {
        std::weak_ptr<GatewayClient> Link;
        CStdStr Address;
        int Port = 0;
        CStdStr GatewaySide;
    } m_published;
    // Quota and volume test of an upload block; false after the refusal.
    bool AdmitUploadBlock(std::size_t bytes);
    void RefuseQuota();
    void RefuseLimit(int direction);
    // The download volume test of the bytes about to go; false after the refusal.
    bool AdmitDownloadBytes(int length, bool first);
    // Puts a chunk on its way, a download's once the volume limit admits it; 0 after a refusal.
    int QueueChunk(std::string chunk, bool first);
    void AfterTransferBegun() override;
    void CountCutTransfer() override;
    void StoreHeldUpload() override;
    // Carries m_write on from where it stands.
    void WriteOn();
    // Counts what a write under way has put on the socket; its completion will count nothing.
    void TakeWriteInFlight();
    // A cut download whose client may still take what the socket holds keeps the socket (and
    // the object) until the client has acknowledged it, has reset the connection, or TailLimit
    // has passed; only then is it known what arrived. True while that wait runs.
    bool AwaitTail();
    // The wait is over with lost_wire bytes never taken: the socket closes (with a reset when
    // bytes are left) and a cut download waiting for it is booked.
    void EndTail(int64_t lost_wire);
    // Closes the socket, noting first what it holds that will never arrive; discard throws that
    // away with a reset instead of handing it on.
    void CloseSocket(bool discard);
    // Wire bytes written to the socket that will never reach the client.
    int64_t LostWireBytes();
    // Books a cut download from what reached the client: sent bytes, volume charged or given
    // back, statistics.
    void BookCutDownload();
    // An upload block counted as it arrived and never stored is no longer counted, its volume
    // given back.
    void UncountUnstoredUpload();
    // Ends a transfer that nothing pending will end, failed, counting what a write under way
    // has sent.
    void EndUnfinished();
    // A step of a transfer was asked for after the connection closed: the transfer ends, soon.
    void EndClosedTransfer();
    // Sends what the socket takes of the file piece of SendFile now; true when the rest must
    // wait for the socket, false once it is all sent or the send failed (error set).
    bool SendPieceNow(boost::system::error_code& error);
    // Carries on with the file piece of SendFile until it is sent, the socket would block or
    // it fails.
    void ContinueSendFile();
    // The file piece has gone, or failed: the transfer goes on as after a write.
    void CompletePiece(const boost::system::error_code& error);
    void handle_sendfile_wait(const boost::system::error_code& error);
    void ReportStatistics(bool upload);
    void FinalStatistics(bool upload);
    // Paces the block just moved: the transfer goes on at once or after the wait it owes.
    void Pace(int64_t bytes, bool upload);
    // Counts the block in the pacing window under the current grant; the milliseconds it owes
    // before the next may move, 0 or less for none.
    int64_t PaceDelay(int64_t bytes, bool upload);
};
