#include "sftp/sftp_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <libssh/ssh2.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "accounts/user_manager.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "sftp/socket_arrivals.h"
#include "sftp/ssh_refusal.h"

namespace {

// A refused client's side of the connection is waited for this long at most.
constexpr auto kRefusalWait = std::chrono::milliseconds(2000);

// Why a session got no running session's place: for the log, and for the client.
struct SlotRefusal {
    CStdStr reason;
    CStdStr client;
};

SlotRefusal SlotRefusalTexts(CSshThreadSlots::Refusal why, const CStdStr& domain,
                             const CStdStr& user) {
    SlotRefusal texts;
    switch (why) {
        case CSshThreadSlots::Refusal::Account:
            texts.reason.Format(
                "The account %s runs %d SSH sessions, its share of the places the other "
                "accounts leave; no more are admitted until one ends.",
                user.c_str(), CSshThreadSlots::Process().Running(domain, user));
            texts.client =
                "Too many SSH sessions of this account are running. Try again when one has "
                "ended.";
            break;
        case CSshThreadSlots::Refusal::Domain:
            texts.reason.Format(
                "The accounts of the domain run %d SSH sessions, as many as its share of the "
                "places allows them; no more are admitted until one ends.",
                CSshThreadSlots::Process().Running(domain));
            texts.client =
                "Too many SSH sessions of this domain are running. Try again when one has ended.";
            break;
        case CSshThreadSlots::Refusal::Address:
            texts.reason = "Too many SSH sessions from this address are running.";
            texts.client =
                "Too many SSH sessions from your address are running. Try again when one has "
                "ended.";
            break;
        case CSshThreadSlots::Refusal::Total:
        case CSshThreadSlots::Refusal::None:
            texts.reason = "Too many SSH sessions are running.";
            texts.client = "Too many SSH sessions are running. Try again later.";
            break;
    }
    return texts;
}

// Why a connection still logging in was ended for a newcomer, for the log.
CStdStr GiveWayText(CSshStartups::GiveWay why) {
    switch (why) {
        case CSshStartups::GiveWay::StuckInKeyExchange:
            return "Gave way to a newer connection: no key exchange in time.";
        case CSshStartups::GiveWay::SilentAfterKeyExchange:
            return "Gave way to a newer connection: no authentication request in time after the "
                   "key exchange.";
        case CSshStartups::GiveWay::AuthenticationOverran:
            return "Gave way to a newer connection: no login within the time a person takes to "
                   "type a password.";
        case CSshStartups::GiveWay::BeyondAddressShare:
            return "Gave way to a newer connection: its address held more than its share of the "
                   "places of connections logging in.";
        case CSshStartups::GiveWay::BusiestBlock:
            return "Gave way to a newer connection: the places of connections logging in were "
                   "full, and its address block held the most of them.";
        case CSshStartups::GiveWay::BusiestAddress:
            return "Gave way to a newer connection: the places of connections logging in were "
                   "full, and its address held the most of those of its address block.";
        case CSshStartups::GiveWay::BusiestDomain:
            return "Gave way to a newer connection of another domain: the places of connections "
                   "logging in were full, and this domain's port held more than an equal part "
                   "of them; of its connections this one had made the least progress.";
        case CSshStartups::GiveWay::BlockOverEqualPart:
            return "Gave way to a newer connection while logging in: the places of connections "
                   "logging in were full, and its address block held more than an equal part of "
                   "the domain's; of its connections this one had made the least progress.";
        case CSshStartups::GiveWay::AddressOverEqualPart:
            return "Gave way to a newer connection while logging in: the places of connections "
                   "logging in were full, and its address held more than an equal part of its "
                   "address block's; of its connections this one had made the least progress.";
        case CSshStartups::GiveWay::IdlestOfEqualHolders:
            return "Gave way to a newer connection: the places of connections logging in were "
                   "full, each address holding as few of them, and its client had gone "
                   "longest without a step of its login.";
    }
    return "Gave way to a newer connection.";
}

// Why a connection got no place among those logging in: for the log, and for the client.
SlotRefusal StartupRefusalTexts(CSshStartups::Refusal why) {
    SlotRefusal texts;
    switch (why) {
        case CSshStartups::Refusal::Address:
            texts.reason = "Too many SSH connections from this address are logging in.";
            texts.client =
                "Too many SSH connections from your address are logging in. Try again when one "
                "has logged in.";
            break;
        case CSshStartups::Refusal::HeldBack:
            texts.reason =
                "The address is held back: too many of its SSH connections ended without a "
                "login.";
            texts.client =
                "Too many SSH connections from your address ended without a login. Try again "
                "later.";
            break;
        case CSshStartups::Refusal::EarlyDrop:
            texts.reason =
                "Many SSH connections are logging in, and this address has one logging in "
                "already.";
            texts.client = "Too many SSH connections are logging in. Try again later.";
            break;
        case CSshStartups::Refusal::Full:
        case CSshStartups::Refusal::Waiting:
        case CSshStartups::Refusal::Unidentified:
        case CSshStartups::Refusal::None:
            texts.reason = "Too many SSH connections are logging in, and none gave way.";
            texts.client = "Too many SSH connections are logging in. Try again later.";
            break;
    }
    return texts;
}

}  // namespace

void SFTPsession::AskAgainForPlace(const boost::system::error_code& error) {
    m_bWaitingForPlace = false;
    if (error || m_bClosing) {
        m_placeTurn.Release();
        return;
    }
    // Without a place in line the pool is asked again only once the identification has come, or
    // its time is up.
    if (!m_placeTurn && !ClientHungUp() &&
        g_PeekSshIdentification(m_nSocketFd) == CIdentificationSeen::Partial &&
        std::chrono::steady_clock::now() - m_connectedAt < CSshStartups::kIdentificationAge) {
        WaitForPlace();
        return;
    }
    if (ClientHungUp()) {
        // Its place in the line goes to whoever came after it.
        m_placeTurn.Release();
        SetCloseReason(
            "The client left while it waited for a place among the connections "
            "logging in.");
        close();
        return;
    }
    m_sshOwner = std::this_thread::get_id();
    bool ready = false;
    try {
        ready = AdmitStartup() && SetUpAdmitted();
    } catch (const std::exception&) {
        ready = false;
    }
    Launch(ready);
}

bool SFTPsession::AdmitStartup() {
    CSshStartups::Refusal why = CSshStartups::Refusal::None;
    // A newcomer may wait for a place of a full pool, for a while; one that waited takes the
    // place kept for it, however late it comes for it.
    const auto waited = std::chrono::steady_clock::now() - m_connectedAt;
    const bool may_wait = waited < CSshStartups::kLongestWait;
    const CIdentificationSeen seen = g_PeekSshIdentification(m_nSocketFd);
    m_startup = CSshStartups::Process().Admit(
        m_strClientAddress,
        [weak = weak_from_this()](CSshStartups::GiveWay reason) {
            if (const std::shared_ptr<SFTPsession> session = weak.lock()) {
                session->GiveWay(reason);
            }
        },
        why,
        // The library reads the socket itself: bytes the kernel holds unread are the server's
        // to answer. The descriptor stays open as long as the place is held (see the destructor).
        [socket = m_nSocketFd] { return g_HasUnreadBytes(socket); },
        may_wait || m_placeTurn ? &m_placeTurn : nullptr,
        {m_strDomain, seen == CIdentificationSeen::Whole, [this] { SendIdentification(); }});
    if (why == CSshStartups::Refusal::Waiting && !may_wait) {
        why = CSshStartups::Refusal::Full;
    }
    if (why == CSshStartups::Refusal::Unidentified) {
        if (seen == CIdentificationSeen::Partial && waited < CSshStartups::kIdentificationAge) {
            WaitForPlace();
            return false;
        }
        // No client of the protocol: it is not told, only let go.
        SetCloseReason(
            "Every place of connections logging in was taken, and the client sent no SSH "
            "identification within 2 seconds of connecting.");
        return false;
    }
    if (why == CSshStartups::Refusal::Waiting) {
        WaitForPlace();
        return false;
    }
    m_placeTurn.Release();
    if (!m_startup) {
        const SlotRefusal refusal = StartupRefusalTexts(why);
        SetCloseReason(refusal.reason);
        RefuseBeforeExchange(SSH2_DISCONNECT_TOO_MANY_CONNECTIONS, refusal.client);
        return false;
    }
    if (seen == CIdentificationSeen::Whole) {
        // Its first step is made, though the library reads it only once the session thread runs.
        m_bIdentified = true;
        m_startup.Reached(CSshStartups::Stage::Identified);
    }
    return true;
}

void SFTPsession::SendIdentification() {
    if (!m_strIdentification.empty()) {
        return;
    }
    // A client waiting for its place then waits in its key exchange rather than for the server
    // to say anything; one that has gone is let go at its next turn.
    const CStdStr identification = g_SshIdentificationLine(m_strBanner);
    if (g_SendSshIdentification(m_nSocketFd, identification)) {
        m_strIdentification = identification;
    }
}

void SFTPsession::WaitForPlace() {
    m_bWaitingForPlace = true;
    m_timerPlace.expires_after(CSshStartups::kAskAgainAfter);
    m_timerPlace.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->AskAgainForPlace(error);
        }));
}

bool SFTPsession::ClientHungUp() const {
    pollfd watched{m_nSocketFd, POLLRDHUP, 0};
    return m_nSocketFd >= 0 && ::poll(&watched, 1, 0) > 0 &&
           (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SFTPsession::RefuseBeforeExchange(uint32_t code, const CStdStr& client_text) {
    // The listener's thread does not wait for the client to read it: a flood is refused here,
    // connection after connection. The connection ends once the client has read it.
    const int watched = ::fcntl(m_nSocketFd, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
        m_bRefusing = true;
        g_SendSshRefusalAsync(
            g_io_service(), watched,
            g_SshRefusalBytes(m_strBanner, code, client_text, m_strIdentification.empty()),
            kRefusalWait, [self = shared_from_this()] { self->close(); });
    }
}

bool SFTPsession::RefuseWithoutSlot() {
    const CSshThreadSlots::Refusal why =
        CSshThreadSlots::Process().Peek(m_strClientAddress, m_strDomain);
    if (why == CSshThreadSlots::Refusal::None) {
        return false;
    }
    m_startup.Excuse();
    const SlotRefusal refusal = SlotRefusalTexts(why, m_strDomain, m_strUser);
    SetCloseReason(refusal.reason);
    g_SendSshRefusal(m_nSocketFd,
                     g_SshRefusalBytes(m_strBanner, SSH2_DISCONNECT_TOO_MANY_CONNECTIONS,
                                       refusal.client, m_strIdentification.empty()),
                     kRefusalWait);
    return true;
}

void SFTPsession::AwaitRefusedClient() {
    if (m_bRefusedAtLogin && m_nSocketFd >= 0) {
        // The client's SFTP packets may still arrive: closing with them unread would reset the
        // connection, and the client could lose the disconnect that says why.
        g_AwaitClientClose(m_nSocketFd, kRefusalWait);
        ShutdownConnection();
    }
}

bool SFTPsession::AdmitLoggedIn() {
    CSshThreadSlots::Refusal why = CSshThreadSlots::Refusal::None;
    m_activity->Touch();
    m_slot = CSshThreadSlots::Process().Acquire(m_strClientAddress, m_strDomain, m_strUser, why,
                                                SessionYielding());
    // The credentials are proved: whatever follows, the address earns no penalty.
    m_startup.Excuse();
    if (!m_slot) {
        const SlotRefusal refusal = SlotRefusalTexts(why, m_strDomain, m_strUser);
        SetCloseReason(refusal.reason);
        // Keys are in force now: the library's disconnect carries the text, under its own
        // reason code. Until it is sent the connection keeps its place among those logging in,
        // and its grace time.
        ssh_session_set_disconnect_message(m_session, refusal.client.c_str());
        return false;
    }
    m_bAuthenticated = true;
    m_startup.Release();
    boost::asio::post(m_strand, [self = shared_from_this()] { self->m_timerGrace.cancel(); });
    return true;
}

void SFTPsession::GiveWay(CSshStartups::GiveWay why) {
    SetCloseReason(GiveWayText(why));
    close();
}

CSshThreadSlots::Yielding SFTPsession::SessionYielding() {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (!users.valid() || users->GetSessionLimit(m_strUser) > 0) {
        return {};
    }
    return {[weak = weak_from_this()](const CSshThreadSlots::GaveWay& why) {
                if (const std::shared_ptr<SFTPsession> session = weak.lock()) {
                    session->GiveWayToAccount(why);
                }
            },
            m_activity};
}

void SFTPsession::GiveWayToAccount(const CSshThreadSlots::GaveWay& why) {
    CStdStr reason;
    reason.Format(
        "Gave way to an account that ran no SSH session: the account %s ran %d of its domain's "
        "%d sessions, more than an equal part, and of them this session had gone longest without "
        "a request (%lld seconds)%s.",
        why.account.c_str(), why.account_sessions, why.domain_sessions,
        static_cast<long long>(why.idle.count()),
        why.working ? ", though a request or transfer of it was under way" : "");
    SetCloseReason(reason);
    {
        std::lock_guard<std::recursive_mutex> lock(m_closeLock);
        if (m_nWakeFd >= 0 && !m_bClosing) {
            // The session thread ends the session itself, so that the client is told why; the
            // connection is shut down if it has not within a while.
            m_strGaveWayText =
                "Your session was closed for another account of the domain: yours held more than "
                "an equal part of its sessions. Try again later.";
            m_bGivingWay = true;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_nWakeFd, &one, sizeof(one));
            boost::asio::post(m_strand, [self = shared_from_this()] {
                self->m_timerGrace.expires_after(kGiveWayWait);
                self->m_timerGrace.async_wait(boost::asio::bind_executor(
                    self->m_strand, [self](const boost::system::error_code& error) {
                        if (!error) {
                            self->close();
                        }
                    }));
            });
            return;
        }
    }
    // From another thread: the connection is shut down, and the session thread ends as at any
    // close, booking what the session did.
    close();
}
