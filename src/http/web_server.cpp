/*
 * Carries one HTTP connection's request from its first bytes to its answer. ParseBuffer feeds the
 * reader, which calls back to admit the head, to hand over pieces of a body and to deliver the
 * finished request. ParseCommand then checks the target, the domain and the address before it
 * picks a named download, a web link, a page or a site file. A page's script runs apart from the
 * connection and leaves its result for FinishPage, which answers at once or after the delay a
 * speed limit asks for. The body callbacks share m_bAnsweredBeforeBody, so a request answered
 * early takes no more of its body.
 */
#include "http/web_server.h"

#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "domain/connection_manager.h"
#include "http/web_event_sink.h"
#include "http/web_request_text.h"
#include "http/web_server_shared.h"

using web_server_shared::file_name_of;
using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;
using web_server_shared::value_after;

namespace {

// A held transfer may start once the account's counters are written, which is tried every ten
// seconds.
constexpr int kHeldRetrySeconds = 10;

// A page's own redirect target: a path of this site, never another host or a header break.
bool is_site_path(const CStdStr& location) {
    // A browser reads "//host" and "/\host" as another host, so the second character is tested
    // too; "/" alone has none and passes. The size test comes first, which keeps location[0] in
    // range for empty text.
    if (location.size() < 1 || location.size() > 2048 || location[0] != '/' ||
        (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
        return false;
    }
    // A CR or LF would end the Location header and begin another. The cast matters where char is
    // signed: a byte of 0x80 or more would be negative and count as below 0x20.
    return std::none_of(location.begin(), location.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

const char* const Web_Server::kAdminSite = "_ADMINISTRATOR";

// Members are built in the order the class declares them. The later parts are handed m_response,
// m_transfer, m_sender and m_uploadLink, so those must stay declared ahead of them. The lambda
// lets a web link run a page through ProcessUrl, with the files of a shared folder as its listing.
Web_Server::Web_Server(IWebConnection& owner, const CStdStr& domain)
    : m_service(owner),
      m_strDomain(domain),
      m_response(owner, domain, domain == kAdminSite),
      m_transfer(owner, domain, this),
      m_router(domain, domain == kAdminSite),
      m_reader(*this),
      m_sender(owner, m_response, m_transfer),
      m_uploadLink(m_transfer),
      m_upload(m_response, m_transfer, m_uploadLink),
      m_linkRequest(owner, m_response, m_transfer, m_sender,
                    [this](const CStdStr& target, const CStdStr& head, const CStdStr& body,
                           const CStdStr* listing) { ProcessUrl(target, head, body, listing); }),
      m_signInGate(owner, m_response, m_router) {}

// Ends what is still under way while the parts all exist: members are destroyed only after this
// body has run. The download is cut and the upload abandoned before the link connection is ended.
Web_Server::~Web_Server() {
    m_sender.Cut();
    m_transfer.EndSubSessions();
    m_upload.Abandon();
    m_transfer.EndLinkConnection();
}

// A length of zero or less stops here, so the cast cannot turn a negative count into a huge one.
void Web_Server::ParseBuffer(const char* data, int length) {
    if (length > 0) {
        m_reader.Feed(data, static_cast<size_t>(length));
    }
}

// Asks the reader what these bytes would make of the request without feeding them, so it has to be
// called before ParseBuffer gets the same bytes. Body bytes always count as work that may block;
// for a complete request without a body the router decides from the head that Classify filled in.
bool Web_Server::NeedsWorker(const char* data, int length) const {
    if (length <= 0) {
        return false;
    }
    CStdStr head;
    switch (m_reader.Classify(data, static_cast<size_t>(length), head)) {
        case CWebRequestReader::ReadKind::Ignored:
        case CWebRequestReader::ReadKind::Gathering:
            return false;
        case CWebRequestReader::ReadKind::Continuing:
        case CWebRequestReader::ReadKind::WithBody:
            return true;
        case CWebRequestReader::ReadKind::Bodiless:
            break;
    }
    return m_router.MayBlock(head);
}

// The end of a written response arrives here; a web link's download is counted only when the
// sender returns true for it.
void Web_Server::OnTransferEnd() {
    if (m_sender.OnTransferEnd()) {
        m_linkRequest.CountDownload();
    }
}

// Decides from the head alone whether the request goes on; false means it has been answered here.
// The account's place is claimed first and a long body's place second, so an account that is full
// never takes one of the long places. An empty account skips the first claim.
bool Web_Server::AdmitHead(const CStdStr& head) {
    // A file of the site's own tree is served at once, whoever asks.
    if (m_response.IsAdminSite() || m_router.RouteOf(g_RequestTarget(head)) == WebRoute::SiteFile) {
        return true;
    }
    const CStdStr account = m_router.SessionAccountOf(head);
    if (!account.empty() && !m_service.ClaimAccountPlace(account)) {
        CStdStr line;
        line.Format("Refused a request of %s: the account holds as many connections as it may.",
                    account);
        m_transfer.LogForConnection(kLogWebCommand, line);
        CStdStr announced;
        // An announced body may still be on its way. Closing a socket with unread input can reset
        // it and lose the answer, so that input is drained.
        if (g_FindHttpHeader(head, "Content-Length", announced)) {
            m_service.DrainInputOnClose();
        }
        m_response.RefuseForNow(
            "Your account holds as many connections to this site as it may. Wait for some of "
            "its uploads or downloads to end, then try again.",
            "/main.html", "Try again", 5);
        return false;
    }
    // Set only once the account has its place. OwnerText and the message to an upload that gave
    // way read it, and speak of the address while it is empty.
    m_strAccount = account;
    int64_t announced = 0;
    // ClaimLongPlace stands last in the condition, so a place is taken only for a valid length
    // above the threshold; a body of exactly kLongRequestBytes takes none.
    if (CWebRequestReader::AnnouncedLength(head, announced) ==
            CWebRequestReader::Announced::Valid &&
        announced > web_server_shared::kLongRequestBytes && !m_service.ClaimLongPlace()) {
        RefuseLongBody(head);
        return false;
    }
    return true;
}

bool Web_Server::CarriesSession(const CStdStr& head) {
    return m_router.CarriesSession(head, m_transfer.PeerAddress());
}

bool Web_Server::StreamsBody(const CStdStr& head, const CStdStr& content_length) {
    // A blocked address gets its answer before any of an upload reaches the disk; the body
    // that follows is dropped.
    if (!m_response.IsAdminSite() &&
        m_router.RouteOf(g_RequestTarget(head)) != WebRoute::SiteFile &&
        RefuseBlockedAddress(head, true)) {
        // Each later body callback tests this flag: BodyPause then waits for nothing, and
        // OnBodyPiece, OnBodyEnd and OnBodyCut leave alone an upload that was not started.
        m_bAnsweredBeforeBody = true;
        return true;
    }
    // File parts go to disk as they arrive; only the head and the form fields are kept.
    return m_upload.Start(head, content_length, m_service.IsUseSSL());
}

std::chrono::milliseconds Web_Server::BodyPause(const CStdStr& head) {
    if (m_bAnsweredBeforeBody) {
        return std::chrono::milliseconds(0);
    }
    return m_uploadLink.ReserveUploadLinkCheck(head);
}

// Takes a request that was gathered whole; a streamed one reaches ParseCommand through OnBodyEnd.
void Web_Server::OnRequest(const CStdStr& head, const CStdStr& body) { ParseCommand(head, body); }

bool Web_Server::OnBodyPiece(const char* data, size_t length) {
    if (m_bAnsweredBeforeBody) {
        return false;
    }
    // Bytes the connection took while no upload was counted (with the head, or between files)
    // were not paced as they were read: the upload they belong to counts them.
    m_nBodyBytes += static_cast<int64_t>(length);
    // UploadDelay raises the paced count, this method the body count. With 5000 bytes taken and
    // 3000 paced, the missing 2000 are added to the upload and both counters stand at 5000. When
    // the paced count is level or ahead, nothing is added, so no byte is counted twice.
    if (m_nBodyBytes > m_nPacedBodyBytes) {
        m_transfer.AddUnpacedUpload(m_nBodyBytes - m_nPacedBodyBytes);
        m_nPacedBodyBytes = m_nBodyBytes;
    }
    return m_upload.Feed(data, length);
}

// Once Finish returns true, the upload is dispatched like any other request, with the head and the
// form fields it kept in place of the whole body.
void Web_Server::OnBodyEnd() {
    if (!m_bAnsweredBeforeBody && m_upload.Finish(m_reader.ContentLength() > 0)) {
        ParseCommand(m_upload.Head(), m_upload.Kept());
    }
}

void Web_Server::OnBodyCut() {
    if (!m_bAnsweredBeforeBody) {
        m_upload.Cut();
    }
}

// Runs the checks in a fixed order: target, domain, sign-in gate or address block, route. Each
// refusal returns at once, so a route handler sees only requests that passed everything above it.
void Web_Server::ParseCommand(const CStdStr& head, const CStdStr& body) {
    // Set before the first possible answer, so that it holds for the refusals below as well.
    m_response.SetHeadOnly(g_RequestMethod(head) == "HEAD");
    if (head.find("utf-8") != std::string::npos) {
        m_sender.NameAfterFile();
    }
    const CStdStr target = g_RequestTarget(head);
    // The part before the '?' is tested again by itself to learn where the bad step lies. In
    // "/main.html?path=/a/../b" the path "/main.html" passes, so the parameters are at fault and
    // the client gets an explanation; a bad path gets the plain refusal. Without a '?', find gives
    // npos and substr takes the whole target.
    if (g_IsUnsafeTarget(target)) {
        // A parameter that steps up with ".." (a folder above the home) is refused for it; the
        // page is not run, so it cannot say why.
        if (!m_response.IsAdminSite() &&
            !g_IsUnsafeTarget(CStdStr(target.substr(0, target.find('?'))))) {
            // True means RefuseParentStep has answered already, and a second answer must not
            // follow.
            if (CWebUpload::RefuseParentStep(m_response, target)) {
                return;
            }
            m_response.RefuseWithPage(
                "This address names a folder with a .. step, which the server does not follow. "
                "Open your files and go to the folder from there.",
                "/main.html", "Go to your files");
            return;
        }
        m_response.Refuse();
        return;
    }
    // The three instances are held for this block only, so the test speaks for this moment. Later
    // steps fetch their own instance and test valid() again.
    if (!m_response.IsAdminSite()) {
        Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        IWebEventSink* sink = g_GetWebEventSink();
        if (!options.valid() || !sessions.valid() || !users.valid() ||
            (sink && !sink->HasEventManager(m_strDomain))) {
            // The domain is going away: nothing to answer with.
            m_response.Close();
            return;
        }
    }
    // The gate's callback owns copies of head and body, as the references may be gone when it
    // runs. It starts ParseCommand over from the top, so the checks above are made again.
    const WebRoute route = m_router.RouteOf(target);
    // Site files stay open to a blocked address, so that the page it gets looks as the site does.
    if (m_response.IsAdminSite() && route == WebRoute::Page &&
        m_signInGate.Holds(head, target, [this, head, body] { ParseCommand(head, body); })) {
        return;
    }
    // The second argument is false because nothing of the body is left to drain here. A streamed
    // body was checked once before, in StreamsBody, and a block that began while it arrived is
    // caught now.
    if (!m_response.IsAdminSite() && route != WebRoute::SiteFile &&
        RefuseBlockedAddress(head, false)) {
        return;
    }
    switch (route) {
        case WebRoute::NamedDownload:
            NamedDownload(target, head);
            return;
        case WebRoute::WebLink:
            m_linkRequest.Handle(target, head, body);
            return;
        case WebRoute::Page:
            ProcessUrl(target, head, body);
            return;
        case WebRoute::SiteFile:
            break;
    }
    const CStdStr path = m_router.SiteFileOf(head, target);
    if (path.empty()) {
        m_response.Refuse();
        return;
    }
    // The last argument is false for a file of the site; NamedDownload passes true for a user's
    // file.
    m_sender.Send(path, head, false);
}

// Checks folder and name, asks the router for a grant, books the transfer and sends the file. A
// refusal before AddConnection has no transfer to end; the one after it must call Fail.
void Web_Server::NamedDownload(const CStdStr& target, const CStdStr& head) {
    const CStdStr download_name = value_after(target, "?download&filename=");
    // The sender gets the name still URL-encoded, while the checks work on decoded text: "%2e%2e"
    // shows its dots only after decoding.
    m_sender.SetDownloadName(download_name);
    const CStdStr now_path = g_UrlDecode(value_after(target, "nowpath="));
    if (web_server_shared::holds_parent_step(now_path) || g_HasNameBreakingBytes(now_path)) {
        m_response.Refuse();
        return;
    }
    const CStdStr name = g_UrlDecode(download_name);
    // A name already on disk may hold any byte but a NUL: such a file is downloaded too.
    if (name.empty() || web_server_shared::holds_parent_step(name) ||
        name.find('\0') != std::string::npos) {
        m_response.Refuse();
        return;
    }
    const DownloadGrant grant = m_router.MayDownload(head, now_path, name);
    const CStdStr& session_id = grant.session.id;
    // A banned name is recorded and then, with a valid session, gets the same answer as a missing
    // file.
    if (grant.verdict == DownloadGrant::Verdict::Banned) {
        m_transfer.RecordBannedName(grant.user, grant.folder, session_id, "DOWNLOAD FILE");
    }
    if (grant.verdict != DownloadGrant::Verdict::Granted) {
        // The link back needs a path, so an empty folder becomes "/".
        const CStdStr folder = now_path.empty() ? CStdStr("/") : now_path;
        if (grant.verdict == DownloadGrant::Verdict::Held) {
            m_response.RefuseForNow(
                "\"" + file_name_of(name) +
                    "\" cannot be downloaded now. Transfer refused: " + grant.held + ".",
                "/main.html?path=" + g_UrlEncode(folder), "Back to the folder", kHeldRetrySeconds);
        } else if (grant.verdict == DownloadGrant::Verdict::OverVolume) {
            if (IWebEventSink* sink = web_server_shared::events_for(m_strDomain)) {
                sink->DoWebEvent(m_strDomain, WEB_EVENT_EXCEED_LIMIT, session_id, "", "", "", "");
            }
            m_response.RefuseOverLimit(
                "\"" + file_name_of(name) +
                    "\" cannot be downloaded now: the download volume it is counted against is "
                    "used up. Try again once the volume starts afresh.",
                "/main.html?path=" + g_UrlEncode(folder), "Back to the folder");
        } else if (!m_router.HasValidWebSession(head)) {
            // The end of a session is told apart from a missing file because the way back differs:
            // the sign-in page here, the folder below.
            m_response.RefuseWithPage(
                "Your session has ended, so \"" + file_name_of(name) +
                    "\" cannot be downloaded. Sign in again and try once more.",
                "/login.html", "Sign in");
        } else {
            m_response.RefuseWithPage(
                "\"" + file_name_of(name) +
                    "\" cannot be downloaded: it is no longer there, or you may not "
                    "read it. It may have been deleted, moved or renamed.",
                "/main.html?path=" + g_UrlEncode(folder), "Back to the folder");
        }
        return;
    }
    // Comes ahead of the steps that read the connection and session ids from m_transfer.
    m_transfer.AddConnection(grant.user, grant.folder, session_id, "DOWNLOAD FILE");
    // A HEAD sends no file: a start line would have no end line.
    if (!m_response.HeadOnly()) {
        m_transfer.Log(kLogWebCommand, "Start downloading file '" + name + "'", session_id);
    }
    // A download keeps the web session alive.
    ::utime(grant.session.file.c_str(), nullptr);
    m_transfer.Start(TRANSFER_KIND_DOWNLOAD);
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (sessions.valid()) {
        // The event below carries no path, so the file is noted on the connection before the event
        // is raised.
        sessions->SetLastFile(m_transfer.ConnectionId(), grant.path);
    }
    if (IWebEventSink* sink = g_GetWebEventSink()) {
        if (!sink->BeforeWebEvent(m_strDomain, WEB_EVENT_BEFORE_FILE_DOWNLOADED,
                                  m_transfer.SessionId(), "", "", "")) {
            // The sink said no, so what was begun is undone: the noted file is cleared, the
            // transfer fails and the client is refused. Without a sink the download simply goes
            // on.
            if (sessions.valid()) {
                sessions->SetLastFile(m_transfer.ConnectionId(), "");
            }
            m_transfer.Fail();
            m_response.Refuse();
            return;
        }
    }
    // Sends the path the router granted rather than one built again from the parameters, so the
    // file that was checked is the file that leaves.
    m_sender.Send(grant.path, head, true);
}

// Copies the request into a WebPageRequest, lets the runner work on that copy elsewhere and
// answers from the outcome. The target is taken by value because it is rewritten here: an empty
// one becomes the main page, and the parameters are cut off.
void Web_Server::ProcessUrl(CStdStr target, const CStdStr& head, const CStdStr& body,
                            const CStdStr* link_listing) {
    if (target.empty() || target == "/" || target == "\\") {
        target = "/main.html";
    }
    if (!m_service.IsUseSSL() && !m_response.IsAdminSite()) {
        Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
        CStdStr host;
        if (options.valid() && options->GetOptionVal(DomainOption::Enable_HTTPS_Redirect) == 1 &&
            g_FindHttpHeader(head, "Host", host)) {
            host = CStdStr(host.substr(0, host.find(':')));
            const size_t path_start = target.find_first_not_of('/');
            CStdStr location;
            location.Format(
                "Location: https://%s:%d/%s\r\n", host,
                options->GetOptionVal(DomainOption::HTTPS_Redirect_Port),
                CStdStr(path_start == std::string::npos ? "" : target.substr(path_start)));
            // The closing CR LF is taken off and put back afterwards, so g_HeaderSafeName sees the
            // header's text alone. A 307 has the client repeat the same method and body, so a
            // posted form is not lost.
            m_response.SendReply("", "307 Temporary Redirect",
                                 g_HeaderSafeName(location.substr(0, location.size() - 2)) + "\r\n",
                                 0);
            return;
        }
    }
    // Asked before the cut below, while the parameters are still part of the target.
    const bool checksum = m_router.IsChecksumRequest(target);
    CStdStr parameters;
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        // "/main.html?path=/a" gives the parameters "path=/a" and the target "/main.html". The
        // parameters come first, since the next line overwrites the text they are taken from.
        parameters = CStdStr(target.substr(question + 1));
        target = CStdStr(target.substr(0, question));
    }
    WebPageRunner runner;
    WebPageRequest request;
    try {
        if (!m_router.IsSitePage(target)) {
            m_response.Refuse();
            return;
        }
        runner = g_GetWebPageRunner();
        // Whatever the script may need is copied now, as head, body and link_listing may be gone
        // by the time it runs.
        if (runner) {
            request.domain = m_strDomain;
            request.method = g_RequestMethod(head);
            request.target = target;
            request.query = parameters;
            request.head = head;
            request.body = body;
            g_FindHttpHeader(head, "Cookie", request.cookies);
            request.session_id = g_WebSessionIdOf(head);
            CStdStr port;
            m_service.GetPeerName(request.client_address, port);
            request.gateway = m_service.GetGateway();
            request.secure = m_service.IsUseSSL();
            request.upload_done = m_upload.Done();
            request.upload_name = m_upload.Done() ? m_upload.StoredName() : CStdStr();
            if (link_listing) {
                request.link_folder = true;
                request.link_listing = *link_listing;
            }
        }
    } catch (const std::exception&) {
        m_response.Refuse();
        return;
    }
    // Answered as a page whose script did not run: the sign-in and main pages still get their
    // redirect from FinishPage.
    if (!runner) {
        FinishPage(target, parameters, false, WebPageResult());
        return;
    }
    struct Outcome {
        bool ran = false;
        bool failed = false;
        WebPageResult result;
    };
    // Carries the result from run to finish, which are handed over as separate callables; shared
    // ownership keeps it alive for whichever ends last.
    auto outcome = std::make_shared<Outcome>();
    // Does not capture this, so the script's thread touches no member of the handler. An exception
    // becomes a flag, because the answer is left to finish.
    auto run = [runner = std::move(runner), outcome](const WebPageRequest& page) {
        try {
            outcome->ran = runner(page, outcome->result);
        } catch (const std::exception&) {
            outcome->failed = true;
        }
    };
    // Writes to m_response, so it belongs on the connection's strand and must come after run.
    auto finish = [this, outcome, target, parameters] {
        if (outcome->failed) {
            m_response.Refuse();
            return;
        }
        FinishPage(target, parameters, outcome->ran, outcome->result);
    };
    const ChecksumAccount owner = checksum ? ChecksumOwner(head) : ChecksumAccount();
    // A checksum asked for without a signed-in account has an empty member and runs as an ordinary
    // page below.
    if (!owner.member.empty()) {
        m_service.RunChecksum(
            owner,
            [run, request = std::move(request)](const std::function<bool()>& gone) mutable {
                // The test for a departed client is known only when the checksum's turn comes, so
                // it is filled in here; that is why the lambda is mutable.
                request.client_gone = gone;
                run(request);
            },
            std::move(finish),
            [this, session_id = g_WebSessionIdOf(head)](ChecksumRefusal why) {
                RefuseChecksum(why, session_id);
            });
        return;
    }
    // A page's script may wait on a database or a directory server: it runs where it holds up
    // no other connection.
    m_service.RunBlocking([run = std::move(run), request = std::move(request)] { run(request); },
                          std::move(finish));
}

ChecksumAccount Web_Server::ChecksumOwner(const CStdStr& head) const {
    // Without a live session the page only says so, as any page does.
    const WebSessionView session = CWebRouter::ReadWebSession(head);
    // The test against end() stands before the one that reads user->second, and that order has to
    // stay.
    const auto user = session.values.find("username");
    if (session.state != WebSessionView::State::Live || user == session.values.end() ||
        user->second.empty()) {
        return ChecksumAccount();
    }
    return g_ShareOwnerOfAccount(m_strDomain, user->second);
}

// Status stays 200 unless the script ran and asked for a 404, or for a 303 to a path of this site.
// A 303 to anything else is answered 200 with the page's output and no Location header.
void Web_Server::FinishPage(const CStdStr& target, const CStdStr& parameters, bool ran,
                            const WebPageResult& result) {
    CStdStr output;
    CStdStr extra_headers;
    if (ran) {
        output = result.output;
        if (result.content_type.size() > 1) {
            m_response.SetContentType(result.content_type);
        }
        extra_headers = result.extra_headers;
    }
    // An empty answer to one of these pages would leave a blank window, so the browser is sent on
    // to the main page. With parameters, as in "/main.html?path=/a", an empty output is sent as it
    // is.
    if (output.empty() && parameters.empty() &&
        (target == "/login.html" || target == "/login_m.html" || target == "/main.html" ||
         target == "/main_m.html")) {
        output = "<script>window.location = '/main.html';</script>";
    }
    // Pages show the user's own data: none may be kept for the Back button after sign-out.
    if (extra_headers.find("Cache-Control:") == std::string::npos) {
        // Added only when the script gave no Cache-Control header, so that its own choice stands.
        extra_headers += "Cache-Control: no-store\r\n";
    }
    CStdStr status = "200 HTTP OK";
    if (ran && result.status == 303 && is_site_path(result.location)) {
        status = "303 See Other";
        extra_headers += "Location: " + result.location + "\r\n";
    } else if (ran && result.status == 404) {
        status = CWebResponse::kNotFound;
    }
    const auto upload_owed = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_transfer.UploadDue() - std::chrono::steady_clock::now());
    // The two waits run side by side, so the longer one counts: 2000 ms for the file and 300 ms
    // for the upload make 2000, not 2300. An upload time already past is negative and adds
    // nothing.
    const int64_t owed = std::max<int64_t>(ran ? FileReadDelay(result) : 0, upload_owed.count());
    if (owed > 0) {
        // The texts are captured by copy, since the locals are gone when the timer fires.
        m_service.RunAfter(std::chrono::milliseconds(owed), [this, output, status, extra_headers] {
            m_response.SendReply(output, status, extra_headers, 0);
        });
        return;
    }
    m_response.SendReply(output, status, extra_headers, 0);
}

// The limit is in KB/s and the result in milliseconds: 1048576 bytes at 512 give 1048576 * 1000 /
// 524288 = 2000. No limit, or a domain whose user manager is gone, means no wait. Widening the
// limit to 64 bits keeps its product with 1024 from overflowing an int.
int64_t Web_Server::FileReadDelay(const WebPageResult& result) const {
    if (result.file_bytes <= 0 || result.file_user.empty()) {
        return 0;
    }
    Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
    const int limit = users.valid() ? users->GetNewDownloadLimitSpeed(result.file_user) : 0;
    return limit > 0 ? result.file_bytes * 1000 / (int64_t{limit} * 1024) : 0;
}
