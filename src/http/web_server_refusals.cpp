/*
 * Answers and logs requests that are turned away or stopped: bad or oversized input, blocked
 * addresses, full places, and connections that gave way to newer ones. The form of the answer
 * follows who asked, with JSON for a page's script and a page, plain text or a redirect to sign-in
 * for others. RefuseForNowAs is the common end of the refusals that invite another try, and makes
 * that choice for them. Where an upload is stopped or a body is still to come, the long-body,
 * blocked-address and gave-way paths drain the input so that the client can read the answer.
 */
#include "http/web_server.h"

#include <cstdio>
#include <string>

#include "config/domain_log.h"
#include "core/global_function.h"
#include "domain/connection_manager.h"
#include "http/web_request_text.h"
#include "http/web_server_shared.h"

// The requests the handler refuses or gives up: why, to the client and in the domain log.

using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;

namespace {

// The text as a JSON string's contents.
std::string json_text(const CStdStr& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes six characters and the closing NUL, so eight bytes are enough. The
            // value is below 0x20 here, so its cast to unsigned cannot widen a sign bit.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Logs the reason in every case, but answers only an upload still arriving that gave way as
// OverPart. The figures serve the first two reasons; OverPart names the owner instead.
bool Web_Server::OnGaveWay(GaveWay why, std::chrono::seconds last_byte, int64_t floor,
                           std::chrono::seconds window) {
    CStdStr line;
    switch (why) {
        case GaveWay::SlowForm:
            // The counts are cast because the width of a duration's count differs between
            // platforms, while %lld needs a long long.
            line.Format(
                "Closed the connection for a newer one: the site's connections were full, and "
                "this request's form was still arriving (its last byte %lld seconds ago).",
                static_cast<long long>(last_byte.count()));
            break;
        case GaveWay::BelowFloor:
            line.Format(
                "Closed the connection for a newer one: the site's connections were full, and "
                "this request moved less than %lld bytes a second over %lld seconds (its last "
                "byte %lld seconds ago).",
                static_cast<long long>(floor), static_cast<long long>(window.count()),
                static_cast<long long>(last_byte.count()));
            break;
        case GaveWay::OverPart:
            line.Format(
                "Closed the connection for a newer one: the site's connections were full, and "
                "this request's %s held more than an equal part of them; of its requests at "
                "work this one moved least.",
                OwnerText());
            break;
    }
    m_transfer.LogForConnection(kLogWebCommand, line);
    // A body still arriving learns why; an answer under way can only be cut.
    if (why != GaveWay::OverPart || m_bAnsweredBeforeBody ||
        m_reader.RequestArrival() != Arrival::Upload) {
        // SlowForm and BelowFloor end here whatever has arrived, and so does a request that was
        // answered before its body's end, which must not get a second answer.
        return false;
    }
    // The upload is abandoned first; the flag then makes OnBodyPiece, OnBodyEnd and OnBodyCut turn
    // away what still comes for it.
    CutTransfers();
    m_bAnsweredBeforeBody = true;
    // What follows of the body is dropped, so that the answer is read.
    m_service.DrainInputOnClose();
    // No head is passed to this method, so the one the upload kept decides between JSON and a
    // page.
    RefuseForNowAs(m_upload.Head(), "busy",
                   CStdStr("This upload was stopped to let another visitor in: the site's "
                           "connections are all taken, and your ") +
                       (m_strAccount.empty() ? "address" : "account") +
                       " held more than an equal part of them. Send it again in a few seconds.",
                   "/", "Try again", 5);
    return true;
}

// AdmitHead returns before it sets the account for a site file and for the administration site, so
// those are named by address, as is a request without a session account.
CStdStr Web_Server::OwnerText() const {
    return m_strAccount.empty() ? CStdStr("address " + m_transfer.PeerAddress())
                                : CStdStr("account " + m_strAccount);
}

// AdmitHead calls this after setting m_strAccount, so the log can name the account. The long body
// it announced has yet to come, hence the drain before the answer.
void Web_Server::RefuseLongBody(const CStdStr& head) {
    m_transfer.LogForConnection(kLogWebCommand,
                                "Refused an upload of the " + OwnerText() +
                                    ": the site's places for uploads and downloads are taken.");
    m_service.DrainInputOnClose();
    RefuseForNowAs(head, "busy",
                   "This site receives and sends as many uploads and downloads as it may at once, "
                   "a part of its places being kept for pages and sign-ins. Send it again in a "
                   "few seconds.",
                   "/", "Try again", 5);
}

// With flag "busy" and message "Wait", a script gets
// {"ok":false,"done":false,"busy":true,"message":"Wait"}. The message is escaped but the flag is
// not, so the flag has to be a plain word such as the callers' literals. back and back_text serve
// the page only.
void Web_Server::RefuseForNowAs(const CStdStr& head, const char* flag, const CStdStr& message,
                                const CStdStr& back, const CStdStr& back_text, int seconds) {
    if (g_WantsJsonAnswer(head)) {
        CStdStr headers;
        headers.Format("Retry-After: %d\r\nCache-Control: no-store\r\n", seconds);
        m_response.SetContentType("application/json; charset=utf-8");
        const std::string answer = std::string("{\"ok\":false,\"done\":false,\"") + flag +
                                   "\":true,\"message\":\"" + json_text(message) + "\"}";
        m_response.SendReply(CStdStr(answer), "503 Service Unavailable", headers, 0);
        m_response.Close();
        return;
    }
    m_response.RefuseForNow(message, back, back_text, seconds);
}

// Gives the reader's refusals their status and then closes. SessionlessBody returns early because
// its own method closes on each of its paths.
void Web_Server::OnRefused(WebReadRefusal why, const CStdStr& head) {
    switch (why) {
        case WebReadRefusal::HeadTooLarge:
            m_response.SendReply("", "431 Request Header Fields Too Large", "", 0);
            break;
        case WebReadRefusal::LengthRequired:
            m_response.SendReply("", "411 Length Required", "", 0);
            break;
        case WebReadRefusal::BadLength:
        case WebReadRefusal::ConflictingLength:
        case WebReadRefusal::MalformedField:
            m_response.SendReply("", "400 Bad Request", "", 0);
            break;
        case WebReadRefusal::BodyTooLarge:
            // No status is written at this point: the transfer is failed and the connection then
            // closes below.
            m_transfer.Fail();
            break;
        case WebReadRefusal::SessionlessBody:
            RefuseSessionlessBody(head);
            return;
        case WebReadRefusal::TimedOut:
            m_response.SendReply("", "408 Request Timeout", "", 0);
            break;
    }
    m_response.Close();
}

// Picks one of three answers: JSON for the file manager's calls, a redirect to sign-in for a page
// of the administration site, and plain text for the rest.
void Web_Server::RefuseSessionlessBody(const CStdStr& head) {
    const CStdStr target = g_RequestTarget(head);
    if (!m_response.IsAdminSite() && target.substr(0, target.find('?')) == "/api.html") {
        // The file manager's calls read an ended session from the answer, keep what was being
        // sent and offer the sign-in.
        m_response.SetContentType("application/json");
        m_response.SendReply(
            "{\"ok\":false,\"expired\":true,\"message\":\"Your session has ended. Sign in "
            "again.\"}",
            "413 Request Entity Too Large", "Cache-Control: no-store\r\n", 0);
        m_response.Close();
        return;
    }
    const CStdStr path = target.substr(0, target.find('?'));
    // Sending the sign-in page to itself would lead nowhere, so it gets the plain text below, as
    // do the bare "/" and a target with a line break in it.
    if (m_response.IsAdminSite() && path.size() > 1 && path[0] == '/' && path != "/login.html" &&
        target.find_first_of("\r\n") == CStdStr::npos) {
        // A page's form sent after the session ended (a restart): as for a shorter one, the
        // sign-in page says it was not saved and brings the page back to fill it in again.
        const CStdStr back = target + (target.find('?') == CStdStr::npos ? "?" : "&") + "unsent=1";
        // "/a.html" comes back as "/a.html?unsent=1" and "/a.html?id=3" as
        // "/a.html?id=3&unsent=1". Encoding the whole keeps its own '?' and '&' inside the next
        // parameter. A 303 makes the browser fetch the sign-in page with GET, so the form is not
        // posted again.
        m_response.SendReply(
            "", "303 See Other",
            "Location: /login.html?next=" + g_UrlEncode(back) + "\r\nCache-Control: no-store\r\n",
            0);
        m_response.Close();
        return;
    }
    CStdStr reason;
    // The limit is kept in bytes and told in KiB, so 65536 would read as 64; the cast fits it to
    // %d.
    reason.Format(
        "Without being signed in, a form may carry at most %d KiB. Sign in, then send "
        "it again.\n",
        static_cast<int>(kMaxSessionlessBody / 1024));
    m_response.SetContentType("text/plain; charset=utf-8");
    m_response.SendReply(reason, "413 Request Entity Too Large", "", 0);
    m_response.Close();
}

// A domain whose connection manager is gone reports no block; ParseCommand has its own test for
// that case.
int Web_Server::BlockedSecondsLeft() const {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    return sessions.valid() ? sessions->HammerSecondsLeft(m_transfer.PeerAddress()) : 0;
}

bool Web_Server::RefuseBlockedAddress(const CStdStr& head, bool before_body) {
    // Read once, so that the sentence and the Retry-After header name the same time even as the
    // block runs down.
    const int seconds = BlockedSecondsLeft();
    if (seconds <= 0) {
        return false;
    }
    const CStdStr address = m_transfer.PeerAddress();
    CStdStr line;
    line.Format(" IP %s is banned temporarily.", address);
    m_transfer.LogForConnection(DOMAIN_LOG_WEB_RESPONSE, line);
    CStdStr message;
    message.Format(
        "Your address, %s, is blocked for %d more seconds: too many sign-ins from it failed, or "
        "an administrator blocked it. Try again then.",
        address, seconds);
    // Only StreamsBody asks before the body has come; ParseCommand asks after it, with nothing
    // left to drain.
    if (before_body) {
        m_service.DrainInputOnClose();
    }
    RefuseForNowAs(head, "blocked", message, "/login.html", "Try again", seconds);
    return true;
}

// The same sentence goes to the log and to the client. The session id comes as an argument because
// the refusal may arrive after the request's head is gone.
void Web_Server::RefuseChecksum(ChecksumRefusal why, const CStdStr& session_id) {
    // Names the level whose share was full.
    const char* text = "The server is busy computing checksums. Ask again in a few seconds.";
    switch (why) {
        case ChecksumRefusal::kAccountBusy:
            text =
                "Checksums of files of your account are being computed already. Ask again in a "
                "moment.";
            break;
        case ChecksumRefusal::kDomainBusy:
            text = "The checksum places of this domain are taken. Ask again in a few seconds.";
            break;
        // Keeps the sentence set at the start, which speaks of the whole server.
        case ChecksumRefusal::kServerBusy:
            break;
    }
    m_transfer.Log(DOMAIN_LOG_WEB_RESPONSE, CStdStr("503 Checksum refused: ") + text, session_id);
    m_response.SetContentType("text/plain; charset=utf-8");
    m_response.SendReply(CStdStr(text) + "\n", "503 Service Unavailable",
                         "Retry-After: 5\r\nCache-Control: no-store\r\n", 0);
    m_response.Close();
}
