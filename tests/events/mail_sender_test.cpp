/*
 * Runs MailSender through whole SMTP dialogues over loopback and checks both what it reports and
 * what the server received. Most dialogue cases use FakeSmtpServer, which answers from a script on
 * its own thread; the STARTTLS cases use PythonSmtpServer, which offers real TLS and returns a
 * parsed summary of the mail. With the scripted server the order matters: the sender is destroyed
 * first, then finish() joins the serving thread, and only then are the recorded commands and data
 * read, since no lock guards them. Expected error texts are compared whole, so a change of wording
 * in the sender shows up here.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64_helper.h"
#include "events/mail_message.h"
#include "events/mail_sender.h"
#include "events/python_smtp_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SMailer::MailInfo;
using SMailer::MailSender;
using SMailer::MailWrapper;
using Clock = std::chrono::steady_clock;

// Drops the line breaks from the encoder's output. The fake server cuts its input at CRLF, so an
// expected text with a break inside could never match a single recorded command.
std::string base64Line(const std::string& text) {
    std::string encoded = MUtils::Base64Helper::encode(text);
    std::string line;
    for (char c : encoded) {
        if (c != '\r' && c != '\n') {
            line += c;
        }
    }
    return line;
}

// Leaves the port in the address at 0, so the kernel picks a free one, and reads the choice back
// with getsockname(). The caller owns the returned descriptor. A failure marks the test as failed
// but does not stop it: the port stays 0 and the descriptor may be -1.
int listeningSocket(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback listener";
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A plain SMTP server for one connection that answers from a script. Each reply is a
// list of chunks written one by one, so that a reply can arrive in several reads; an
// empty list leaves the command unanswered.
class FakeSmtpServer {
public:
    using Chunks = std::vector<std::string>;
    // Returns the reply to a command line, or nothing for the ordinary reply. The end of
    // the mail data is passed as ".".
    using Script = std::function<std::optional<Chunks>(const std::string& line)>;

    // The thread starts in the body, when all members exist: serve() uses commands_ and data_,
    // which are declared after thread_. The listener is already open by then, so a client can
    // connect before accept() is reached.
    explicit FakeSmtpServer(Script script = {}, Chunks greeting = {"220 fake ESMTP\r\n"})
        : script_(std::move(script)), greeting_(std::move(greeting)) {
        listener_ = listeningSocket(1, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The join is needed even when a test leaves early, because destroying a joinable std::thread
    // terminates the process.
    ~FakeSmtpServer() { finish(); }

    int port() const { return port_; }

    // Waits until the client has gone; then the records are complete.
    void finish() {
        // A test may call finish() itself before the destructor does. After the first call the
        // thread is no longer joinable and listener_ is -1, so the second call does nothing.
        if (thread_.joinable()) {
            thread_.join();
        }
        // Closed only after the join, since serve() polls and accepts on this descriptor.
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    // The serving thread appends to this vector, so read it only after finish().
    const std::vector<std::string>& commands() const { return commands_; }
    const std::string& data() const { return data_; }
    bool received(const std::string& prefix) const {
        for (const std::string& command : commands_) {
            if (command.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    // The login stage is checked before the verb, because the two lines after AUTH LOGIN are
    // encoded text and not commands. The stage runs 0, 1, 2 and back to 0, and whatever user name
    // and password arrive are accepted. A scripted reply bypasses this method and leaves the stage
    // where it was.
    Chunks ordinaryReply(const std::string& line) {
        if (authStage_ == 1) {
            authStage_ = 2;
            return {"334 UGFzc3dvcmQ6\r\n"};
        }
        if (authStage_ == 2) {
            authStage_ = 0;
            return {"235 welcome\r\n"};
        }
        // Without a space find() gives npos and substr() returns the whole line, so "DATA" and
        // "QUIT" are their own verbs.
        const std::string verb = line.substr(0, line.find(' '));
        if (verb == "EHLO" || verb == "HELO") {
            // A hyphen after the code announces further lines and a space marks the last one.
            // STARTTLS is not listed, which is what the rows expecting "offers no TLS" rely on.
            return {"250-fake\r\n250 HELP\r\n"};
        }
        if (line == "AUTH LOGIN") {
            authStage_ = 1;
            return {"334 VXNlcm5hbWU6\r\n"};
        }
        if (verb == "STARTTLS") {
            return {"454 TLS not available\r\n"};
        }
        if (verb == "DATA") {
            return {"354 go ahead\r\n"};
        }
        if (verb == "QUIT") {
            return {"221 bye\r\n"};
        }
        // Covers MAIL, RCPT and also the "." that ends the mail data.
        return {"250 ok\r\n"};
    }

    bool send(int fd, const Chunks& chunks) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                // The pause makes it likely that the client gets the chunks in separate reads;
                // sent back to back, they could be merged into one.
                std::this_thread::sleep_for(30ms);
            }
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
            // return; otherwise SIGPIPE could end the whole test process.
            if (::send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL) < 0) {
                return false;
            }
        }
        return true;
    }

    // Serves one client from greeting to disconnect. Received bytes are collected in pending, cut
    // into lines, and each line is either stored as mail data or recorded and answered.
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        // The limit of ten seconds lets the thread end when no client ever connects; without it
        // the join in finish() would wait forever.
        if (::poll(&waiting, 1, 10000) != 1) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        // An empty greeting sends nothing, which gives the silent server of the timeout test.
        send(fd, greeting_);
        std::string pending;
        bool inData = false;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            // Zero means the client closed the connection, a negative count an error. This is the
            // way out of the loop, so the thread lives as long as the client keeps its connection
            // open.
            if (count <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
            std::size_t end;
            // TCP keeps no message borders: one read may bring half a line or several lines.
            // Complete lines are handled here and a remainder stays in pending for the next read.
            while ((end = pending.find("\r\n")) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                // Removes the line and its two break characters: for "QUIT\r\n" end is 4 and six
                // characters go.
                pending.erase(0, end + 2);
                // Mail lines get back the break that the split removed and are never shown to the
                // script. A lone "." falls through and is handled as a command.
                if (inData && line != ".") {
                    data_ += line + "\r\n";
                    continue;
                }
                inData = false;
                commands_.push_back(line);
                // Three outcomes: no script or an empty optional gives the ordinary reply, a list
                // with chunks replaces it, and an empty list means silence.
                std::optional<Chunks> reply = script_ ? script_(line) : std::nullopt;
                const Chunks chunks = reply ? *reply : ordinaryReply(line);
                // Data mode depends on the reply actually chosen. If a script refuses DATA, the
                // following lines are still read as commands.
                if (line == "DATA" && !chunks.empty() && chunks[0].rfind("354", 0) == 0) {
                    inData = true;
                }
                send(fd, chunks);
            }
        }
        ::close(fd);
    }

    Script script_;
    Chunks greeting_;
    int listener_ = -1;
    int port_ = 0;
    // 0 means no login is running, 1 that the user name is due next, 2 that the password is.
    int authStage_ = 0;
    std::thread thread_;
    std::vector<std::string> commands_;
    std::string data_;
};

// One description of a mail with two receivers and one text part.
struct TestMail {
    // wrapper and info are given addresses of members of this same object. Pass a TestMail by
    // reference or pointer: a copy would hold pointers into the original.
    TestMail() : html("<p>done</p>", "utf-8"), wrapper(&info) {
        info.setSenderName("Tulm");
        info.setSenderAddress("server@example.org");
        info.addReceiver("b@example.org", "b@example.org");
        info.addReceiver("a@example.org", "a@example.org");
        info.setSubject("Upload done");
        info.addMimeContent(&html);
    }
    SMailer::TextHtmlContent html;
    MailInfo info;
    MailWrapper wrapper;
};

std::string localHostName() {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname() cuts
    // it off.
    char name[1024] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(MailSenderTest, DeliversOverPlainSmtp) {
    FakeSmtpServer server;
    TestMail mail;
    // Starts with a text so that the later comparison proves that a successful send clears it.
    CStdStr error = "stale";
    {
        MailSender sender("127.0.0.1", server.port(), false, false, "", "");
        sender.setMail(&mail.wrapper);
        EXPECT_TRUE(sender.sendMail(error));
    }
    server.finish();
    EXPECT_EQ(error, "");
    // Comparing the whole list fixes the order of the commands and rules out extra ones.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{
                  "EHLO " + localHostName(), "MAIL FROM: <server@example.org>",
                  "RCPT TO: <a@example.org>", "RCPT TO: <b@example.org>", "DATA", ".", "QUIT"}));
    const std::string& data = server.data();
    EXPECT_EQ(data.rfind("From: \"Tulm\" <server@example.org>\r\n", 0), 0u);
    EXPECT_NE(data.find("\r\n\r\n--#BOUNDARY#\r\nContent-Type: text/html; charset=utf-8\r\n"),
              std::string::npos);
    // The closing boundary line with the breaks around it is 2 + 2 + 10 + 2 + 2 = 18 characters
    // long, so nothing may follow it in the mail.
    EXPECT_EQ(data.substr(data.size() - 18), "\r\n--#BOUNDARY#--\r\n");
}

TEST(MailSenderTest, DialogueOutcomes) {
    using Chunks = FakeSmtpServer::Chunks;
    // The rows are filled by position, so a new member or a changed order affects every row. A
    // "{port}" in the error is replaced at run time, as the port is known only once the server
    // listens.
    struct Row {
        const char* name;
        FakeSmtpServer::Script script;
        Chunks greeting;
        bool useTls;
        bool needAuth;
        std::string user;
        bool allowPlainAuth;
        bool expected;
        std::string error;
        std::vector<std::string> sent;     // command prefixes that must arrive
        std::vector<std::string> notSent;  // command prefixes that must not
    };
    const std::string ok = "";
    const Row rows[] = {
        {"EHLO refused, HELO accepted",
         [](const std::string& l) -> std::optional<Chunks> {
             if (l.rfind("EHLO", 0) == 0)
                 return Chunks{"502 not implemented\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         true,
         ok,
         {"EHLO", "HELO", "QUIT"},
         {}},
        {"greeting over several lines and reads",
         {},
         {"220-fake.example.org\r\n", "220-still greeting\r\n", "220 ready\r\n"},
         false,
         false,
         "",
         false,
         true,
         ok,
         {"EHLO", "QUIT"},
         {"HELO"}},
        {"reply split inside its lines",
         [](const std::string& l) -> std::optional<Chunks> {
             // The cuts fall inside words and between lines, so a client that takes each read for
             // a line would misread the reply. HELO must not be sent, which shows that the reply
             // was accepted.
             if (l.rfind("EHLO", 0) == 0)
                 return Chunks{"250-fa", "ke\r\n250-SIZE 1\r\n250 HE", "LP\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         true,
         ok,
         {"EHLO", "QUIT"},
         {"HELO"}},
        {"reply of a bare code",
         [](const std::string& l) -> std::optional<Chunks> {
             // The code has neither a separator nor a text after it, so the client must cope with
             // a three-character line.
             if (l.rfind("MAIL", 0) == 0)
                 return Chunks{"250\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         true,
         ok,
         {"RCPT", "QUIT"},
         {}},
        {"greeting refused",
         {},
         {"554 go away\r\n"},
         false,
         false,
         "",
         false,
         false,
         "Mail to a@example.org failed, connect to server error.",
         {},
         {"EHLO"}},
        {"receiver refused",
         [](const std::string& l) -> std::optional<Chunks> {
             // Only the second receiver is refused. One refusal fails the whole mail before DATA,
             // and the message still names the first receiver.
             if (l == "RCPT TO: <b@example.org>")
                 return Chunks{"550 no such user\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         false,
         "Mail to a@example.org failed, send header to server error: 550 no such user",
         {"RCPT TO: <a@example.org>"},
         {"DATA", "QUIT"}},
        {"STARTTLS refused",
         {},
         {"220 fake\r\n"},
         true,
         false,
         "",
         false,
         false,
         "Mail to a@example.org failed, starttls error: 454 TLS not available",
         {"STARTTLS"},
         {"MAIL", "QUIT"}},
        {"authentication without user name",
         {},
         {"220 fake\r\n"},
         false,
         true,
         "",
         false,
         true,
         ok,
         {"MAIL"},
         {"AUTH"}},
        {"no login over plain text by default",
         {},
         {"220 fake\r\n"},
         false,
         true,
         "mailer",
         false,
         false,
         "Mail to a@example.org not sent through mail server 127.0.0.1:{port}: this server "
         "offers no TLS, so the password was not sent.",
         {"EHLO"},
         {"AUTH", "MAIL", "QUIT"}},
        {"STARTTLS refused with a login due",
         {},
         {"220 fake\r\n"},
         true,
         true,
         "mailer",
         false,
         false,
         "Mail to a@example.org not sent through mail server 127.0.0.1:{port}: this server "
         "offers no TLS, so the password was not sent.",
         {"STARTTLS"},
         {"AUTH", "MAIL", "QUIT"}},
        {"no login over plain text when TLS is offered but off",
         [](const std::string& l) -> std::optional<Chunks> {
             // The keyword is in lower case and must still count as an offer of TLS, which changes
             // the advice in the error text.
             if (l.rfind("EHLO", 0) == 0)
                 return Chunks{"250-fake\r\n250-starttls\r\n250 HELP\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         true,
         "mailer",
         false,
         false,
         "Mail to a@example.org not sent through mail server 127.0.0.1:{port}: this server "
         "offers TLS but TLS is off for it, so the password was not sent; turn TLS on.",
         {"EHLO"},
         {"AUTH", "STARTTLS", "MAIL", "QUIT"}},
        {"login over plain text when allowed",
         {},
         {"220 fake\r\n"},
         false,
         true,
         std::string(100, 'u'),
         true,
         true,
         ok,
         {"AUTH LOGIN", base64Line(std::string(100, 'u')), base64Line("secret"), "MAIL"},
         {}},
        {"password refused",
         [](const std::string& l) -> std::optional<Chunks> {
             // Matches the encoded password line, so the user name before it still gets the
             // ordinary reply.
             if (l == base64Line("secret"))
                 return Chunks{"535 bad credentials\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         true,
         "mailer",
         true,
         false,
         "Mail to a@example.org failed, login to server error: 535 bad credentials",
         {"AUTH LOGIN"},
         {"MAIL"}},
        {"mail refused at its end",
         [](const std::string& l) -> std::optional<Chunks> {
             if (l == ".")
                 return Chunks{"554 rejected\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         false,
         "Mail to a@example.org failed, send end to server error. : 554 rejected",
         {"."},
         {"QUIT"}},
        {"refused QUIT after a delivered mail",
         [](const std::string& l) -> std::optional<Chunks> {
             // The server has already accepted the mail at ".", so a bad answer to QUIT must not
             // turn the result into a failure.
             if (l == "QUIT")
                 return Chunks{"500 not now\r\n"};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         false,
         false,
         "",
         false,
         true,
         ok,
         {".", "QUIT"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a new server because one instance accepts a single connection.
        FakeSmtpServer server(row.script, row.greeting);
        TestMail mail;
        CStdStr error;
        {
            MailSender sender("127.0.0.1", server.port(), row.useTls, row.needAuth, row.user,
                              "secret");
            sender.setAllowPlainAuth(row.allowPlainAuth);
            sender.setTimeouts(5s, 5s);
            sender.setMail(&mail.wrapper);
            EXPECT_EQ(sender.sendMail(error), row.expected);
        }
        server.finish();
        std::string expected = row.error;
        const auto port = expected.find("{port}");
        if (port != std::string::npos) {
            // 6 is the length of "{port}".
            expected.replace(port, 6, std::to_string(server.port()));
        }
        EXPECT_EQ(error, expected);
        for (const std::string& prefix : row.sent) {
            EXPECT_TRUE(server.received(prefix)) << prefix;
        }
        for (const std::string& prefix : row.notSent) {
            EXPECT_FALSE(server.received(prefix)) << prefix;
        }
    }
}

TEST(MailSenderTest, LoginLinesHaveNoLineBreaks) {
    const std::string user(200, 'n');
    const std::string password(120, 'p');
    FakeSmtpServer server;
    {
        MailSender sender("127.0.0.1", server.port(), false, true, user, password);
        sender.setAllowPlainAuth(true);
        EXPECT_TRUE(sender.testSmtp());
    }
    server.finish();
    // A login wrapped over several lines would be recorded as several commands, none of which
    // starts with the full encoded text.
    EXPECT_TRUE(server.received(base64Line(user)));
    EXPECT_TRUE(server.received(base64Line(password)));
    // Guards the test itself: 200 bytes encode to 67 groups of four, 268 characters, well past the
    // 76 at which MIME encoders break lines.
    EXPECT_GT(base64Line(user).size(), 76u);
}

TEST(MailSenderTest, SendMailWithoutMailKeepsTheErrorText) {
    MailSender sender("127.0.0.1", 1, false, false, "", "");
    CStdStr error = "earlier text";
    // No setMail() came before. A failed connection would have written its own text, as in
    // ClosedPortFailsAtOnce, so the untouched text shows that sendMail() gave up earlier.
    EXPECT_FALSE(sender.sendMail(error));
    EXPECT_EQ(error, "earlier text");
}

TEST(MailSenderTest, SilentServerTimesOut) {
    struct Row {
        const char* name;
        FakeSmtpServer::Script script;
        FakeSmtpServer::Chunks greeting;
        std::string error;
    };
    const Row rows[] = {
        {"no greeting", {}, {}, "Mail to a@example.org failed, connect to server error."},
        {"no answer to EHLO",
         [](const std::string& l) -> std::optional<FakeSmtpServer::Chunks> {
             // An empty list inside a filled optional: the command is recorded but gets no answer.
             if (l.rfind("EHLO", 0) == 0)
                 return FakeSmtpServer::Chunks{};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         "Mail to a@example.org failed, hello to server error: "},
        {"no answer at the end of the mail",
         [](const std::string& l) -> std::optional<FakeSmtpServer::Chunks> {
             if (l == ".")
                 return FakeSmtpServer::Chunks{};
             return std::nullopt;
         },
         {"220 fake\r\n"},
         "Mail to a@example.org failed, send end to server error. : "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSmtpServer server(row.script, row.greeting);
        TestMail mail;
        CStdStr error;
        const auto start = Clock::now();
        {
            MailSender sender("127.0.0.1", server.port(), false, false, "", "");
            // The first value limits connecting, the second the wait for a reply. Only the second
            // is short here, as the connection itself succeeds.
            sender.setTimeouts(5s, 300ms);
            sender.setMail(&mail.wrapper);
            EXPECT_FALSE(sender.sendMail(error));
        }
        // The bound lies below the 5 s connect limit, so passing shows that the reply limit ended
        // the wait.
        EXPECT_LT(Clock::now() - start, 3s);
        server.finish();
        EXPECT_EQ(error, row.error);
    }
}

TEST(MailSenderTest, ConnectTimesOutWhenTheServerDoesNotAnswer) {
    // A listener that never accepts: once its queue is full, the kernel drops new SYNs.
    int port = 0;
    const int listener = listeningSocket(0, port);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Four attempts are more than a queue with backlog 0 holds. Non-blocking sockets keep the
    // attempts that cannot complete from blocking the test, and the descriptors stay open so that
    // the queue remains full.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }
    // Gives the handshakes time to fill the queue before the sender tries.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    {
        MailSender sender("127.0.0.1", port, false, false, "", "");
        sender.setTimeouts(300ms, 10s);
        EXPECT_FALSE(sender.testSmtp());
    }
    const auto elapsed = Clock::now() - start;
    // The lower bound tells a timeout from an immediate refusal, with 50 ms of slack below the 300
    // ms limit; the upper one shows that the 10 s reply limit was not used.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

TEST(MailSenderTest, ClosedPortFailsAtOnce) {
    // Opening and closing a listener yields a port number on which nothing listens, so connecting
    // is refused at once.
    int port = 0;
    ::close(listeningSocket(1, port));
    TestMail mail;
    CStdStr error;
    const auto start = Clock::now();
    MailSender tester("127.0.0.1", port, false, false, "", "");
    EXPECT_FALSE(tester.testSmtp());
    MailSender sender("127.0.0.1", port, false, false, "", "");
    sender.setMail(&mail.wrapper);
    EXPECT_FALSE(sender.sendMail(error));
    EXPECT_EQ(error, "Mail to a@example.org failed, connect to server error.");
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(MailSenderTest, ErrorMessageTexts) {
    auto& messages = SMailer::ErrorMessage::getInstance();
    EXPECT_EQ(&messages, &SMailer::ErrorMessage::getInstance());
    EXPECT_EQ(messages.request(MailSender::send_helo_cmd), "Send HELO cmd error");
    // A step or reply code without a text of its own gives an empty string, as "999" does below.
    EXPECT_EQ(messages.request(MailSender::send_starttls_cmd), "");
    EXPECT_EQ(messages.request(MailSender::send_quit_cmd), "Send QUIT cmd error");
    EXPECT_EQ(messages.response("235"), "Password error");
    EXPECT_EQ(messages.response("221"), "Server didn't terminate session");
    EXPECT_EQ(messages.response("999"), "");
}

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, which then fails the comparison in the caller.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// All tests of the suite share one Python server, started once. MailWithAttachmentArrivesWhole
// reads summary 1 and the msg1 files, so it counts on its mail being the first one delivered to
// that server.
class StartTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PythonSmtpServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against
        // port 0.
        ASSERT_NE(server_->port(), 0) << "the Python SMTP server did not start";
    }

    static PythonSmtpServer* server_;
};

PythonSmtpServer* StartTlsTest::server_ = nullptr;

TEST_F(StartTlsTest, MailWithAttachmentArrivesWhole) {
    const auto attachmentPath = server_->file("release notes.bin");
    std::string attachment;
    for (int i = 0; i < 5000; ++i) {
        // 7 and 256 share no factor, so the values run through all 256 bytes before repeating,
        // including zero, CR and LF, which a text-based transfer would damage.
        attachment += static_cast<char>(i * 7 % 256);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the sender reads it.
    std::ofstream(attachmentPath, std::ios::binary) << attachment;
    // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
    // the "b" and "e" of "ber" are hex digits.
    const std::string subject =
        "Bericht \xC3\xBC"
        "ber den Upload von 12 Dateien \xE2\x82\xAC";
    const std::string html = "<p>Upload von <b>12</b> Dateien \xC3\xBC</p>";

    MailInfo info;
    SMailer::TextHtmlContent body(html, "utf-8");
    SMailer::AppOctStrmContent file(attachmentPath.string());
    info.setSenderName("Tulm Server");
    info.setSenderAddress("server@example.org");
    info.addReceiver("zoe@example.org", "zoe@example.org");
    info.addReceiver("adam@example.org", "adam@example.org");
    info.setSubject(subject);
    info.setPriority(SMailer::Priority::trivial);
    info.addMimeContent(&body);
    info.addMimeContent(&file);
    MailWrapper wrapper(&info);

    CStdStr error;
    const std::time_t sent = std::time(nullptr);
    {
        MailSender sender("localhost", server_->port(), true, true, "mailer", "secret");
        sender.setAllowSelfSigned(true);
        sender.setTimeouts(5s, 10s);
        sender.setMail(&wrapper);
        // ASSERT leaves the test here on failure, since the checks below need a delivered mail.
        ASSERT_TRUE(sender.sendMail(error)) << error;
    }
    EXPECT_EQ(error, "");

    auto values = server_->summary(1);
    EXPECT_EQ(values["tls"], "1");
    EXPECT_EQ(values["auth_user"], "mailer");
    EXPECT_EQ(values["auth_password"], "secret");
    EXPECT_EQ(values["mail_from"], "server@example.org");
    EXPECT_EQ(values["rcpt_to"], "adam@example.org zoe@example.org");
    EXPECT_EQ(values["defects"], "0");
    EXPECT_EQ(values["header.From"], "\"Tulm Server\" <server@example.org>");
    EXPECT_EQ(values["header.To"],
              "\"adam@example.org\" <adam@example.org>, \"zoe@example.org\" <zoe@example.org>");
    EXPECT_EQ(values["subject_decoded"], subject);
    EXPECT_EQ(values["header.X-Mailer"], "TulmFTP Mailer");
    // The header form of Priority::trivial set above.
    EXPECT_EQ(values["header.X-Priority"], "5");
    EXPECT_EQ(values["header.MIME-Version"], "1.0");
    EXPECT_EQ(values["header.Content-type"], "multipart/mixed; boundary=\"#BOUNDARY#\"");
    // count() is used because operator[] could not tell a missing header from an empty one.
    EXPECT_EQ(values.count("header.Reply-to"), 0u);
    EXPECT_EQ(values["content_type"], "multipart/mixed");
    EXPECT_EQ(values["boundary"], "#BOUNDARY#");

    std::tm local{};
    // The offset is taken for the moment of sending, so it is right under daylight saving time
    // too. tm_gmtoff is in seconds.
    localtime_r(&sent, &local);
    EXPECT_EQ(values["date_offset"], std::to_string(local.tm_gmtoff));
    EXPECT_LE(std::labs(std::atol(values["date_epoch"].c_str()) - sent), 5);

    EXPECT_EQ(values["parts"], "2");
    EXPECT_EQ(values["part1.content_type"], "text/html");
    EXPECT_EQ(values["part1.charset"], "utf-8");
    EXPECT_EQ(values["part1.encoding"], "base64");
    EXPECT_EQ(values["part1.disposition"], "None");
    EXPECT_EQ(readFile(server_->file("msg1.part1")), html);
    EXPECT_EQ(values["part2.content_type"], "application/octet-stream");
    EXPECT_EQ(values["part2.encoding"], "base64");
    EXPECT_EQ(values["part2.disposition"], "attachment");
    EXPECT_EQ(values["part2.filename"], "release notes.bin");
    EXPECT_EQ(readFile(server_->file("msg1.part2")), attachment);
}

TEST_F(StartTlsTest, ServerTestPassesWithTheSelfSignedSwitch) {
    MailSender sender("127.0.0.1", server_->port(), true, true, "mailer", "secret");
    sender.setAllowSelfSigned(true);
    sender.setTimeouts(5s, 10s);
    EXPECT_TRUE(sender.testSmtp());
}

// Differs from the passing server test only in the password, so the failure is due to the login.
TEST_F(StartTlsTest, ServerTestFailsOnWrongPassword) {
    MailSender sender("127.0.0.1", server_->port(), true, true, "mailer", "wrong");
    sender.setAllowSelfSigned(true);
    sender.setTimeouts(5s, 10s);
    EXPECT_FALSE(sender.testSmtp());
}

TEST_F(StartTlsTest, SelfSignedCertificateIsRefusedByDefault) {
    TestMail mail;
    CStdStr error;
    MailSender sender("localhost", server_->port(), true, true, "mailer", "secret");
    sender.setTimeouts(5s, 10s);
    sender.setMail(&mail.wrapper);
    EXPECT_FALSE(sender.sendMail(error));
    // The last part is OpenSSL's own wording for the verification result.
    EXPECT_EQ(error,
              "Mail to a@example.org failed, starttls error: server certificate refused: "
              "self-signed certificate");
    MailSender tester("localhost", server_->port(), true, true, "mailer", "secret");
    tester.setTimeouts(5s, 10s);
    EXPECT_FALSE(tester.testSmtp());
}

// The certificate names only mail.example.test while the client connects to an IP address.
// Allowing self-signed certificates must not switch off the check of the name. The test needs its
// own server because the certificate differs.
TEST(StartTlsHostTest, CertificateMustNameTheServer) {
    PythonSmtpServer server({"--san", "DNS:mail.example.test"});
    ASSERT_NE(server.port(), 0);
    TestMail mail;
    CStdStr error;
    MailSender sender("127.0.0.1", server.port(), true, true, "mailer", "secret");
    sender.setAllowSelfSigned(true);
    sender.setTimeouts(5s, 10s);
    sender.setMail(&mail.wrapper);
    EXPECT_FALSE(sender.sendMail(error));
    EXPECT_EQ(error,
              "Mail to a@example.org failed, starttls error: server certificate refused: "
              "IP address mismatch");
}

TEST(StartTlsHostTest, CertificateFromATrustedAuthorityIsAccepted) {
    PythonSmtpServer server({"--ca"});
    ASSERT_NE(server.port(), 0);
    // The system store is read through OpenSSL's default paths, which this variable moves.
    const char* previous = std::getenv("SSL_CERT_FILE");
    // Copied because the pointer from getenv() may no longer be valid after setenv().
    const std::string saved = previous != nullptr ? previous : "";
    setenv("SSL_CERT_FILE", server.file("ca.pem").c_str(), 1);
    // Both a host name and an IP address must match the certificate. setAllowSelfSigned() is not
    // called, so acceptance rests on the authority in ca.pem.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        MailSender sender(host, server.port(), true, true, "mailer", "secret");
        sender.setTimeouts(5s, 10s);
        // EXPECT lets the test go on after a failure; ASSERT would return before the variable is
        // restored.
        EXPECT_TRUE(sender.testSmtp());
    }
    // Restores the environment for later tests in this process and keeps a variable that was unset
    // apart from one that was empty.
    if (previous != nullptr) {
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace
