/*
 * Drives Web_Server through a recording connection instead of a socket. Feed hands it bytes as
 * reads would, the server queues its answer with Send or SendFilePiece, and Drain plays the write
 * loop by calling OnTransfered until the announced bytes are out. Pages are answered by a function
 * that the test registers, while site files are real ones in a temporary installation. That
 * function and the session check are registered globally and not per server, so they have to be
 * removed after each test.
 */
#include "http/web_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "http/web_page_runner.h"
#include "support/installation_dir.h"

namespace {

// The check registered in SetUp compares the whole cookie text, so a second cookie beside this one
// would make the session unknown. The line ends in CR LF and can be put in front of further header
// lines.
const char* const kSignedIn = "Cookie: ADMINID=live\r\n";

// Records what the handler queues; optionally takes file pieces the zero-copy way.
class RecordingConnection : public IWebConnection {
public:
    // The output keeps everything ever sent, while the count covers only what came since the last
    // ExpectResponse. Sending succeeds every time, so these tests do not cover a connection that
    // refuses data.
    bool Send(const char* data, int length) override {
        output.append(data, static_cast<size_t>(length));
        written += length;
        return true;
    }
    // Closing is only counted, and the object stays usable, so a test can go on feeding the server
    // and look at the output afterwards.
    void Close() override { ++closes; }
    // The test of blocked addresses adds its failed sign-ins for this same address, and the page
    // test expects to see it; changing it here breaks both.
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "192.0.2.7";
        port = "@4242";
        return true;
    }
    bool IsUseSSL() override { return secure; }
    CStdStr GetGateway() override { return "relay"; }
    // Counting starts anew here, so that written and expected can be compared for the response
    // just announced.
    void ExpectResponse(int64_t bytes) override {
        expected = bytes;
        written = 0;
    }
    // Returning false tells the server that it has to read the piece and send it by itself. With
    // zero_copy set, the bytes are read here and passed through Send, so both ways leave the same
    // record and can be checked alike.
    bool SendFilePiece(int fd, int64_t offset, int64_t length) override {
        if (!zero_copy) {
            return false;
        }
        std::string bytes(static_cast<size_t>(length), '\0');
        // pread takes the offset as an argument and leaves the descriptor's own position alone, so
        // this does not disturb other reads of the file.
        const ssize_t read = ::pread(fd, bytes.data(), bytes.size(), offset);
        // A short read fails the test: the server may ask only for bytes that the file has.
        EXPECT_EQ(read, length);
        return Send(bytes.data(), static_cast<int>(length));
    }

    bool ClaimLongPlace() override {
        ++long_claims;
        return long_places;
    }
    void DrainInputOnClose() override { drained = true; }

    // Everything after the first blank line counts as body, so a second response sent by mistake
    // would show up here. Without a complete head the result is empty.
    std::string Body() const {
        const size_t end = output.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : output.substr(end + 4);
    }
    // Without a line break the whole output is returned, so a connection that was sent nothing
    // gives an empty line.
    std::string StatusLine() const { return output.substr(0, output.find("\r\n")); }
    // Counts the text wherever it stands, bodies included, so the pages and files used with it
    // must not contain "HTTP/1.0 " themselves.
    int Heads() const {
        int count = 0;
        for (size_t at = output.find("HTTP/1.0 "); at != std::string::npos;
             at = output.find("HTTP/1.0 ", at + 1)) {
            ++count;
        }
        return count;
    }

    std::string output;
    // While nothing is announced this stays below written, so Drain's loop does not run at all.
    int64_t expected = -1;
    int64_t written = 0;
    int closes = 0;
    bool secure = false;
    bool zero_copy = false;
    // Whether a place of those long requests may hold is there, and how often one was asked.
    bool long_places = true;
    int long_claims = 0;
    bool drained = false;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation_.Enter("web-server-test", {"webadmin", "webclient", "session"});
        // The cookie kSignedIn names a live administrator session.
        g_RegisterAdminSessionCheck(
            [](const CStdStr& cookies, const CStdStr&) { return cookies == "ADMINID=live"; });
    }
    void TearDown() override {
        // The registered functions hold references to local variables of the test that made them.
        // Left in place, they could be called after those variables are gone.
        g_RegisterWebPageRunner(nullptr);
        g_RegisterAdminSessionCheck(nullptr);
        installation_.Leave();
    }

    static void WriteFile(const std::string& path, const std::string& bytes) {
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the server looks for it. An existing file is replaced, and binary mode keeps the
        // bytes as given.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The connection's write loop: asks for pieces until the announced bytes are out.
    static void Drain(Web_Server& server, RecordingConnection& connection) {
        // The limit on rounds keeps a server that stops sending from hanging the test: the loop
        // ends, and the checks after it fail instead. A closed connection ends it as well.
        for (int round = 0;
             round < 100000 && connection.closes == 0 && connection.written < connection.expected;
             ++round) {
            server.OnTransfered();
        }
    }
    // One call stands for one read from the network, so splitting a request over several calls
    // shows how it is put together again.
    static void Feed(Web_Server& server, const std::string& bytes) {
        server.ParseBuffer(bytes.data(), static_cast<int>(bytes.size()));
    }

    TemporaryInstallation installation_;
};

TEST_F(WebServerTest, ARequestIsDispatchedOnceWhateverFollowsIt) {
    WriteFile("webadmin/form.html", "<p>");
    int runs = 0;
    CStdStr seen_body;
    g_RegisterWebPageRunner([&](const WebPageRequest& request, WebPageResult& result) {
        ++runs;
        seen_body = request.body;
        result.output = "done";
        return true;
    });
    RecordingConnection connection;
    Web_Server server(connection, Web_Server::kAdminSite);
    // The blank line is still missing here. The next piece brings it with 3 of the 7 announced
    // body bytes, which is why no page has run by then.
    Feed(server, "POST /form.html HTTP/1.0\r\nconTent-length: 7\r\n");
    Feed(server, "\r\nabc");
    EXPECT_EQ(runs, 0);
    // Only "defG" belongs to the body, since 3 + 4 = 7. The rest of this piece and the complete
    // request after it must be dropped, not run as further requests.
    Feed(server, "defGET /form.html HTTP/1.0\r\n\r\n");
    Feed(server, "POST /form.html HTTP/1.0\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen_body, "abcdefG");
    EXPECT_EQ(connection.Heads(), 1);
    EXPECT_EQ(connection.Body(), "done");
}

TEST_F(WebServerTest, RefusedRequestsCloseWithoutAReply) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
    };
    const std::string two_mib(2 * 1024 * 1024, 'a');
    // The session cookie matters: without it the announced length alone would bring a 413 answer.
    // With it the body is accepted at first, and the connection is closed once the bytes that
    // really arrived, 2 MiB and then one more, go beyond the cap.
    const Row rows[] = {
        {"body beyond the cap",
         {"POST /x.html HTTP/1.0\r\n" + std::string(kSignedIn) + "Content-Length: 5000000\r\n\r\n" +
              two_mib,
          "b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        for (const std::string& chunk : row.chunks) {
            Feed(server, chunk);
        }
        EXPECT_EQ(connection.output, "");
        // Nothing is said about how often the server closes, only that it does.
        EXPECT_GE(connection.closes, 1);
    }
}

// A form sent without a session is small: a longer body is refused as soon as its length is
// announced, with the reason (a page of the administration site: by the sign-in page), and
// nothing of it is read or kept; a session lifts the bound.
TEST_F(WebServerTest, ALargeBodyWithoutASessionIsRefusedAtOnce) {
    WriteFile("webadmin/login.html", "");
    std::string seen;
    g_RegisterWebPageRunner([&](const WebPageRequest& request, WebPageResult& result) {
        // Keeping the body lets the accepted rows prove that all of it reached the page.
        seen = request.body;
        result.output = "page";
        return true;
    });
    const auto kLimit = static_cast<size_t>(Web_Server::kMaxSessionlessBody);
    const std::string kTooLarge = "413 Request Entity Too Large";
    struct Row {
        const char* name;
        const char* site;
        std::string target;
        std::string cookie;
        size_t announced;
        std::string status;
        std::string reason;  // a piece of the refusal's head or body
    };
    // The bound is inclusive: a body of exactly kLimit bytes is accepted and one byte more is
    // refused. In the redirect row, "next" holds the encoded form of
    // "/options.html?scope=admin&unsent=1", so the page's own query survives as a single
    // parameter.
    const Row rows[] = {
        {"a sign-in form", Web_Server::kAdminSite, "/login.html", "", kLimit, "200 HTTP OK", ""},
        {"a longer body without a session", Web_Server::kAdminSite, "/login.html", "", kLimit + 1,
         kTooLarge, "at most 8 KiB"},
        {"the trickle's announced megabyte", "example", "/login.html", "", 1000000, kTooLarge,
         "at most 8 KiB"},
        // The file manager's own calls learn that the session ended, as its pages expect.
        {"a file manager call after the session ended", "example", "/api.html", "", kLimit + 1,
         kTooLarge, "\"expired\":true"},
        // A page's form sent after a restart ended the session goes to the sign-in page, which
        // says it was not saved and brings the page back.
        {"a page's form after the session ended", Web_Server::kAdminSite,
         "/options.html?scope=admin", "", kLimit + 1, "303 See Other",
         "Location: /login.html?next=%2Foptions.html%3Fscope%3Dadmin%26unsent%3D1\r\n"},
        {"a longer body of a session", Web_Server::kAdminSite, "/login.html", kSignedIn, 100000,
         "200 HTTP OK", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        RecordingConnection connection;
        Web_Server server(connection, row.site);
        // Only the 10 bytes "username=a" come along with the head, so a refusal at this point can
        // rest on nothing but the announced length.
        Feed(server, "POST " + row.target + " HTTP/1.0\r\n" + row.cookie +
                         "Content-Length: " + std::to_string(row.announced) + "\r\n\r\nusername=a");
        // An empty reason marks a row that must be accepted. The refused rows end here, because
        // the answer is complete and the remaining body is not sent.
        if (!row.reason.empty()) {
            EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 " + row.status);
            EXPECT_NE(connection.output.find(row.reason), std::string::npos) << connection.output;
            EXPECT_GE(connection.closes, 1);
            EXPECT_EQ(server.RequestArrival(), Web_Server::Arrival::Settled);
            continue;
        }
        EXPECT_EQ(connection.output, "") << "the body is still to come";
        // The small form without a session is awaited as Body, the long one of a session as
        // Upload.
        EXPECT_EQ(server.RequestArrival(),
                  row.cookie.empty() ? Web_Server::Arrival::Body : Web_Server::Arrival::Upload);
        // The first 10 bytes are already there, so for an announced 100000 this sends the other
        // 99990 and the page can run.
        Feed(server, std::string(row.announced - 10, 'b'));
        EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 " + row.status);
        EXPECT_EQ(seen.size(), row.announced);
    }
}

TEST_F(WebServerTest, AHeadBeyondItsBoundIsAnswered431AndNotKept) {
    WriteFile("webadmin/form.html", "<p>");
    g_RegisterWebPageRunner([](const WebPageRequest&, WebPageResult& result) {
        result.output = "page";
        return true;
    });
    const std::string start = "GET /form.html HTTP/1.0\r\n";
    // Each line is 10 + 90 + 2 = 102 bytes long. Whole lines are added while they fit, so lines_of
    // stays at or below the size asked for, by at most 101 bytes: 20000 gives 196 lines, or 19992
    // bytes.
    const std::string filler_line = "X-Filler: " + std::string(90, 'f') + "\r\n";
    auto lines_of = [&](size_t bytes) {
        std::string lines;
        while (lines.size() + filler_line.size() <= bytes) {
            lines += filler_line;
        }
        return lines;
    };
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        const char* status;
    };
    // Rounding down to whole lines loses at most 101 bytes, so the 1000 extra bytes here and the
    // 200 below still carry the head past the bound.
    const std::string endless = lines_of(Web_Server::kMaxHead + 1000);
    std::vector<std::string> byte_by_byte;
    // With one byte to a piece no single read is large, so the bound has to hold for what has been
    // collected so far.
    for (const char c : start + lines_of(Web_Server::kMaxHead + 200)) {
        byte_by_byte.emplace_back(1, c);
    }
    // In the last row the four bytes that end a head are split between two pieces, so their search
    // has to reach back into bytes received earlier.
    const Row rows[] = {
        {"header lines without end in one piece", {start + endless}, "431"},
        {"header lines without end, a byte at a time", byte_by_byte, "431"},
        {"a complete head past the bound", {start + endless + "\r\n"}, "431"},
        {"a large head within the bound", {start + lines_of(20000), "\r\n"}, "200"},
        {"the blank line split over pieces", {start + "Host: a\r\n\r", "\n"}, "200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        for (const std::string& chunk : row.chunks) {
            Feed(server, chunk);
        }
        // "HTTP/1.0 " is nine characters long, so this cuts out the status code. With no answer at
        // all, substr would throw for a start beyond the end.
        EXPECT_EQ(connection.StatusLine().substr(9, 3), row.status);
        // The byte-by-byte row goes on feeding after the answer, and that must not bring a second
        // one.
        EXPECT_EQ(connection.Heads(), 1);
        if (std::string(row.status) == "431") {
            EXPECT_GE(connection.closes, 1);
        }
    }
}

TEST_F(WebServerTest, RangesEndAtTheirLastByteOnBothSendPaths) {
    std::string content;
    for (int i = 0; i < 700000; ++i) {
        // The letters repeat every 26 bytes, so a stretch that starts a few bytes off does not
        // compare equal.
        content.push_back(static_cast<char>('a' + i % 26));
    }
    WriteFile("webadmin/data.bin", content);
    struct Row {
        const char* name;
        const char* range;
        size_t first;
        size_t count;
    };
    // Both ends are included: 1000 to 600999 is 600999 - 1000 + 1 = 600000 bytes. That is more
    // than one chunk, so the server has to keep its position between the calls of OnTransfered and
    // stop at the last byte, not at the end of the file.
    const Row rows[] = {
        {"inner stretch longer than a chunk", "bytes=1000-600999", 1000, 600000},
        {"suffix", "bytes=-500", 700000 - 500, 500},
        {"open end", "bytes=650000-", 650000, 50000},
        {"single byte", "bytes=7-7", 7, 1},
    };
    // Every range runs over both ways of sending, since each of them has to respect the end of the
    // range.
    for (const bool zero_copy : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (zero_copy ? " zero-copy" : " copied"));
            RecordingConnection connection;
            connection.zero_copy = zero_copy;
            Web_Server server(connection, Web_Server::kAdminSite);
            Feed(server, std::string("GET /data.bin HTTP/1.0\r\nRange: ") + row.range + "\r\n\r\n");
            Drain(server, connection);
            EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 206 HTTP Partial Content");
            // The connection goes on asking until the announced bytes are out, so too large an
            // announcement would leave it waiting and too small a one would cut the file.
            EXPECT_EQ(connection.written, connection.expected);
            EXPECT_EQ(connection.Body(), content.substr(row.first, row.count));
            // Once the end is reached nothing more follows.
            server.OnTransfered();
            EXPECT_EQ(connection.Body().size(), row.count);
        }
    }
}

TEST_F(WebServerTest, AFileThatCannotBeOpenedGetsAnErrorStatusNotItsLength) {
    // A socket node exists and is no directory, but opening it fails even for root.
    const int node = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(node, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (installation_.dir() / "webadmin" / "locked.css").string();
    // The path must be strictly shorter than the field: the structure was zeroed above, so the
    // byte left over ends the string.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding is what creates the node in the file system.
    ASSERT_EQ(::bind(node, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    RecordingConnection connection;
    Web_Server server(connection, Web_Server::kAdminSite);
    Feed(server, "GET /locked.css HTTP/1.0\r\n\r\n");
    ::close(node);
    // The file has to be opened before the head is written, because a 200 and a length cannot be
    // taken back once they are sent.
    EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 500 Internal Error");
    EXPECT_NE(connection.output.find("Content-Length: 0\r\n"), std::string::npos);
    // The announcement must match the bodiless answer, or the connection would wait for bytes that
    // never come.
    EXPECT_EQ(connection.written, connection.expected);
}

TEST_F(WebServerTest, SiteScriptsAndParentStepsAreNeverServed) {
    WriteFile("webadmin/run.lua", "secret");
    WriteFile("webadmin/ok.css", "fine");
    struct Row {
        const char* target;
        const char* status;
    };
    // "ok.css" exists and is served when it is asked for directly, so the 404 for its other
    // spellings comes from the check of the target and not from a missing file. The script is
    // withheld in any letter case.
    const Row rows[] = {
        {"/run.lua", "HTTP/1.0 404 Not found"},     {"/RUN.Lua", "HTTP/1.0 404 Not found"},
        {"/x/../ok.css", "HTTP/1.0 404 Not found"}, {"/x/%2e%2e/ok.css", "HTTP/1.0 404 Not found"},
        {"/ok%00.css", "HTTP/1.0 404 Not found"},   {"/ok.css", "HTTP/1.0 200 HTTP OK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        Feed(server, std::string("GET ") + row.target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.StatusLine(), row.status);
        // The whole output is searched, so the script's text may not leak through the body of the
        // 404 either.
        EXPECT_EQ(connection.output.find("secret"), std::string::npos);
    }
}

TEST_F(WebServerTest, UnknownAdministrationPagesGetTheSitesNotFoundPage) {
    // The three parts are what the server puts in for {{message}}, {{back}} and {{back_text}},
    // joined by the bars of the template written below.
    const std::string page =
        "There is no such page on the administration site.|/main.html|Go to the main page";
    struct Row {
        const char* name;
        bool page_installed;
        const char* target;
        std::string body;
    };
    const Row rows[] = {
        {"unknown page", true, "/nosuch.html", page},
        {"unknown file", true, "/images/nosuch.png", page},
        {"a site tree without the page answers bare", false, "/nosuch.html", ""},
    };
    // The rows share one installation, so the page is removed before each of them and written
    // again only where the row wants it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink("webadmin/notfound.html");
        if (row.page_installed) {
            WriteFile("webadmin/notfound.html", "{{message}}|{{back}}|{{back_text}}");
        }
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        Feed(server, std::string("GET ") + row.target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 404 Not found");
        EXPECT_EQ(connection.Body(), row.body);
    }
}

// Until the block after failed sign-ins ends, no script runs for the address without a session:
// every page gets the page that says why and for how long, while the files that page shows with
// stay served.
TEST_F(WebServerTest, ABlockedAddressGetsThePausedPageForSignInsAndPagesWithoutASession) {
    WriteFile("webadmin/login.html", "");
    WriteFile("webadmin/main.html", "");
    WriteFile("webadmin/paused.html", "<p>{{message}}</p>");
    WriteFile("webadmin/admin.css", "body {}");
    int runs = 0;
    g_RegisterWebPageRunner([&](const WebPageRequest&, WebPageResult& result) {
        ++runs;
        result.output = "the form";
        return true;
    });
    // The manager is a singleton and outlives the server made for each row, so its count of
    // failures carries over from one row to the next.
    CAdminManager* administrators = CSingletonBase<CAdminManager>::instance();
    struct Row {
        const char* name;
        int failures;  // added before the request, from the connection's address
        std::string request;
        std::string status;
        std::string body;  // how the body begins
        int runs;
    };
    // The order of the rows matters. The first adds three failures, which do not block yet; the
    // second adds the fourth, which does; the later ones add none and rely on the block still
    // being there. Inserting a row with failures near the top changes what the others test.
    const Row rows[] = {
        {"a page before the block", 3, "GET /login.html HTTP/1.0\r\n\r\n", "200 HTTP OK",
         "the form", 1},
        // The seconds left depend on when the clock ticks: only the words around them are fixed.
        {"a page once blocked", 1, "GET /login.html HTTP/1.0\r\n\r\n", "429 Too Many Requests",
         "<p>There were too many failed sign-ins from your address, so the administration site "
         "takes no sign-in from it for another ",
         0},
        {"a sign-in once blocked", 0,
         "POST /login.html HTTP/1.0\r\nContent-Length: 27\r\n\r\nusername=root&password=pass",
         "429 Too Many Requests", "", 0},
        {"a site file once blocked", 0, "GET /admin.css HTTP/1.0\r\n\r\n", "200 HTTP OK", "body {}",
         0},
        // Guesses from the same address pause signing in, not the work of a signed-in
        // administrator.
        {"a page of a session once blocked", 0,
         "GET /main.html HTTP/1.0\r\n" + std::string(kSignedIn) + "\r\n", "200 HTTP OK", "the form",
         1},
        {"a form of a session once blocked", 0,
         "POST /main.html HTTP/1.0\r\n" + std::string(kSignedIn) + "Content-Length: 3\r\n\r\na=b",
         "200 HTTP OK", "the form", 1},
        {"a sign-in of a session once blocked", 0,
         "POST /login.html?next=%2Fmain.html HTTP/1.0\r\n" + std::string(kSignedIn) +
             "Content-Length: 27\r\n\r\nusername=root&password=pass",
         "429 Too Many Requests", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int failure = 0; failure < row.failures; ++failure) {
            administrators->AddFailedIp("192.0.2.7");
        }
        // All rows share the registered function, so its count starts again with each.
        runs = 0;
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        Feed(server, row.request);
        Drain(server, connection);
        EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 " + row.status);
        // Only the beginning is compared, because the seconds left vary. A row with an empty body
        // therefore accepts any body.
        EXPECT_EQ(connection.Body().substr(0, row.body.size()), row.body);
        EXPECT_EQ(runs, row.runs);
        // The rows with a status of the 4xx kind are the blocked ones. The CR LF in front of the
        // name makes sure that it starts a header line and is not merely mentioned in the page.
        if (row.status[0] == '4') {
            EXPECT_NE(connection.output.find("\r\nRetry-After: "), std::string::npos);
        }
    }
    // Dropping both singletons while the installation is still in place keeps the counted failures
    // from blocking this address in a later test.
    CSingletonBase<CAdminManager>::uninstance();
    CSingletonBase<CAdminLog>::uninstance();
}

TEST_F(WebServerTest, APageSeesItsRequestAndShapesTheReply) {
    WriteFile("webadmin/list.html", "");
    WebPageRequest seen;
    g_RegisterWebPageRunner([&](const WebPageRequest& request, WebPageResult& result) {
        // The request is copied, since the reference is only known to be good during the call.
        seen = request;
        result.output = "{}";
        result.content_type = "application/json";
        // The page supplies its own line end. The check below looks for this line, the cache line
        // and the content type as one string, so it fixes their order as well as their presence.
        result.extra_headers = "Set-Cookie: a=b\r\n";
        return true;
    });
    RecordingConnection connection;
    connection.secure = true;
    Web_Server server(connection, Web_Server::kAdminSite);
    Feed(server,
         "PUT /list.html?page=2 HTTP/1.0\r\ncookie: UID=" + std::string(64, 'f') + "\r\n\r\n");
    EXPECT_EQ(seen.method, "PUT");
    // The target is split at the '?', which belongs to neither part.
    EXPECT_EQ(seen.target, "/list.html");
    EXPECT_EQ(seen.query, "page=2");
    EXPECT_EQ(seen.cookies, "UID=" + std::string(64, 'f'));
    // The id is taken out of the cookie text, although the whole text is passed on too and the
    // header name was in lower case.
    EXPECT_EQ(seen.session_id, std::string(64, 'f'));
    EXPECT_EQ(seen.client_address, "192.0.2.7");
    EXPECT_EQ(seen.gateway, "relay");
    EXPECT_TRUE(seen.secure);
    // The domain is the site name that the server was constructed with, not something taken from
    // the request.
    EXPECT_EQ(seen.domain, Web_Server::kAdminSite);
    // A page shows someone's data: never kept for the Back button.
    EXPECT_NE(
        connection.output.find(
            "Set-Cookie: a=b\r\nCache-Control: no-store\r\nContent-Type: application/json\r\n"),
        std::string::npos);
    EXPECT_EQ(connection.Body(), "{}");
}

// A HEAD answer carries the head a GET would get, Content-Length included, and no body; the
// connection then ends after the head.
TEST_F(WebServerTest, HeadAnswersWithTheHeadAlone) {
    WriteFile("webadmin/style.css", std::string(10000, 'c'));
    WriteFile("webadmin/page.html", "");
    g_RegisterWebPageRunner([](const WebPageRequest&, WebPageResult& result) {
        // This text is 3 + 4 + 4 = 11 bytes long, the Content-Length expected for the page below:
        // the page runs for a HEAD too, as its length is not known otherwise.
        result.output = "<p>page</p>";
        return true;
    });
    struct Row {
        const char* target;
        const char* length;
    };
    const Row rows[] = {{"/style.css", "Content-Length: 10000\r\n"},
                        {"/page.html", "Content-Length: 11\r\n"}};
    // A file's body could slip out on either way of sending, so both are tried.
    for (const bool zero_copy : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.target) + (zero_copy ? " zero-copy" : " copied"));
            RecordingConnection connection;
            connection.zero_copy = zero_copy;
            Web_Server server(connection, Web_Server::kAdminSite);
            Feed(server, std::string("HEAD ") + row.target + " HTTP/1.0\r\n\r\n");
            Drain(server, connection);
            // One more call after the end would bring out a body that was merely held back.
            server.OnTransfered();
            EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 200 HTTP OK");
            EXPECT_NE(connection.output.find(row.length), std::string::npos);
            EXPECT_EQ(connection.Body(), "");
            // The announcement must cover the head alone. If it counted the 10000 bytes named in
            // Content-Length, the connection would go on waiting for them.
            EXPECT_EQ(connection.written, connection.expected);
        }
    }
}

// A body of unknown length is refused rather than taken as none.
TEST_F(WebServerTest, AChunkedBodyIsAnsweredLengthRequired) {
    WriteFile("webadmin/upload.html", "");
    int runs = 0;
    g_RegisterWebPageRunner([&](const WebPageRequest&, WebPageResult& result) {
        ++runs;
        result.output = "done";
        return true;
    });
    RecordingConnection connection;
    Web_Server server(connection, Web_Server::kAdminSite);
    // A complete chunk comes with the head, so the refusal does not depend on the body being late.
    Feed(server, "POST /upload.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 411 Length Required");
    EXPECT_EQ(connection.Body(), "");
    EXPECT_GE(connection.closes, 1);
}

// A body whose end is not certain is not read by any length: the bytes after a shorter one would
// be taken for a request of their own (RFC 9112 section 6.3).
TEST_F(WebServerTest, ARequestWithoutOneCertainLengthIsAnsweredBadRequest) {
    WriteFile("webadmin/upload.html", "");
    int runs = 0;
    g_RegisterWebPageRunner([&](const WebPageRequest&, WebPageResult& result) {
        ++runs;
        result.output = "done";
        return true;
    });
    // A chunked body alone is answered 411 in the test above, but together with a length it is
    // ambiguous and gets 400. With two lengths, reading by the 4 would end the body at "abcd" and
    // leave "GET /x" to be taken as a request. The blank before the colon could hide the transfer
    // coding from a strict name comparison, and the folded line could turn 4 into another value.
    const struct {
        const char* name;
        const char* request;
    } rows[] = {
        {"chunked and a length",
         "POST /upload.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
         "0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
        {"two lengths",
         "POST /upload.html HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\n"
         "abcdGET /x HTTP/1.1\r\n\r\n"},
        {"a length that is no number",
         "POST /upload.html HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n"},
        {"an empty length", "POST /upload.html HTTP/1.0\r\nContent-Length:\r\n\r\n"},
        {"a negative length", "POST /upload.html HTTP/1.0\r\nContent-Length: -1\r\n\r\n"},
        {"a blank before a colon",
         "POST /upload.html HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n"
         "\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
        {"a folded line", "POST /upload.html HTTP/1.1\r\nContent-Length: 4\r\n 0\r\n\r\nabcd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        Feed(server, row.request);
        // The page must not run even where the bytes for one of the possible lengths have all
        // arrived.
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(connection.StatusLine(), "HTTP/1.0 400 Bad Request");
        EXPECT_GE(connection.closes, 1);
    }
}

TEST_F(WebServerTest, OnlyWhatMayBlockIsHandedToAWorker) {
    struct Row {
        const char* name;
        const char* site;
        // Fed before the bytes judged.
        const char* earlier;
        std::string bytes;
        bool needs_worker;
    };
    // The start of a head needs no worker because nothing can be dispatched yet, whereas the rest
    // of one does, since its own bytes do not show what is being asked for. Refusals are decided
    // from the text alone and stay where they are. After a dispatched request, further bytes are
    // ignored, so even a POST to a page needs no worker.
    const Row rows[] = {
        {"a site file in one read", Web_Server::kAdminSite, "",
         "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"a site file with a query", "d1", "", "GET /app.js?v=3 HTTP/1.1\r\n\r\n", false},
        {"the start of a head", "d1", "", "GET /main.html HTTP/1.1\r\nHo", false},
        {"an unsafe target", "d1", "", "GET /../etc/passwd HTTP/1.1\r\n\r\n", false},
        {"a head beyond its bound", "d1", "",
         "GET /style.css HTTP/1.1\r\nX: " + std::string(Web_Server::kMaxHead, 'a') + "\r\n\r\n",
         false},
        {"a page", "d1", "", "GET /main.html HTTP/1.1\r\n\r\n", true},
        {"the site root", "d1", "", "GET / HTTP/1.1\r\n\r\n", true},
        {"a named download", "d1", "", "GET /x?download&filename=a.txt HTTP/1.1\r\n\r\n", true},
        {"a folder link", "d1", "", "GET /x?download&weblink=abc HTTP/1.1\r\n\r\n", true},
        {"a thumbnail", "d1", "", "GET /thumbimg/a.jpg HTTP/1.1\r\n\r\n", true},
        {"a thumbnail spelt otherwise", "d1", "", "GET /./thumbimg//a.jpg HTTP/1.1\r\n\r\n", true},
        {"a request with a body", "d1", "",
         "POST /style.css HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
        {"a chunked body", "d1", "",
         "POST /style.css HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"the rest of a head", "d1", "GET /style.css HTTP/1.1\r\n", "Host: x\r\n\r\n", true},
        {"bytes after a dispatched request", Web_Server::kAdminSite,
         "GET /style.css HTTP/1.1\r\n\r\n", "POST /a.html HTTP/1.1\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConnection connection;
        Web_Server server(connection, row.site);
        // Where nothing came earlier this passes a length of 0, which must leave the server as it
        // was.
        Feed(server, row.earlier);
        // The question is asked before the bytes are parsed, as the answer decides who is to parse
        // them.
        EXPECT_EQ(server.NeedsWorker(row.bytes.data(), static_cast<int>(row.bytes.size())),
                  row.needs_worker);
    }
}

TEST_F(WebServerTest, APageRedirectsOnlyWithinTheSite) {
    WriteFile("webadmin/go.html", "");
    struct Row {
        const char* name;
        int status;
        const char* location;
        const char* status_line;
        const char* location_line;  // nullptr: none is sent
    };
    // A redirect is followed only for a path of this site. "//evil.test/" begins with a slash too,
    // but browsers read it as another host, and a line break would let the page's value add header
    // lines. Such a location is dropped and the page is sent as an ordinary 200, which is also
    // what becomes of the status 500.
    const Row rows[] = {
        {"see other", 303, "/main.html?path=%2Fdocs", "HTTP/1.0 303 See Other",
         "Location: /main.html?path=%2Fdocs\r\n"},
        {"another host", 303, "//evil.test/", "HTTP/1.0 200 HTTP OK", nullptr},
        {"absolute address", 303, "https://evil.test/", "HTTP/1.0 200 HTTP OK", nullptr},
        {"header break", 303, "/a\r\nSet-Cookie: x=1", "HTTP/1.0 200 HTTP OK", nullptr},
        {"not found", 404, "", "HTTP/1.0 404 Not found", nullptr},
        {"other status", 500, "", "HTTP/1.0 200 HTTP OK", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The function is registered again for each row because it refers to that row, and it
        // replaces the one before.
        g_RegisterWebPageRunner([&](const WebPageRequest&, WebPageResult& result) {
            result.output = "page";
            result.status = row.status;
            result.location = row.location;
            return true;
        });
        RecordingConnection connection;
        Web_Server server(connection, Web_Server::kAdminSite);
        Feed(server, "GET /go.html HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.StatusLine(), row.status_line);
        const bool has_location = connection.output.find("Location:") != std::string::npos;
        // This checks both directions: a refused location must leave no header behind, and a good
        // one must be there.
        EXPECT_EQ(has_location, row.location_line != nullptr);
        if (row.location_line) {
            EXPECT_NE(connection.output.find(row.location_line), std::string::npos);
        }
        // The text after the line break must not turn up anywhere, not even in the body.
        EXPECT_EQ(connection.output.find("Set-Cookie: x=1"), std::string::npos);
    }
}

// A request whose body is longer than one turn takes a place of those long requests may hold;
// where there is none it is answered 503 before any of its body is read, and the rest dropped.
TEST_F(WebServerTest, ALongBodyFindingNoPlaceForLongRequestsIsAnsweredBeforeItIsRead) {
    struct Row {
        const char* name;
        int64_t length;
        bool place;
        int claims;
        bool refused;
    };
    // A place is asked for once and only for the long bodies, so short forms still get through
    // while all the places are taken.
    const Row rows[] = {
        {"a form answered in one turn asks for none", 1000, false, 0, false},
        {"a long upload with a place goes on", 100000, true, 1, false},
        {"a long upload without one is refused", 100000, false, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConnection connection;
        connection.long_places = row.place;
        Web_Server server(connection, "example");
        // No body byte is sent, so both the claim and the refusal follow from the announced
        // length.
        Feed(server, "POST /upload.html HTTP/1.0\r\nContent-Length: " + std::to_string(row.length) +
                         "\r\n\r\n");
        EXPECT_EQ(connection.long_claims, row.claims);
        // Only the 503 is looked for: a row that is not refused may have some other answer or none
        // yet.
        EXPECT_EQ(connection.StatusLine() == "HTTP/1.0 503 Service Unavailable", row.refused)
            << connection.StatusLine();
        // The client may still be sending its body. Closing a TCP socket with unread input can
        // reset the connection and lose the answer, so a refusal has to ask for the input to be
        // drained.
        EXPECT_EQ(connection.drained, row.refused);
        if (row.refused) {
            EXPECT_EQ(connection.closes, 1);
            EXPECT_NE(connection.output.find("Retry-After: 5"), std::string::npos);
        }
    }
}

}  // namespace
