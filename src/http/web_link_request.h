#pragma once

#include <functional>

#include "core/std_string.h"
#include "http/web_connection.h"

class CWebFileSender;
class CWebResponse;
class CWebTransfer;

// A web-link download: the request that names a link by its id, its owner's rules, its
// password (paced after wrong ones), its counts and expiry, and once the download has gone
// through, the link row's counter.
class CWebLinkRequest {
public:
    // Runs a page of the site for the link: the password form, or the listing of a shared
    // folder (listing: its files, as the page shows them).
    using PageRun = std::function<void(const CStdStr& target, const CStdStr& head,
                                       const CStdStr& body, const CStdStr* listing)>;

    CWebLinkRequest(IWebConnection& connection, CWebResponse& response, CWebTransfer& transfer,
                    CWebFileSender& sender, PageRun run_page);

    void Handle(const CStdStr& target, const CStdStr& head, const CStdStr& body);
    // The download the link started was sent whole: the link's row counts it.
    void CountDownload();

private:
    void LinkReply(const char* text);
    // The web client's page for a link that does not exist (any more), as a 404.
    void MissingLinkReply();

    IWebConnection& m_connection;
    CWebResponse& m_response;
    CWebTransfer& m_transfer;
    CWebFileSender& m_sender;
    PageRun m_runPage;
    // The request now running has waited for its turn to check the password.
    bool m_bLinkCheckWaited = false;
};
