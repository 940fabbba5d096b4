#include <signal.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_lock.h"
#include "core/name_validation.h"
#include "http/web_upload_fixture.h"

namespace {

TEST_F(WebUploadTest, FilesOfOneRequestReachTheDiskWhateverTheChunking) {
    // The second file holds the delimiter's beginning, so a straddling delimiter is tested at
    // every position when fed byte by byte.
    const std::string first = Pattern(300000, 'a');
    const std::string second = "line\r\n--" + kBoundary.substr(0, 6) + "\r\nend";
    const std::string body = BodyOf({{"note", "", "hello note", false},
                                     {"files", "C:\\Users\\ann\\one.bin", first},
                                     {"files", "dir/sub/two.txt", second},
                                     {"files", "", "dropped", true}});
    for (const size_t chunk : {size_t(0), size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
        SCOPED_TRACE(chunk);
        pages_ = 0;
        Upload(Head(body, Cookie()) + body, chunk);
        EXPECT_EQ(ReadFile(Home("one.bin")), first);
        EXPECT_EQ(ReadFile(Home("two.txt")), second);
        EXPECT_FALSE(Exists(Home("dropped")));
        ASSERT_EQ(pages_, 1);
        EXPECT_TRUE(upload_done_);
        // The page sees the fields and the part heads, never the file data.
        EXPECT_NE(page_body_.find("hello note"), std::string::npos);
        EXPECT_NE(page_body_.find("filename=\"dir/sub/two.txt\""), std::string::npos);
        EXPECT_EQ(page_body_.find(first.substr(0, 64)), std::string::npos);
        EXPECT_EQ(page_body_.find("line\r\n"), std::string::npos);
    }
    EXPECT_NE(DomainLogText().find("Uploaded the file 'two.txt'"), std::string::npos);
    EXPECT_EQ(Session()["last_filename"], "two.txt");
}

TEST_F(WebUploadTest, AFileNameNeverLeadsIntoAnotherFolder) {
    // A link inside the home to a folder outside it; a name with a folder part must not reach it.
    Symlink(Outside(), Home("sub"));
    const auto before = OutsideSnapshot();
    const std::string body = BodyOf({{"files", "C:\\Users\\ann\\sub/evil.txt", "evil"}});
    Upload(Head(body, Cookie()) + body);
    EXPECT_EQ(ReadFile(Home("evil.txt")), "evil");
    EXPECT_EQ(OutsideSnapshot(), before);
}

TEST_F(WebUploadTest, AQuotedBoundaryIsUnquoted) {
    const std::string body = BodyOf({{"files", "q.txt", "quoted"}}, "a b'c");
    Upload(Head(body, Cookie(), "http://files.test:8080/", "\"a b'c\"") + body, 5);
    EXPECT_EQ(ReadFile(Home("q.txt")), "quoted");
    EXPECT_EQ(pages_, 1);
}

TEST_F(WebUploadTest, RefererAndOriginMustNameThisSiteExactly) {
    struct Row {
        const char* name;
        std::string headers;
        bool secure;
        bool allowed;
    };
    const Row rows[] = {
        {"same host and port", "Host: Files.Test:8080\r\nReferer: http://files.test:8080/x", false,
         true},
        {"https referer on https", "Host: files.test\r\nReferer: https://files.test/main.html?a=1",
         true, true},
        {"https referer on plain http", "Host: files.test\r\nReferer: https://files.test/main.html",
         false, false},
        {"http referer on https", "Host: files.test\r\nReferer: http://files.test/main.html", true,
         false},
        {"look-alike host with the real one as prefix",
         "Host: victim.example\r\nReferer: http://victim.example.evil.test/", false, false},
        {"user part naming the host",
         "Host: victim.example\r\nReferer: http://victim.example@evil.test/", false, false},
        {"other port", "Host: files.test:8080\r\nReferer: http://files.test:8081/", false, false},
        {"flash user agent with a foreign referer",
         "Host: files.test\r\nReferer: http://evil.test/\r\nUser-Agent: Shockwave Flash", false,
         false},
        {"flash user agent without referer",
         "Host: files.test\r\nUser-Agent: Adobe Flash Player 11", false, false},
        {"no host", "Referer: http://files.test/", false, false},
        {"another scheme", "Host: files.test\r\nReferer: ftp://files.test/", false, false},
        {"own origin",
         "Host: files.test\r\nOrigin: http://Files.Test\r\nReferer: http://files.test/", false,
         true},
        {"origin of another site",
         "Host: files.test\r\nOrigin: http://evil.test\r\nReferer: http://files.test/", false,
         false},
        {"origin of the other scheme",
         "Host: files.test\r\nOrigin: https://files.test\r\nReferer: http://files.test/", false,
         false},
        {"opaque origin", "Host: files.test\r\nOrigin: null\r\nReferer: http://files.test/", false,
         false},
        // Shapes no browser sends for a page of the site, which the pages refuse too.
        {"query right after the port", "Host: files.test:8080\r\nReferer: http://files.test:8080?x",
         false, false},
        {"fragment right after the port",
         "Host: files.test:8080\r\nReferer: http://files.test:8080#x", false, false},
        {"user part", "Host: files.test:8080\r\nReferer: http://u@files.test:8080/", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CWebUpload::IsSameOriginReferer("POST / HTTP/1.1\r\n" + row.headers + "\r\n\r\n",
                                                  row.secure),
                  row.allowed);
    }
    // A refused upload stores nothing, not even the start of its file.
    struct Refused {
        const char* referer;
        const char* origin;
    };
    const Refused refused[] = {
        {"https://files.test:8080/main.html", ""},
        {"http://files.test:8080/main.html", "Origin: http://evil.test\r\n"},
        {"http://files.test:8080.evil.test/", ""},
    };
    const std::string body = BodyOf({{"files", "evil.txt", "x"}});
    for (const Refused& request : refused) {
        SCOPED_TRACE(std::string(request.referer) + " " + request.origin);
        EXPECT_EQ(Upload(Head(body, Cookie() + request.origin, request.referer) + body), 1);
        EXPECT_FALSE(Exists(Home("evil.txt")));
    }
    EXPECT_EQ(pages_, 0);
}

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// An upload that names no page of this site is answered 403 once its body is in, with a reason
// the page shows, and leaves one line in the domain's log; nothing of it is stored.
TEST_F(WebUploadTest, AnUploadFromNoPageOfThisSiteIsAnswered403WithItsReason) {
    struct Row {
        const char* name;
        std::string headers;
        const char* reason;
    };
    const Row rows[] = {
        {"another site", "Referer: http://evil.test/\r\n", "it came from a page of another site"},
        {"a user part", "Referer: http://u@files.test:8080/\r\n",
         "it came from a page of another site"},
        {"another site's origin without a Referer", "Origin: http://evil.test\r\n",
         "it came from a page of another site"},
        {"a browser that sends no Referer", "Origin: null\r\n",
         "the browser did not say which page it came from (it sent no Referer)"},
    };
    const std::string body = BodyOf({{"files", "evil.txt", std::string(100000, 'x')}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t logged = count_of(DomainLogText(), "Refused an upload because ");
        const std::string head =
            "POST /upload.html HTTP/1.1\r\nHost: files.test:8080\r\n" + row.headers +
            "Content-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + Cookie() + "\r\n";
        std::string output;
        EXPECT_EQ(Upload(head + body, 4096, &output), 1);
        EXPECT_EQ(output.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << output;
        EXPECT_NE(
            output.find(std::string("\"message\":\"The upload was refused because ") + row.reason),
            std::string::npos)
            << output;
        EXPECT_FALSE(Exists(Home("evil.txt")));
        EXPECT_EQ(count_of(DomainLogText(), "Refused an upload because "), logged + 1);
    }
    EXPECT_EQ(pages_, 0);
}

TEST_F(WebUploadTest, AFileHeldByAnotherTransferIsNeitherRemovedNorCut) {
    WriteFile(Home("busy.txt"), "being written");
    const int fd = ::open(Home("busy.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    CFileLock lock;
    ASSERT_TRUE(lock.LockExclusive(fd));
    const std::string body = BodyOf({{"files", "busy.txt", "replacement"}});
    EXPECT_EQ(Upload(Head(body, Cookie()) + body), 1);
    lock.Unlock();
    ::close(fd);
    EXPECT_EQ(ReadFile(Home("busy.txt")), "being written");
    EXPECT_EQ(pages_, 0);
}

TEST_F(WebUploadTest, AResumeContinuesOnlyAtTheFilesEnd) {
    struct Row {
        const char* name;
        const char* range;
        std::string expected;
    };
    const Row rows[] = {
        {"offset at the end", "Range: bytes=5-\r\n", "hello world"},
        {"offset inside the file", "Range: bytes=3-\r\n", "hello"},
        {"offset beyond the end", "Range: bytes=9-\r\n", "hello"},
        {"offset not a number", "Range: bytes=x-\r\n", "hello"},
        {"no range replaces", "", " world"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(Home("part.txt"), "hello");
        const std::string body = BodyOf({{"files", "part.txt", " world"}});
        Upload(Head(body, Cookie() + row.range) + body);
        EXPECT_EQ(ReadFile(Home("part.txt")), row.expected);
    }
}

TEST_F(WebUploadTest, AFailedWriteIsNoCompleteUpload) {
    // A file size limit makes the write fail as a full disk would.
    // The part after the failing file is read to the end of the body, so the client gets the
    // answer instead of a reset connection; nothing of it is stored.
    const std::string body = BodyOf({{"files", "big.bin", std::string(8192, 'b')},
                                     {"files", "after.bin", std::string(100, 'a')}});
    const std::string request = Head(body, Cookie()) + body;
    const int64_t received = Ann().TotalReceivedBytes;
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    std::string answer;
    const int closes = Upload(request, 1000, &answer);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(pages_, 0);
    EXPECT_EQ(answer.rfind("HTTP/1.0 500 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"done\":false"), std::string::npos) << answer;
    EXPECT_EQ(Session()["upload_errorcode"], "-4");
    const std::string log = DomainLogText();
    EXPECT_EQ(log.find("Uploaded the file 'big.bin'"), std::string::npos);
    EXPECT_NE(log.find("Upload of the file 'big.bin' failed"), std::string::npos) << log;
    // What reached the disk stays for a resume, and is what counts as received.
    EXPECT_EQ(ReadFile(Home("big.bin")).size(), 4096u);
    EXPECT_FALSE(boost::filesystem::exists(Home("after.bin")));
    EXPECT_EQ(Ann().TotalReceivedBytes, received + 4096);
}

// A malformed body gets a 400 with its reason instead of a closed connection, and leaves no
// file behind under a name that only part of it would have given; files that came whole before
// the fault stay.
TEST_F(WebUploadTest, MalformedBodiesAreAnsweredAndLeaveNoHalfFile) {
    const std::string whole = BodyOf({{"files", "first.txt", "first"}});
    const std::string first_part = whole.substr(0, whole.rfind("--" + kBoundary + "--"));
    const std::string lf_only = "--" + kBoundary +
                                "\nContent-Disposition: form-data; name=\"files\"; "
                                "filename=\"lf.txt\"\n\nlf\n--" +
                                kBoundary + "--\n";
    const std::string fake_line =
        BodyOf({{"files", "fake.txt", "one\r\n--" + kBoundary + "-not-a-boundary\r\ntwo"}});
    const std::string unclosed = BodyOf({{"files", "open.txt", Pattern(300000, 'o')}});
    struct Row {
        const char* name;
        std::string body;
        int64_t extra_length;  // announced beyond the body; the client then ends its side
        std::string message;   // how the answer's message begins
        std::vector<std::string> stored;  // the files in the home afterwards
        bool bad_name = false;            // answered with the code of a bad name
    };
    // The rule for names, in the words of every door, and what to do.
    const std::string control_in_file =
        std::string(kControlInNameRefusal) + " Rename the file and upload it again.";
    const std::string refused = "The upload was refused because ";
    const Row rows[] = {
        {"a name with NUL",
         BodyOf({{"files", std::string("nul\0.txt", 8), "x"}}),
         0,
         control_in_file,
         {},
         true},
        // As browsers send a line break of a name, and as a client that sends it raw.
        {"a name with CR LF",
         BodyOf({{"files", "a%0D%0Ab.txt", "x"}}),
         0,
         control_in_file,
         {},
         true},
        {"a name with a raw CR LF",
         BodyOf({{"files", "a\r\nb.txt", "x"}}),
         0,
         control_in_file,
         {},
         true},
        {"a name with a tab", BodyOf({{"files", "a\tb.txt", "x"}}), 0, control_in_file, {}, true},
        {"a name with DEL", BodyOf({{"files", "a\x7f.txt", "x"}}), 0, control_in_file, {}, true},
        {"a folder name with CR LF",
         BodyOf({{"rpath", "", "new\r\nfolder/h.jpg", false}, {"files", "h.jpg", "x"}}),
         0,
         std::string(kControlInNameRefusal) + " Rename the folder and upload it again.",
         {},
         true},
        {"a folder name with a tab",
         BodyOf({{"rpath", "", "new\tfolder/h.jpg", false}, {"files", "h.jpg", "x"}}),
         0,
         std::string(kControlInNameRefusal) + " Rename the folder and upload it again.",
         {},
         true},
        {"the name .",
         BodyOf({{"files", ".", "dot"}}),
         0,
         refused + "a file name in it is not a valid name. Rename the file and upload it again.",
         {},
         true},
        {"lines ending with LF alone", lf_only, 0, refused + "its lines end with LF alone", {}},
        {"a body shorter than its length",
         whole,
         10,
         refused + "it ended before the length its head announced",
         {"first.txt"}},
        {"no closing boundary",
         first_part + "--" + kBoundary + "\r\n" +
             unclosed.substr(unclosed.find("Content-Disposition"), 250000),
         0,
         refused + "it ends before its closing boundary",
         {"first.txt"}},
        {"a data line beginning with the boundary",
         fake_line,
         0,
         refused + "a line in it begins with the boundary but is no boundary line",
         {}},
    };
    AddHomeUser("ann", 1000000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove_all(Home());
        boost::filesystem::create_directories(Home());
        pages_ = 0;
        const int64_t quota = UsedQuota("ann");
        std::string head = Head(row.body, Cookie());
        if (row.extra_length > 0) {
            const std::string length = "Content-Length: " + std::to_string(row.body.size());
            head.replace(head.find(length), length.size(),
                         "Content-Length: " + std::to_string(row.body.size() + row.extra_length));
        }
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server, head + row.body, 4096);
            if (row.extra_length > 0) {
                server.OnInputEnd();
            }
        }
        EXPECT_EQ(connection.output.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u)
            << connection.output;
        EXPECT_NE(connection.output.find("\"message\":\"" + row.message), std::string::npos)
            << connection.output;
        EXPECT_EQ(connection.output.find("{\"done\":false,\"code\":\"-5\",") != std::string::npos,
                  row.bad_name)
            << connection.output;
        EXPECT_EQ(connection.closes, 1);
        EXPECT_EQ(pages_, 0);
        std::vector<std::string> stored;
        int64_t bytes = 0;
        for (boost::filesystem::directory_iterator it(Home()), end; it != end; ++it) {
            stored.push_back(it->path().filename().string());
            bytes += static_cast<int64_t>(boost::filesystem::file_size(it->path()));
        }
        EXPECT_EQ(stored, row.stored);
        // The quota holds the stored files only, nothing of a discarded one.
        EXPECT_EQ(UsedQuota("ann") - quota, bytes);
    }
    EXPECT_NE(DomainLogText().find("Refused an upload because its lines end with LF alone"),
              std::string::npos);
}

TEST_F(WebUploadTest, EveryByteOfAFileIsCounted) {
    // The head and the first piece of the file arrive together, the rest in later reads.
    const std::string content = Pattern(250000, 'k');
    const std::string body = BodyOf({{"files", "counted.bin", content}});
    const int64_t received = Ann().TotalReceivedBytes;
    Upload(Head(body, Cookie()) + body, 150000);
    EXPECT_EQ(ReadFile(Home("counted.bin")), content);
    EXPECT_EQ(Ann().TotalReceivedBytes - received, static_cast<int64_t>(content.size()));
}

TEST_F(WebUploadTest, QuotaRefusesAtTheStartAndInTheMiddle) {
    AddHomeUser("ann", 100000);
    const std::string small = BodyOf({{"files", "small.txt", "12345"}});
    Upload(Head(small, Cookie()) + small);
    EXPECT_EQ(UsedQuota("ann"), 5);

    const std::string big = BodyOf({{"files", "big.bin", std::string(300000, 'q')}});
    EXPECT_EQ(Upload(Head(big, Cookie()) + big, 8192), 1);
    EXPECT_EQ(Session()["upload_errorcode"], "-3");
    EXPECT_EQ(pages_, 1);
    // The refused upload leaves neither its file nor its booking behind.
    EXPECT_FALSE(boost::filesystem::exists(Home("big.bin")));
    EXPECT_EQ(UsedQuota("ann"), 5);

    // Replacing a file gives its old size back before the new bytes count.
    const std::string again = BodyOf({{"files", "small.txt", "1234567"}});
    Upload(Head(again, Cookie()) + again);
    EXPECT_EQ(ReadFile(Home("small.txt")), "1234567");
}

TEST_F(WebUploadTest, FolderUploadsCreateTheirFoldersOnlyFromSafeRelativePaths) {
    struct Row {
        const char* name;
        std::string rpath;
        std::string stored;
    };
    const Row rows[] = {
        {"nested folder", "photos/2020/a.jpg", "photos/2020/a.jpg"},
        {"backslashes", "docs\\b.jpg", "docs/b.jpg"},
        {"dot step", "x/./d.jpg", "d.jpg"},
        {"absolute", "/etc/e.jpg", "e.jpg"},
        {"other name", "f/other.jpg", "f.jpg"},
        {"too long", std::string(2049 - 6, 'g') + "/g.jpg", "g.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.stored.substr(row.stored.rfind('/') + 1);
        const std::string body =
            BodyOf({{"rpath", "", row.rpath, false}, {"files", name, "image"}});
        Upload(Head(body, Cookie()) + body);
        EXPECT_EQ(ReadFile(Home(row.stored)), "image");
    }
    EXPECT_EQ(Mode(Home("photos/2020")), 0755u);
    // A path that climbs out is refused as a folder with a ".." step is, not stored flat.
    for (const std::string rpath : {"../c.jpg", "x/../../c.jpg", "x\\..\\..\\c.jpg"}) {
        SCOPED_TRACE(rpath);
        const std::string climbing =
            BodyOf({{"rpath", "", rpath, false}, {"files", "c.jpg", "image"}});
        EXPECT_EQ(Upload(Head(climbing, Cookie()) + climbing), 1);
        EXPECT_FALSE(Exists(Home("c.jpg")));
        EXPECT_FALSE(Exists(Home("x")));
        EXPECT_EQ(Session()["upload_errorcode"], "-13");
    }
    // A folder upload needs the right to make folders.
    AddUser("ann", {Folder(Home(), "", true, "RWL")});
    const std::string body = BodyOf({{"rpath", "", "new/h.jpg", false}, {"files", "h.jpg", "x"}});
    EXPECT_EQ(Upload(Head(body, Cookie()) + body), 1);
    EXPECT_FALSE(Exists(Home("new")));
    EXPECT_EQ(Session()["upload_errorcode"], "-11");
}

// A refused upload gets an answer, not a closed connection: 403 with the code of the reason the
// web session keeps and its text (no code for a guest), and the rest of a body still on its way
// is dropped after it. An upload answered already (a malformed body) gets no second answer.
TEST_F(WebUploadTest, ARefusedUploadIsAnsweredWithTheCodeOfItsReason) {
    struct Row {
        const char* name;
        std::string request;
        const char* status;
        const char* body;  // empty: the body is not looked at
    };
    AddHomeUser("ann", 100000);
    const std::string big = BodyOf({{"files", "big.bin", std::string(300000, 'q')}});
    const std::string folder = BodyOf({{"rpath", "", "new/h.jpg", false}, {"files", "h.jpg", "x"}});
    const std::string plain = BodyOf({{"files", "plain.txt", "x"}});
    const std::string guest = BodyOf({{"files", "drop.txt", "dropped"}});
    const std::string nul = BodyOf({{"files", std::string("nul\0.txt", 8), "x"}});
    const std::string unknown_link(32, '0');
    const std::string kReferer = "http://files.test:8080/main.html";
    const char* const kStepUp =
        "{\"done\":false,\"code\":\"-13\",\"message\":\"The upload names its folder with a .. "
        "step, which the server does not follow, so nothing was uploaded. Open the folder in "
        "your files and upload there.\"}";
    const Row rows[] = {
        {"past the quota while it arrives", Head(big, Cookie()) + big, "HTTP/1.0 403 Forbidden",
         "{\"done\":false,\"code\":\"-3\",\"message\":\"The file does not fit in what is left "
         "of your quota.\"}"},
        {"a folder the account may not make", Head(folder, Cookie()) + folder,
         "HTTP/1.0 403 Forbidden",
         "{\"done\":false,\"code\":\"-11\",\"message\":\"You may not create folders here.\"}"},
        {"a folder the account may not write into", Head(plain, Cookie()) + plain,
         "HTTP/1.0 403 Forbidden",
         "{\"done\":false,\"code\":\"0\",\"message\":\"You may not upload into this folder.\"}"},
        {"a guest's link that admits nothing", GuestHead(guest, unknown_link) + guest,
         "HTTP/1.0 403 Forbidden", "{\"done\":false,\"code\":\"\"}"},
        // Folders the pages never name: above the home, or with a name no folder may have.
        {"a folder above the home",
         Head(plain, Cookie(), kReferer, kBoundary, "/upload.html?nowpath=%2F..%2F..") + plain,
         "HTTP/1.0 403 Forbidden", kStepUp},
        {"a folder with a last .. step",
         Head(plain, Cookie(), kReferer, kBoundary, "/upload.html?nowpath=%2Fdocs%5C..") + plain,
         "HTTP/1.0 403 Forbidden", kStepUp},
        {"a folder with a line break",
         Head(plain, Cookie(), kReferer, kBoundary, "/upload.html?nowpath=%2Fa%0D%0Ab") + plain,
         "HTTP/1.0 403 Forbidden",
         "{\"done\":false,\"code\":\"-5\",\"message\":\"The upload names its folder by a path "
         "holding a line break or another control character, so nothing was uploaded. Open the "
         "folder in your files and upload there.\"}"},
        {"a malformed body", Head(nul, Cookie()) + nul, "HTTP/1.0 400 Bad Request", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "a folder the account may not make") {
            AddUser("ann", {Folder(Home(), "", true, "RWL")});
        }
        if (std::string(row.name) == "a folder the account may not write into") {
            AddUser("ann", {Folder(Home(), "", true, "RL")});
        }
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server, row.request, 8192);
        }
        EXPECT_EQ(connection.output.substr(0, connection.output.find("\r\n")), row.status);
        EXPECT_EQ(connection.output.find("HTTP/1.0", 1), std::string::npos) << "one answer";
        if (*row.body) {
            EXPECT_EQ(connection.output.substr(connection.output.find("\r\n\r\n") + 4), row.body);
        }
        EXPECT_EQ(connection.closes, 1);
        EXPECT_EQ(connection.drains, 1);
    }
    EXPECT_FALSE(Exists(Home("big.bin")));
    EXPECT_FALSE(Exists(Home("new")));
    EXPECT_FALSE(Exists(Home("plain.txt")));
    EXPECT_FALSE(Exists(Home("box/drop.txt")));
}

// The page asks why an upload was refused with the folder it was sent to: one that climbs above
// the home is answered as the upload to it was, never with a page of HTML.
TEST_F(WebUploadTest, TheReasonOfAFolderAboveTheHomeIsAnsweredAsTheUploadWas) {
    for (const char* folder : {"%2F..%2F..", "/../..", "%2Fdocs%2F..%2F..%2F"}) {
        SCOPED_TRACE(folder);
        UploadConnection connection;
        {
            Web_Server server(connection, kDomain);
            Send(server,
                 std::string("GET /upload.html?status=1&nowpath=") + folder +
                     " HTTP/1.1\r\nHost: files.test:8080\r\n" + Cookie() + "\r\n",
                 0);
        }
        EXPECT_EQ(connection.output.substr(0, connection.output.find("\r\n")),
                  "HTTP/1.0 403 Forbidden");
        EXPECT_NE(connection.output.find("Content-Type: application/json"), std::string::npos);
        EXPECT_EQ(connection.output.substr(connection.output.find("\r\n\r\n") + 4),
                  "{\"done\":false,\"code\":\"-13\",\"message\":\"The upload names its folder with "
                  "a .. step, which the server does not follow, so nothing was uploaded. Open the "
                  "folder in your files and upload there.\"}");
    }
}

// A folder made before names held to the rule keeps taking uploads: the page opens it, and a
// folder that exists is no new name. A new folder in the upload's own path is one.
TEST_F(WebUploadTest, AFolderAlreadyNamedWithATabTakesUploads) {
    AddHomeUser("ann");
    MakeDirs(Home("old\tfolder"));
    const std::string body = BodyOf({{"files", "in.txt", "inside"}});
    Upload(Head(body, Cookie(), "http://files.test:8080/main.html", kBoundary,
                "/upload.html?nowpath=%2Fold%09folder") +
           body);
    EXPECT_EQ(ReadFile(Home("old\tfolder/in.txt")), "inside");
    const std::string made =
        BodyOf({{"rpath", "", "new\tfolder/in.txt", false}, {"files", "in.txt", "x"}});
    std::string output;
    Upload(Head(made, Cookie()) + made, 0, &output);
    EXPECT_NE(output.find(kControlInNameRefusal), std::string::npos) << output;
    EXPECT_FALSE(Exists(Home("new\tfolder")));
}

// The answer told the reason; the page must not take it for the next upload's.
TEST_F(WebUploadTest, AReasonAnsweredBeforeIsNotTakenForTheNextUpload) {
    const std::string body = BodyOf({{"files", "later.txt", "x"}});
    AddUser("ann", {Folder(Home(), "", true, "RL")});
    Upload(Head(body, Cookie()) + body);
    EXPECT_EQ(Session()["upload_errorcode"], "0");
    AddHomeUser("ann");
    Upload(Head(body, Cookie()) + body);
    EXPECT_EQ(ReadFile(Home("later.txt")), "x");
    EXPECT_EQ(Session()["upload_errorcode"], "");
}

TEST_F(WebUploadTest, AnUploadLinkStoresAndCountsWithoutASession) {
    const std::string link = MakeUploadLink(0);
    const std::string body = BodyOf({{"files", "drop.txt", "dropped"}});
    Upload(GuestHead(body, link) + body);
    EXPECT_EQ(ReadFile(Home("box/drop.txt")), "dropped");
    EXPECT_EQ(Entries(Home("box")), std::vector<std::string>{"drop.txt"});
    SQLiteBookmark db;
    db.db_query("select f_count, f_clientinfo from tulf_weblink where f_weblink=?", {link});
    ASSERT_EQ(db.db_num_rows(), 1u);
    EXPECT_EQ(db.db_get_result_str(0, 0), "1");
    EXPECT_EQ(db.db_get_result_str(0, 1).substr(0, 12), "192.0.2.5 / ");
    EXPECT_NE(DomainLogText().find("Client 192.0.2.5 uploaded the file 'drop.txt'"),
              std::string::npos);
}

}  // namespace
