/*
 * Builds and sends the HTTP/1.0 answer to a request, from a plain reply to the site's own HTML
 * pages. Replies and pages go through SendHead, which joins the status, the fixed security lines
 * and the extra headers, and tells the connection how many bytes to expect before the first is
 * sent. The refusals fill a page template with escaped texts and pass it to SendSitePage, which
 * replies and closes. Content type and HEAD flag are kept in the object, so both must be set
 * before the head goes out.
 */
#include "http/web_response.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_version.h"
#include "core/global_function.h"
#include "http/web_server_shared.h"

using web_server_shared::Instance;
using web_server_shared::instance_of;

namespace {

// The longest content type a head carries; a page's longer type is cut.
constexpr size_t kMaxContentType = 127;

// Works in one pass over the source characters, so the ampersand of an inserted entity is not
// escaped again: a<b&c becomes a&lt;b&amp;c. Both kinds of quotes are replaced too, so a value
// cannot end a quoted attribute it is placed in.
CStdStr html_text(const CStdStr& text) {
    static const std::pair<char, const char*> kEntities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
    CStdStr escaped;
    for (const char c : text) {
        const auto* entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                          [c](const auto& row) { return row.first == c; });
        if (entity == std::end(kEntities)) {
            escaped += c;
        } else {
            escaped += entity->second;
        }
    }
    return escaped;
}

}  // namespace

CWebResponse::CWebResponse(IWebConnection& connection, const CStdStr& domain, bool admin_site)
    : m_connection(connection), m_strDomain(domain), m_bAdminSite(admin_site) {}

void CWebResponse::SetContentType(const CStdStr& type) {
    m_strContentType = CStdStr(type.substr(0, kMaxContentType));
}

void CWebResponse::SendHead(int64_t length, const CStdStr& status, const CStdStr& extra_headers) {
    CStdStr custom;
    // Only the user site takes additional headers from its domain's options; without a valid
    // options instance the head goes out without them.
    if (!m_bAdminSite) {
        Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
        if (options.valid()) {
            custom = options->GetOptionStr(DomainOption::Additional_HTTP_Headers);
            // A lone line break would put an empty line into the head, ending it early and turning
            // the Connection line into body text.
            if (custom == "\r\n") {
                custom.clear();
            }
        }
    }
    CStdStr head;
    // extra_headers and custom are each pasted directly before another header name, so each must
    // be empty or end with its own CRLF.
    head.Format(
        "HTTP/1.0 %s\r\nServer: %s(%s)\r\n%sContent-Type: %s\r\nContent-Length: %s\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "X-Frame-Options: SAMEORIGIN\r\nX-XSS-Protection: 1; mode=block\r\n"
        "X-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
        status, SERVER_NAME, SERVER_VERSION, extra_headers, m_strContentType,
        g_Int64ToStr(length, "0"), custom);
    // A HEAD answer announces the body's length but carries none.
    m_connection.ExpectResponse(static_cast<int64_t>(head.size()) + (m_bHeadOnly ? 0 : length));
    // The expected total is set before this call: with a 400-byte head and a 1000-byte body it is
    // 1400, or 400 for a HEAD request.
    m_connection.Send(head.data(), static_cast<int>(head.size()));
}

void CWebResponse::SendReply(const CStdStr& content, const CStdStr& status,
                             const CStdStr& extra_headers, int64_t length) {
    if (length == 0) {
        length = static_cast<int64_t>(content.size());
    }
    SendHead(length, status, extra_headers);
    // When the caller gave a length larger than the content, the remaining bytes must follow
    // through SendContent, or Content-Length will not match the body.
    SendContent(content.data(), static_cast<int>(content.size()));
}

void CWebResponse::SendContent(const char* data, int length) {
    // The HEAD test sits here, so callers can send a body the same way for GET and HEAD.
    if (length > 0 && !m_bHeadOnly) {
        m_connection.Send(data, length);
    }
}

void CWebResponse::Close() { m_connection.Close(); }

void CWebResponse::CloseDrainingInput() {
    m_connection.DrainInputOnClose();
    m_connection.Close();
}

CStdStr CWebResponse::SitePage(const char* file, const std::vector<PageField>& fields) const {
    return SitePageOf(m_bAdminSite, file, fields);
}

CStdStr CWebResponse::SitePageOf(bool admin_site, const char* file,
                                 const std::vector<PageField>& fields) {
    CStdStr page;
    try {
        std::ifstream stream((web_server_shared::site_root(admin_site) + "/" + file).c_str(),
                             std::ios::binary);
        std::stringstream content;
        // A file that cannot be opened yields no characters, so the page stays empty, which
        // SendSitePage answers with the bare status.
        content << stream.rdbuf();
        page = CStdStr(content.str());
        for (const PageField& field : fields) {
            page.Replace(CStdStr("{{") + field.first + "}}", html_text(field.second));
        }
    } catch (const std::exception&) {
        // An exception while filling drops the whole page, so no half-replaced template is sent.
        page.clear();
    }
    return page;
}

void CWebResponse::SendSitePage(const CStdStr& page, const CStdStr& status,
                                const CStdStr& extra_headers) {
    // A site tree without the page answers with the bare status, as the server always did.
    if (!page.empty()) {
        SetContentType("text/html; charset=utf-8");
    }
    // The final 0 makes SendReply announce the page's own size. An empty page announces 0, keeps
    // the content type set earlier and gets no Cache-Control line.
    SendReply(page, status,
              page.empty() ? extra_headers : "Cache-Control: no-store\r\n" + extra_headers, 0);
    Close();
}

void CWebResponse::RefuseWithPage(const CStdStr& message, const CStdStr& back,
                                  const CStdStr& back_text) {
    SendSitePage(
        SitePage("notfound.html", {{"message", message}, {"back", back}, {"back_text", back_text}}),
        kNotFound);
}

void CWebResponse::RefuseForNow(const CStdStr& message, const CStdStr& back,
                                const CStdStr& back_text, int retry_seconds) {
    CStdStr retry;
    // The line carries its own CRLF because SendHead adds none after extra headers.
    retry.Format("Retry-After: %d\r\n", retry_seconds);
    SendSitePage(
        SitePage("notnow.html", {{"message", message}, {"back", back}, {"back_text", back_text}}),
        "503 Service Unavailable", retry);
}

// Uses the same template as RefuseForNow but sends no Retry-After, so the client is given no time
// to come back.
void CWebResponse::RefuseOverLimit(const CStdStr& message, const CStdStr& back,
                                   const CStdStr& back_text) {
    SendSitePage(
        SitePage("notnow.html", {{"message", message}, {"back", back}, {"back_text", back_text}}),
        "403 Forbidden");
}

void CWebResponse::Refuse() {
    if (m_bAdminSite) {
        RefuseWithPage("There is no such page on the administration site.", "/main.html",
                       "Go to the main page");
        // The connection is already closed here; going on would send a second answer.
        return;
    }
    RefuseWithPage("There is no such page or file here.", "/main.html", "Go to your files");
}
