#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "config/domain_log.h"
#include "core/std_string.h"
#include "core/unit_activity.h"
#include "domain/session_interfaces.h"
#include "sftp/sftp_process.h"
#include "sftp/sftp_receive_window.h"
#include "sftp/ssh_identification.h"
#include "sftp/ssh_startups.h"
#include "sftp/ssh_thread_slots.h"

class ISshEventSink;

// The server side of one SSH connection of an SFTP listener. The set-up (address checks,
// registration, host keys, binding the socket to an SSH session) runs on the accepting thread;
// the key exchange, the authentication and the SFTP requests then run on a thread of the
// session's own, which hands the requests to a request worker (file reads and writes) of its
// own. Only the session thread (or the set-up before it) calls into the SSH library; a close
// from any other thread shuts the TCP connection down, which ends the thread's blocked call.
//
// Held by shared_ptr: the session thread and the close handler each keep it alive, so the object
// goes once the session is deregistered and its thread has finished.
class SFTPsession : public SFTP_Session_Interface,
                    public std::enable_shared_from_this<SFTPsession> {
public:
    using tcp = boost::asio::ip::tcp;

    static constexpr int kAuthMessageLimit = 12;
    static constexpr size_t kMaxCredentialLength = 255;
    // The most the read of the first packet takes; that read opens the client's window as far.
    static constexpr uint32_t kReadSize = CSftpReceiveWindow::kStart;
    // The read buffer's size: the reads that open the window ask for as much.
    static constexpr uint32_t kReadBufferSize = CSftpReceiveWindow::kBudget;
    // Channel writes of one reply before it is given up; a write that waits for the client's
    // window in vain returns having written nothing.
    static constexpr int kWritesPerReply = 100;
    // The wait for the first SFTP packet when the user has no idle time-out.
    static constexpr int kFirstPacketMs = 30000;
    // Replies wait for those of the requests already arriving, at most this many rounds of the
    // request worker and this long, so that they leave in one packet rather than a packet each.
    static constexpr int kDeferredReads = 16;
    static constexpr int kDeferredReplyWaitMs = 20;
    // Replies gathered to this size leave at once; a download's replies go out in whole
    // packets of the size OpenSSH's and paramiko's clients take (also a multiple of smaller
    // ones).
    static constexpr size_t kPushBytes = 256 * 1024;
    static constexpr size_t kPacketBytes = 32 * 1024;
    // What arrives is handed to the request worker in pieces of this size, or sooner when
    // nothing more is ready.
    static constexpr size_t kHandOverBytes = 256 * 1024;
    static constexpr size_t kMaxArrived = 2 * kHandOverBytes;
    // What the library held is read in pieces of this size: the read buffer's pages beyond it
    // are never touched.
    static constexpr size_t kHeldReadSize = 64 * 1024;
    // The session thread gives its heap's free end back once it has waited this long with
    // nothing to do after this much went through it (as the request worker does).
    static constexpr int kIdleTrimWaitMs = 200;
    static constexpr size_t kTrimAfterBytes = 1024 * 1024;
    // A client that talks has exchanged keys long before the first limit from its place's being
    // given, and a person has typed the password before the second from its connection: the time
    // it waited in line for a place counts against the login.
    static constexpr std::chrono::milliseconds kKeyExchangeGrace{10000};
    static constexpr std::chrono::milliseconds kLoginGrace{60000};
    // How long a session that gives way to another account has to end itself and tell its client
    // why, before its connection is shut down.
    static constexpr std::chrono::milliseconds kGiveWayWait{2000};

    SFTPsession(CStdStr domain, CStdStr client_address);
    ~SFTPsession() override;

    SFTPsession(const SFTPsession&) = delete;
    SFTPsession& operator=(const SFTPsession&) = delete;

    // Takes the accepted socket, runs the set-up and starts the session thread; a refused or
    // failed session is closed instead. The object must be held by a shared_ptr.
    void createthread(std::unique_ptr<tcp::socket> socket) override;
    void close() override;

    // The checks and the admission among the connections logging in, then the set-up; false
    // when the connection ends, or waits for a place (it then asks again on its own).
    bool init_session();
    bool CheckIpBlocked(const CStdStr& address);
    void GetClientSockInfo(CStdStr& address, CStdStr& port);
    void GetServerSockInfo(CStdStr& address, CStdStr& port);
    // The connection's own lines: its start, sign-in and end. Only the sign-in, and the end of a
    // signed-in session, are kept past the log's size cap: any client can connect at will.
    void AddToDomainLog(const CStdStr& text, int category,
                        CDomainLog::Cap cap = CDomainLog::Cap::Applies);

    // Authentication.
    bool authenticate();
    bool ssh_check_user();
    bool ssh_check_public_key();
    // The reason an address under a block is refused, and what the client is told with it.
    CStdStr BlockedReason() const;
    static CStdStr BlockedClientText(const CStdStr& reason, int seconds);
    // After the failed login that blocked the address was answered: the session's reason and
    // its disconnect say that the address is blocked, and for how long.
    void EndBlockedSession();
    // Appends the RSA and DSA keys of an authorised-key file, normalised for comparison; with
    // skipped_kinds, also the kinds of the lines that hold no such key (SkippedKeyKinds).
    static void ReadAllPublicKeys(const CStdStr& path, std::vector<CStdStr>& keys,
                                  std::vector<CStdStr>* skipped_kinds = nullptr);
    // The kinds of key named on the lines of an authorised-key text that hold no RSA or DSA key,
    // each once, in the order of the lines: the word before the key text ("ssh-ed25519"), or
    // "text without a key". Blank lines and comments name none; at most a few are named, each
    // in printable characters and bounded, as they go to the domain log.
    static std::vector<CStdStr> SkippedKeyKinds(const std::string& text);
    // The key text without "=", "-", CR, LF and tab, as keys are compared.
    static CStdStr NormalizeKeyText(const CStdStr& key);
    // The session limits once the channel is open; true admits and records the login. A login
    // the account's limits refuse ends with a disconnect that tells the client why.
    bool CheckUserAdmission();

    // The session thread and the request loop.
    void start();
    bool handle_client();
    // Answers the SFTP requests after the first packet until the session ends: the request
    // worker answers them while this thread reads, decrypts and writes.
    bool ServeRequests();
    static int OnChannelData(ssh_session session, ssh_channel channel, void* data, uint32_t len,
                             int is_stderr, void* userdata);
    // Appends to the arrived requests the held bytes of the library's channel buffer; false when
    // the channel failed.
    bool TakeHeldData(int held);
    // Opens the client's window further when the session has room for what it may send:
    // `unanswered` bytes were taken and not answered yet; `replies_held` the replies not yet
    // sent. What arrives meanwhile is taken.
    void OpenWindow(size_t unanswered, size_t replies_held);
    ssh_channel recv_channel();
    // One channel read of at most kReadSize bytes, appended to out; timeout_ms -1 waits
    // without limit.
    bool ssh_pop_data(CStdStr& out, int timeout_ms);
    // Writes the replies and waits until they have left for the client, so that no more
    // requests are read while replies are still queued.
    bool Push(const char* data, size_t size);
    bool PushPiece(const char* data, size_t size);
    // Whether the client's next bytes have already reached this host.
    bool RequestsWaiting() const;
    void handle_close(const boost::system::error_code& error);

    CStdStr GetCloseReason();
    long GetConnectionId() const { return m_nConnectionId; }

    // Tests shorten the first-packet wait; 0 restores kFirstPacketMs.
    static void SetFirstPacketWait(int milliseconds);
    // Tests shorten the grace times; 0 restores the defaults.
    static void SetLoginGrace(std::chrono::milliseconds key_exchange,
                              std::chrono::milliseconds login);

private:
    struct AuthState {
        int messages = 0;
        bool settings_read = false;
        bool key_auth_enabled = false;
        bool password_required = true;
    };

    void SetCloseReason(const CStdStr& reason);
    // Loads the RSA host key (creating the default one when missing) and, unless switched off,
    // the ECDSA one, and hands them to the bind.
    bool LoadHostKeys();
    void ApplyAlgorithmOptions();
    // Takes the place of a connection still logging in; false with a close reason when there
    // is none, or false while it waits for one (m_bWaitingForPlace, asked again on a timer), in
    // line or, before the client's identification has come, for it.
    bool AdmitStartup();
    // Asks again on the timer.
    void WaitForPlace();
    // Sends the server's identification once the connection is let in or told to wait.
    void SendIdentification();
    void AskAgainForPlace(const boost::system::error_code& error);
    // Whether the client has closed its side (or the connection failed) while it waited.
    bool ClientHungUp() const;
    // Once admitted: registration, the log line, host keys and the binding of the socket.
    bool SetUpAdmitted();
    // Starts the session thread once ready; else ends the connection, unless its refusal ends
    // it or it waits for a place.
    void Launch(bool ready);
    // Sends the client the disconnect that says why, before any key exchange, without the
    // listener's thread waiting for it to be read; the session closes once it was.
    void RefuseBeforeExchange(uint32_t code, const CStdStr& client_text);
    // Before the key exchange: when no account of the domain could get a running session's
    // place from this address, the client is told so in a disconnect and true is returned;
    // nothing is gained by asking for its password.
    bool RefuseWithoutSlot();
    // Ends the login phase once the credentials are proved: the place among the connections
    // logging in is given back and one among the running sessions taken. False with a close
    // reason, and the client's disconnect message saying why, when there is none; the
    // connection then keeps its place among those logging in until it ends.
    bool AdmitLoggedIn();
    // Reads the client's messages up to the opening of its first channel, which it leaves
    // unanswered: a client refused a running session's place after its login learns why in the
    // disconnect that follows, which clients report as an end of the session, not as a wrong
    // password.
    void AwaitFirstChannel();
    // Lets the next packet the library writes leave at once rather than wait in its buffer.
    void LetNextPacketLeave();
    // Refuses the login for the result of the account's limits (limit: the one reached): raises
    // its event, sets the close reason and the text of the disconnect that ends the session.
    void RefuseAdmission(ISshEventSink& events, int result, int limit);
    // After the disconnect of a login the account's limits refused: waits, for a short while,
    // until the client has closed its side, then shuts the connection down.
    void AwaitRefusedClient();
    // Ends this connection so that a newcomer can take its place.
    void GiveWay(CSshStartups::GiveWay why);
    // Ends this idle session so that an account running none can take its place.
    void GiveWayToAccount(const CSshThreadSlots::GaveWay& why);
    // How the session may give way to an account running none: never where the administrator
    // set the account a session limit of their own.
    CSshThreadSlots::Yielding SessionYielding();
    void ArmLoginGrace(std::chrono::steady_clock::duration delay);
    void handle_login_grace(const boost::system::error_code& error);
    // Whether the calling thread may use the SSH objects now.
    bool OwnsSshObjects() const;
    bool IsPending(const AuthState& state) const;
    void PasswordSteps(ssh_message message, const CStdStr& password, AuthState& state);
    void PublicKeySteps(ssh_message message, AuthState& state);
    void ReadUserSettings(AuthState& state);
    void ShutdownConnection();
    // Frees the SSH library's objects and the session's buffers; by the thread that may use them.
    void FreeSshObjects();
    // Answers every message that arrives while the SFTP channel runs: a second channel or
    // a shell or exec request is refused at once instead of waiting in the library's queue.
    static int RefuseMessage(ssh_session session, ssh_message message, void* data);
    // The library's report of how far the key exchange has come: the identification, the
    // client's key exchange init and its NEWKEYS are steps of the login.
    static void OnConnectStatus(void* userdata, float status);
    // Idle time-out of the user in milliseconds; -1 without one.
    int IdleTimeoutMs() const;

    std::recursive_mutex m_closeLock;
    ssh_session m_session = nullptr;
    ssh_bind m_bind = nullptr;
    ssh_channel m_channel = nullptr;
    // The accepted connection's descriptor, taken out of the I/O service: the SSH library polls
    // the connection itself, and a descriptor still in the service's epoll set would wake its
    // workers at every packet. Kept (and closed) here to shut the connection down from another
    // thread; -1 when there is none.
    int m_nSocketFd = -1;
    // The server's identification, sent once the connection was let in or told to wait; the
    // library, bound to the stand-in first, sends its own there. Empty before.
    CStdStr m_strIdentification;
    CSshIdentificationSink m_sink;
    tcp::endpoint m_peerEndpoint;
    tcp::endpoint m_localEndpoint;
    CStdStr m_strDomain;
    std::atomic<bool> m_bClosing{false};
    bool m_bLoggedIn = false;
    CStdStr m_strUser;
    CStdStr m_strPassword;
    CStdStr m_strFirstPacket;
    long m_nConnectionId = 0;
    CStdStr m_strClientPort;
    CStdStr m_strLocalAddress;
    CStdStr m_strLocalPort;
    ssh_sftp_process m_process;
    // Set by the channel's data callback: data came, and some of it was left in the library
    // because the worker had no room.
    bool m_bActivity = false;
    bool m_bChannelHeld = false;
    // Set while OpenWindow reads: the data callback takes everything then, however much the
    // session holds, as the read has nowhere to put it.
    bool m_bTakeAll = false;
    CSftpReceiveWindow m_window;
    // Requests received and not yet handed to the worker.
    CStdStr m_strArrived;
    ssh_channel_callbacks_struct m_channelCallbacks{};
    ssh_callbacks_struct m_sessionCallbacks{};
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timerClose;
    // Ends a connection that has not logged in within the grace times; strand only.
    boost::asio::steady_timer m_timerGrace;
    // Asks again for a place among the connections logging in, while the pool is full.
    boost::asio::steady_timer m_timerPlace;
    std::chrono::steady_clock::time_point m_connectedAt;
    // When the key exchange must have ended; set as the session thread starts.
    std::chrono::steady_clock::time_point m_keyExchangeDeadline;
    // The client's identification has come (the library's connection status says so).
    std::atomic<bool> m_bIdentified{false};
    std::atomic<bool> m_bKeysExchanged{false};
    std::atomic<bool> m_bAuthenticated{false};
    int m_nIdleTimeout = 0;
    std::atomic<int> m_nEnded{0};
    // The client ended the channel itself, which the exit status reports as success.
    bool m_bClientEnded = false;
    // While the request loop runs, its wake-up (m_closeLock): a session giving way to another
    // account is woken to end itself, with the text its client is told.
    int m_nWakeFd = -1;
    std::atomic<bool> m_bGivingWay{false};
    CStdStr m_strGaveWayText;
    // The account's limits refused the login: the session ends with a disconnect saying why,
    // not with a channel close and a failed exit status.
    bool m_bRefusedAtLogin = false;
    // The read buffer, mapped of its own so that pages the reads never reach stay untouched
    // and all of it goes back to the system with the session. From the heap, a block this large
    // would raise the allocator's bar for blocks mapped of their own, and the session's large
    // buffers would then stay in its thread's heap once freed.
    static void UnmapReadBuffer(void* buffer);
    std::unique_ptr<char, void (*)(void*)> m_readBuffer{nullptr, &SFTPsession::UnmapReadBuffer};
    CStdStr m_strCloseReason;
    CStdStr m_strOfferedKey;
    CStdStr m_strListKey;
    CStdStr m_strClientIdentification;
    bool m_bKeyAccepted = false;
    bool m_bKeySigned = false;
    bool m_bPasswordAccepted = false;
    // The account store did not answer a login check: the session ends with a reason the client
    // shows, and no failed try is counted.
    bool m_bStoreUnreachable = false;
    // The failed login just answered blocked the client's address: the session ends, saying so.
    bool m_bBlockedAtLogin = false;
    std::vector<CStdStr> m_vecAuthorizedKeys;
    CStdStr m_strClientAddress;
    // The software name of the identification string the server sends.
    CStdStr m_strBanner;
    // The thread that may use the SSH objects: the set-up's, then the session thread's.
    std::atomic<std::thread::id> m_sshOwner;
    CSshStartups::Ticket m_startup;
    // Its place in the line of those waiting for that place, while it waits.
    CSshStartups::Turn m_placeTurn;
    bool m_bWaitingForPlace = false;
    CSshThreadSlots::Slot m_slot;
    // When the session last had a request, and whether one or a transfer is under way; the
    // running sessions' budget reads it.
    std::shared_ptr<CUnitActivity> m_activity = std::make_shared<CUnitActivity>();
    // Refused a place among the connections logging in: the connection ends once the client has
    // read why.
    bool m_bRefusing = false;

    static inline std::atomic<int> ms_nFirstPacketWaitMs{kFirstPacketMs};
    static inline std::atomic<int64_t> ms_nKeyExchangeGraceMs{kKeyExchangeGrace.count()};
    static inline std::atomic<int64_t> ms_nLoginGraceMs{kLoginGrace.count()};
};

// The session factory of the SFTP listeners (g_RegisterSftpSessionFactory): a session for a
// connection of the domain, to be handed its socket with createthread. client_address is the
// real client's address as the listener found it, or empty to take the socket's peer. Null when
// it cannot be made.
std::shared_ptr<SFTP_Session_Interface> g_CreateSftpSession(const CStdStr& domain,
                                                            const CStdStr& client_address);
