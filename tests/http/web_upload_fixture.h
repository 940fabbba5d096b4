/*
 * Drives a Web_Server in memory: a test builds a multipart body, puts a request head before it and
 * feeds both to ParseBuffer in pieces of a chosen size. The answer collects in the fake
 * connection, while the page runner registered for each test stores what the page was handed in
 * the fixture's members. Effects are then read back from the disk, the session file, the user
 * store and the link table. The head takes its length from the body, so the body has to be built
 * first.
 */
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "domain/web_session_file.h"
#include "http/web_page_runner.h"
#include "http/web_server.h"
#include "vfs/vfs_fixture.h"

// Uploads of the web door fed to a Web_Server without a socket, for ann (signed in) and for
// bob's upload link.
class UploadConnection : public IWebConnection {
public:
    bool Send(const char* data, int length) override {
        output.append(data, static_cast<size_t>(length));
        return true;
    }
    void Close() override { ++closes; }
    void DrainInputOnClose() override { ++drains; }
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "192.0.2.5";
        port = "@4242";
        return true;
    }
    bool IsUseSSL() override { return false; }
    CStdStr GetGateway() override { return ""; }
    void ExpectResponse(int64_t) override {}
    bool SendFilePiece(int, int64_t, int64_t) override { return false; }
    // The claim is recorded before it is answered, so a refused one is listed too.
    bool ClaimAccountPlace(const CStdStr& account) override {
        claimed.push_back(account);
        return account_has_room;
    }

    std::string output;
    int closes = 0;
    int drains = 0;
    bool account_has_room = true;
    std::vector<std::string> claimed;
};

struct Part {
    std::string field;     // form field name
    std::string filename;  // file parts only
    std::string content;
    bool file = true;
};

inline const std::string kBoundary = "----form7MA4YWxk";

// Contents and names go in raw, without escaping, so a test can place a NUL, a line break or a
// piece of the delimiter in them. The CRLF after each content belongs to the next delimiter, not
// to the file.
inline std::string BodyOf(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
    std::string body;
    for (const Part& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.field + "\"";
        if (part.file) {
            body +=
                "; filename=\"" + part.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

class WebUploadTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
    }
    static void TearDownTestSuite() {
        SQLiteBookmark().db_disconnect();
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        boost::filesystem::create_directories(install_dir_ / "session");
        AddHomeUser("ann");
        id_ = std::string(63, 'a') + "1";
        // The file is stored under the id that Cookie() sends, which is what makes a request count
        // as ann's.
        ASSERT_TRUE(g_WriteWebSessionFile(id_, {{"username", "ann"}, {"currentpath", "/"}}));
        g_RegisterWebPageRunner([this](const WebPageRequest& request, WebPageResult& result) {
            ++pages_;
            page_body_ = request.body;
            upload_done_ = request.upload_done;
            upload_name_ = request.upload_name;
            result.output = "ok";
            return true;
        });
        WriteFile((install_dir_ / "webclient" / "upload.html").string(), "");
        pages_ = 0;
        page_body_.clear();
        upload_done_ = false;
        upload_name_.clear();
    }
    void TearDown() override {
        // The runner holds this fixture's address, and gtest destroys the fixture after each test,
        // so it must be unregistered here.
        g_RegisterWebPageRunner(nullptr);
        VfsTest::TearDown();
    }

    // The extra text must be whole header lines, each ending in CRLF, because the blank line that
    // ends the head follows it directly. The Host is fixed at files.test:8080, which the default
    // referer matches; a test of foreign pages passes another referer.
    static std::string Head(const std::string& body, const std::string& extra = "",
                            const std::string& referer = "http://files.test:8080/main.html",
                            const std::string& boundary_value = kBoundary,
                            const std::string& target = "/upload.html") {
        return "POST " + target + " HTTP/1.1\r\nHost: files.test:8080\r\nReferer: " + referer +
               "\r\nContent-Type: multipart/form-data; boundary=" + boundary_value +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n";
    }
    std::string Cookie() const { return "Cookie: UID=" + id_ + "\r\n"; }

    // Feeds the request in pieces of chunk bytes (everything at once for 0).
    static void Send(Web_Server& server, const std::string& request, size_t chunk) {
        if (chunk == 0) {
            chunk = request.size();
        }
        // The last piece may be shorter: 10 bytes in chunks of 4 arrive as 4, 4 and 2. An empty
        // request feeds nothing.
        for (size_t at = 0; at < request.size(); at += chunk) {
            const std::string piece = request.substr(at, chunk);
            server.ParseBuffer(piece.data(), static_cast<int>(piece.size()));
        }
    }
    // output, when given, receives what the server answered.
    int Upload(const std::string& request, size_t chunk = 0, std::string* output = nullptr) {
        UploadConnection connection;
        Web_Server server(connection, kDomain);
        Send(server, request, chunk);
        if (output) {
            *output = connection.output;
        }
        // Output and closes are read while the server still lives, so nothing its destructor does
        // shows in them. A test that needs those effects keeps the connection outside a block of
        // its own around the server.
        return connection.closes;
    }
    std::map<CStdStr, CStdStr> Session() const {
        std::map<CStdStr, CStdStr> values;
        g_ReadWebSessionFile(id_, values);
        return values;
    }
    // Returns a copy taken at the time of the call, so a counter's growth is measured by calling
    // this before and after the upload.
    static CUser Ann() {
        CUser user;
        Users().GetUserCopy("ann", user, false);
        return user;
    }

    // An upload link of bob's into Home("box"), which guests may upload into; its id.
    std::string MakeUploadLink(int overwrite) const {
        SetOption(DomainOption::Enable_UploadLink, 1);
        SetOption(DomainOption::Uplink_Overwrite_File, overwrite);
        CUser bob;
        bob.UserName = "bob";
        bob.Folder = {Folder(Home(), "", true, kAll)};
        bob.EnableUplink = true;
        // With a quota on, bob's bookings can be compared before and after a guest's upload.
        bob.EnableQuota = true;
        bob.MaxQuota = 100000000;
        Users().AddUser(bob);
        MakeDirs(Home("box"));
        const std::string link = Files().GetLinkId("bob", Home("box"));
        // A fatal gtest assertion needs a function returning void, so a failure here is reported
        // and the setup goes on.
        EXPECT_TRUE(g_WriteLinkFile(g_LinkFilePath(true, link), "bob\r\n//box\r\n-1\r\n\r\n\r\n"));
        // Emptying the table leaves the new link as its only row, with its count starting at 0.
        SQLiteBookmark().db_execute("delete from tulf_weblink");
        SQLiteBookmark().db_execute(
            "insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink, f_count) "
            "values (?, ?, 'bob', 1, 0)",
            {link, std::string(kDomain)});
        return link;
    }
    // Sends no cookie; the link's id travels as UID in the target instead.
    static std::string GuestHead(const std::string& body, const std::string& link) {
        return Head(body, "", "http://files.test:8080/upload.html", kBoundary,
                    "/upload.html?UID=" + link);
    }
    // The names in the folder, hidden ones too.
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        // Directory order is unspecified, so sorting makes comparisons stable. Tests also rely on
        // '-' sorting before '.', which puts drop-1.txt ahead of drop.txt.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string id_;
    int pages_ = 0;
    // This and the two members below hold the values of the latest page run only; pages_ tells
    // whether there was one.
    CStdStr page_body_;
    bool upload_done_ = false;
    CStdStr upload_name_;
};

inline std::string Pattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The offsets run 0, 7, 14 and so on modulo 251, and repeat only every 251 bytes. As 4096
        // leaves 80 when divided by 251, a lost, doubled or swapped 4096-byte piece shifts the
        // pattern and fails a comparison.
        text[i] = static_cast<char>(seed + i * 7 % 251);
    }
    return text;
}
