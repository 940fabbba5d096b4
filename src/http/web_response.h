#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/std_string.h"
#include "http/web_connection.h"

// Writes the responses of one request to its connection: the head with the server's own lines
// and the domain's additional headers, plain replies, and the site's own pages (not found,
// paused) filled in with their texts. Knows nothing of routes or transfers.
class CWebResponse {
public:
    static constexpr const char* kNotFound = "404 Not found";

    CWebResponse(IWebConnection& connection, const CStdStr& domain, bool admin_site);

    bool IsAdminSite() const { return m_bAdminSite; }

    // A HEAD request: heads go out, bodies do not.
    void SetHeadOnly(bool head_only) { m_bHeadOnly = head_only; }
    bool HeadOnly() const { return m_bHeadOnly; }
    void SetContentType(const CStdStr& type);

    void SendHead(int64_t length, const CStdStr& status, const CStdStr& extra_headers);
    // length 0: the content's own length.
    void SendReply(const CStdStr& content, const CStdStr& status, const CStdStr& extra_headers,
                   int64_t length);
    void SendContent(const char* data, int length);
    void Close();
    // Close for an answer given before the request's body was read to its end (see
    // IWebConnection::DrainInputOnClose).
    void CloseDrainingInput();

    using PageField = std::pair<const char*, CStdStr>;
    // A page of the site's own tree with each {{name}} replaced by its HTML-escaped value; empty
    // when the tree has no such file.
    CStdStr SitePage(const char* file, const std::vector<PageField>& fields) const;
    // The same for either site, before any request of the connection was read.
    static CStdStr SitePageOf(bool admin_site, const char* file,
                              const std::vector<PageField>& fields);
    // Sends the page (the bare status when it is empty) and closes the connection.
    void SendSitePage(const CStdStr& page, const CStdStr& status,
                      const CStdStr& extra_headers = CStdStr());
    // The site's own "not found" page with a sentence and a way back, as a 404.
    void RefuseWithPage(const CStdStr& message, const CStdStr& back, const CStdStr& back_text);
    // The site's "not now" page with a sentence and a way on, as a 503 whose Retry-After asks
    // the client to come back after retry_seconds: for what the server cannot do for a while.
    void RefuseForNow(const CStdStr& message, const CStdStr& back, const CStdStr& back_text,
                      int retry_seconds);
    // The site's "not now" page with a sentence and a way on, as a 403: for what a limit of the
    // account refuses until its period starts afresh (a used-up download volume).
    void RefuseOverLimit(const CStdStr& message, const CStdStr& back, const CStdStr& back_text);
    // The "not found" page of a target the site does not serve.
    void Refuse();

private:
    IWebConnection& m_connection;
    CStdStr m_strDomain;
    bool m_bAdminSite;
    bool m_bHeadOnly = false;
    CStdStr m_strContentType = "text/html";
};
