#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/ip_address.h"
#include "http/web_response.h"
#include "http/web_server.h"
#include "http/web_session.h"

// The pool's judgement of a connection: its place in the HTTP budget, its wait in line for one,
// the refusal of one that finds none, the deadline of its head and the stage it is judged by,
// and giving its place up to a newcomer.

namespace {

// Most bytes of a refused request read off before its answer, so that the close that follows
// does not reset the answer away.
constexpr size_t kMostReadOff = 64 * 1024;

// The refusal of a connection the budget has no place for names whose share was full, on the
// site's "Not now" page (plain text where the site tree lacks it). Its link loads the same
// address again.
std::string NoRoomReply(CShareLevel refused, bool admin_site) {
    const char* why = "The server holds as many connections as it can take.";
    if (refused == CShareLevel::Group) {
        why = "This site holds as many connections as it may take.";
    } else if (refused == CShareLevel::Member) {
        why = "Your address holds as many connections as it may.";
    }
    const std::string text = std::string(why) + " Try again in a few seconds.";
    const CStdStr page = CWebResponse::SitePageOf(
        admin_site, "notnow.html", {{"message", text}, {"back", ""}, {"back_text", "Try again"}});
    const std::string body = page.empty() ? text + "\n" : std::string(page);
    return "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: " +
           std::string(page.empty() ? "text/plain" : "text/html; charset=utf-8") +
           "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

void web_session::start(const CStdStr& client_address, const CStdStr& gateway_name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!client_address.empty()) {
        m_strClientIP = client_address;
    }
    if (!gateway_name.empty()) {
        m_strGateway = gateway_name;
    }
    MarkActive();
    ArmCheck(m_timing.FirstCheck);
    CStdStr address = m_strClientIP;
    if (address.empty()) {
        CStdStr port;
        GetPeerName(address, port);
    }
    // An IPv6 client counts by its /64, as for the other per-address limits.
    m_strAddressKey = g_ClientAddressKey(address);
    m_waitDeadline = std::chrono::steady_clock::now() + m_timing.LongestWait;
    AskForPlace();
}

CConnectionBudget::Site web_session::BudgetSite() const {
    return m_strDomain == Web_Server::kAdminSite ? CConnectionBudget::Site::Administration
                                                 : CConnectionBudget::Site::Domain;
}

void web_session::AskForPlace() {
    // Posted: the newcomer that this connection gives way to holds its own lock.
    auto give_way = [weak = weak_from_this()](CConnectionBudget::Yield why) {
        if (const std::shared_ptr<web_session> session = weak.lock()) {
            boost::asio::post(session->m_strand, [session, why] { session->GiveWay(why); });
        }
    };
    // Posted too: a place may come on any thread, while the budget's caller holds its own lock.
    auto admitted = [weak = weak_from_this()](CConnectionBudget::Ticket ticket) {
        if (const std::shared_ptr<web_session> session = weak.lock()) {
            boost::asio::post(session->m_strand, [session, ticket = std::move(ticket)]() mutable {
                session->Admitted(std::move(ticket));
            });
        }
    };
    CShareLevel refused = CShareLevel::None;
    uint64_t waiting = 0;
    CConnectionBudget& budget = CConnectionBudget::Http();
    m_admission = budget.Acquire(BudgetSite(), m_strDomain, m_strAddressKey, give_way, &refused,
                                 admitted, &waiting);
    if (m_admission) {
        Begin();
        return;
    }
    m_waitRefused = refused;
    if (waiting != 0) {
        // Nothing is read meanwhile: what the client sends waits in the socket for its turn.
        m_nWaiting = waiting;
        ArmWait();
        return;
    }
    // An answer is to a request: a client that has not sent one yet (a browser opens sockets
    // ahead) waits for it, and asks again once it came.
    if (!m_bAskedAgain && RequestWaiting() == 0 &&
        budget.AwaitRequest(BudgetSite(), m_strAddressKey)) {
        m_bAwaitingRequest = true;
        ArmWait();
        return;
    }
    RefuseNoRoom(refused);
}

int web_session::RequestWaiting() {
    char byte = 0;
    const ssize_t peeked = ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        return 1;
    }
    if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return -1;
    }
    return 0;
}

void web_session::StopAwaitingRequest() {
    if (std::exchange(m_bAwaitingRequest, false)) {
        CConnectionBudget::Http().StopAwaitingRequest(BudgetSite(), m_strAddressKey);
    }
}

void web_session::RefuseNoRoom(CShareLevel refused) {
    // Only a request is answered: a client that sent none is closed on without a word, so that
    // no refusal waits in its socket for a request it sends once the crowd has gone. A TLS
    // client is only closed on: the handshake alone would cost more than the refusal.
    if (!m_bUseSSL && RequestWaiting() > 0) {
        std::string dropped(kMostReadOff, '\0');
        ::recv(m_socket.native_handle(), dropped.data(), dropped.size(), MSG_DONTWAIT);
        const std::string reply = NoRoomReply(refused, m_strDomain == Web_Server::kAdminSite);
        ::send(m_socket.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close();
}

void web_session::ArmWait() {
    m_waitTimer.expires_after(m_timing.WaitCheck);
    m_waitTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_wait(error);
        }));
}

void web_session::handle_wait(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing || (m_nWaiting == 0 && !m_bAwaitingRequest)) {
        return;
    }
    // A client that went while it waited gives its place in line up.
    const int request = RequestWaiting();
    if (request < 0) {
        Close();
        return;
    }
    if (m_bAwaitingRequest && request > 0) {
        StopAwaitingRequest();
        m_bAskedAgain = true;
        AskForPlace();
        return;
    }
    if (std::chrono::steady_clock::now() >= m_waitDeadline) {
        // Unless its place came meanwhile, and is on its way here.
        if (m_nWaiting != 0 && !CConnectionBudget::Http().StopWaiting(m_nWaiting)) {
            return;
        }
        m_nWaiting = 0;
        StopAwaitingRequest();
        RefuseNoRoom(m_waitRefused);
        return;
    }
    if (m_nWaiting != 0) {
        CConnectionBudget::Http().Serve();
    }
    ArmWait();
}

void web_session::Admitted(CConnectionBudget::Ticket ticket) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A connection that closed meanwhile gives the place back with the ticket.
    if (m_nWaiting == 0 || m_bClosing) {
        return;
    }
    m_nWaiting = 0;
    m_waitTimer.cancel();
    if (!ticket) {
        RefuseNoRoom(m_waitRefused);
        return;
    }
    m_admission = std::move(ticket);
    Begin();
}

bool web_session::ClaimAccountPlace(const CStdStr& account) {
    return m_admission.SignedIn(account);
}

bool web_session::ClaimLongPlace() { return m_admission.BeginLong() == CShareLevel::None; }

void web_session::GiveWay(CConnectionBudget::Yield why) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bSocketClosed) {
        return;
    }
    if (m_bHandlerBusy) {
        // The handler owns the request on a worker: the connection gives way once it returns.
        m_bYieldPending = true;
        m_pendingYield = why;
        return;
    }
    if (!m_bClosing && TellWhyGaveWay(why)) {
        // The client reads why before the connection closes.
        return;
    }
    Close();
    // Its place is another's now: nothing of it waits any longer for a client that does not read.
    CloseSocketNow();
}

bool web_session::TellWhyGaveWay(CConnectionBudget::Yield why) {
    // A head that never came says nothing worth a line; a request whose body had begun, or
    // whose answer the client read too slowly, does.
    const auto last_byte = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - m_lastActive);
    const auto arrival = m_pWebServer->RequestArrival();
    if (arrival == Web_Server::Arrival::Head) {
        return false;
    }
    if (why == CConnectionBudget::Yield::OverPart) {
        return m_pWebServer->OnGaveWay(Web_Server::GaveWay::OverPart, last_byte, 0,
                                       std::chrono::seconds(0));
    }
    if (arrival == Web_Server::Arrival::Body) {
        return m_pWebServer->OnGaveWay(Web_Server::GaveWay::SlowForm, last_byte, 0,
                                       std::chrono::seconds(0));
    }
    const CFloorRate floor = CConnectionBudget::Http().Floor();
    return m_pWebServer->OnGaveWay(Web_Server::GaveWay::BelowFloor, last_byte,
                                   floor.bytes_per_second,
                                   std::chrono::duration_cast<std::chrono::seconds>(floor.window));
}

void web_session::ArmDeadline(std::chrono::steady_clock::time_point deadline) {
    m_headDeadline = deadline;
    m_headTimer.expires_at(m_headDeadline);
    m_headTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_head_limit(error);
        }));
}

void web_session::handle_head_limit(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // While the handler reads on a worker, its return looks at the request.
    if (error || m_bClosing || m_bRequestSettled || m_bHandlerBusy) {
        return;
    }
    CheckHead();
}

void web_session::CheckHead() {
    if (m_bRequestSettled || m_bClosing) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    switch (m_pWebServer->RequestArrival()) {
        case Web_Server::Arrival::Settled:
            m_bRequestSettled = true;
            m_headTimer.cancel();
            m_admission.HeadComplete();
            TellTurn();
            return;
        case Web_Server::Arrival::Upload:
            // No time bounds the upload of a file: while the pool is full, a body below the
            // floor rate is idle and may give way; while it has room, a slow link is served.
            if (!m_bBodyArriving) {
                m_bBodyArriving = true;
                m_headTimer.cancel();
                m_admission.HeadComplete();
            }
            return;
        case Web_Server::Arrival::Head:
        case Web_Server::Arrival::Body:
            if (now >= m_headDeadline) {
                // The client learns why, unless its TLS handshake never ended.
                if (!Secure() || m_bHandshakeDone) {
                    m_pWebServer->OnRequestLate();
                }
                Close();
            }
            return;
    }
}
