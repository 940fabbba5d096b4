#pragma once

#include <cstdint>
#include <functional>

#include "core/std_string.h"

// The page runner lives in the script library, which comes after this one; it registers itself
// here at start-up. Until then every page target answers as a page that could not run: an empty
// output, which the router turns into an empty 200 (or the script that loads "/main.html").

// What a page sees of its request. Texts are the bytes as received; nothing is decoded.
struct WebPageRequest {
    CStdStr domain;            // "_ADMINISTRATOR" on the administration site
    CStdStr method;            // first token of the request line
    CStdStr target;            // page path without its parameters, e.g. "/main.html"
    CStdStr query;             // text after the first "?" of the target, empty when none
    CStdStr head;              // request line and header lines, ending in "\r\n\r\n"
    CStdStr body;              // the kept body (form fields; file parts are already on disk)
    CStdStr cookies;           // value of the Cookie header, empty when none
    CStdStr session_id;        // the 64 characters after the first "UID=" of the head, or empty
    CStdStr client_address;    // the real client, also behind a relay gateway
    CStdStr gateway;           // relay gateway name, empty for a direct connection
    bool secure = false;       // the connection speaks TLS
    bool upload_done = false;  // a file part of this request was stored completely
    CStdStr upload_name;       // with upload_done, the name that file was stored under
    // A shared folder's files as "name||size||time" lines, set only by the server when a folder
    // link is opened: a page never takes such a listing from the request itself.
    bool link_folder = false;
    CStdStr link_listing;
    // Set only for a page that runs on the checksum threads (CWebRouter::IsChecksumRequest):
    // whether the client has gone, so that a checksum nobody waits for stops. Only such a page
    // reads a file for its checksum, and it takes no state from the shared pool.
    std::function<bool()> client_gone;
};

// What the page hands back. The router copies a content type of more than one character into the
// response head and inserts extra_headers unchanged (whole lines ending in CRLF, e.g. Set-Cookie).
// A status of 303 with a location on this site sends the browser on; 404 marks a page that
// says what was not found; anything else is answered as 200.
struct WebPageResult {
    CStdStr output;
    CStdStr content_type;
    CStdStr extra_headers;
    int status = 0;
    CStdStr location;  // a path of this site, e.g. "/main.html?path=%2Fdocs"
    // Bytes of a user's file the output carries (the editor's text), and whose: the reply
    // leaves once they are due under that user's download caps and budgets.
    int64_t file_bytes = 0;
    CStdStr file_user;
};

// Runs one page synchronously on the calling worker thread. Returns false when the site's entry
// script did not run (no state, missing script); the result's extra headers are then ignored.
using WebPageRunner = std::function<bool(const WebPageRequest& request, WebPageResult& result)>;

// Any thread may register or look up; an empty function removes the runner.
void g_RegisterWebPageRunner(WebPageRunner runner);
WebPageRunner g_GetWebPageRunner();

// Whether a request of the administration site carries a live administrator session started
// from the client's address. The script library keeps those sessions and registers the check
// with its runner; until then no request carries one.
using AdminSessionCheck =
    std::function<bool(const CStdStr& cookies, const CStdStr& client_address)>;

void g_RegisterAdminSessionCheck(AdminSessionCheck check);
AdminSessionCheck g_GetAdminSessionCheck();
