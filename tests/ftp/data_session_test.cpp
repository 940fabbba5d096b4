/*
 * Checks FTP data connections over loopback sockets, in two styles. One style gives a connection a
 * scripted handler: Make, then Open or Connect, then Start, after which a plain socket plays the
 * client and the test compares the control replies with what the script recorded. The other
 * accepts a real session and drives it through ControlClient, whose blocking calls keep commands
 * and replies in step. Both watch two channels at once, so the order matters: replies are taken as
 * they fall due, and state that settles on another thread is polled with WaitFor.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "ftp/data_session_fixture.h"
#include "ftp/ftp_session.h"
#include "support/installation_dir.h"

namespace {

// Start comes before the client's connect here, so the transfer has to wait on the listener. It
// already counts as pending during that wait, although the 150 has not gone out.
TEST_F(DataSessionTest, PassiveTransferParkedUntilTheClientConnects) {
    auto connection = Make("the whole file, in small chunks");
    const int port = connection->Open("127.0.0.1");
    ASSERT_GT(port, 0);
    // The 7 shows up again in the handler's record below, as "begin /target 7 0".
    Start(*connection, TRANSFER_KIND_DOWNLOAD, 7);
    EXPECT_TRUE(control_.TakeLines().empty()) << "nothing may begin before the client connects";
    EXPECT_TRUE(Pending());

    tcp::socket client(client_io_);
    client.connect(Loopback(port));
    EXPECT_EQ(ReadAll(client), "the whole file, in small chunks");
    EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
    EXPECT_TRUE(script_->Saw("begin /target 7 0"));
    // Polled, because the pending flag may drop a moment after the final reply has been seen.
    EXPECT_TRUE(WaitFor([this] { return !Pending(); }));

    // The listener took exactly one connection.
    tcp::socket second(client_io_);
    // With an error_code the refused connect reports failure as a value; the overload without one
    // would throw and end the test.
    boost::system::error_code error;
    second.connect(Loopback(port), error);
    EXPECT_TRUE(error);
}

// The bytes are compared exactly and the record must hold no error, so an upload that is complete
// but also reported as failed does not pass.
TEST_F(DataSessionTest, UploadBeginsAtOnceOnAReadySocketAndCompletesAtTheCleanEnd) {
    Upload("uploaded bytes");
    EXPECT_EQ(script_->Received(), "uploaded bytes");
    EXPECT_FALSE(script_->Saw("error"));
}

// Only an orderly close completes an upload: a reset leaves it failed, with a 426 reply.
TEST_F(DataSessionTest, UploadEndedByAResetFails) {
    auto connection = Make();
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_UPLOAD);
    tcp::socket client(client_io_);
    client.connect(Loopback(port));
    // Takes the 150 while the transfer is still running. It is consumed here, so the later call
    // sees the 426 alone.
    EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
    boost::asio::write(client, boost::asio::buffer(std::string("part of it")));
    // The bytes must have reached the handler before the reset, because a reset may discard data
    // the receiver has not read yet. It also proves that the upload had really begun when it was
    // broken off.
    ASSERT_TRUE(WaitFor([this] { return script_->Received() == "part of it"; }));
    // Lingering for zero seconds makes close send a reset. A plain close would end the stream in
    // an orderly way and complete the upload.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();

    EXPECT_EQ(Replies(), Lines{"426 Connection closed; transfer aborted."});
    EXPECT_TRUE(script_->Saw("error"));
    EXPECT_FALSE(script_->Saw("end"));
    EXPECT_TRUE(WaitFor([this] { return !Pending(); }));
}
// The client sends faster than one read takes and closes right after its last byte: the blocks
// gathered from several reads reach the handler whole and in order before the end.
TEST_F(DataSessionTest, LargeUploadArrivesWholeBeforeItsEnd) {
    // The extra 13 bytes keep the size off any block boundary, so the last block is a partial one
    // that must be flushed before the end.
    const std::string payload = Numbered(5 * 1024 * 1024 + 13);
    Upload(payload);
    const std::string received = script_->Received();
    // Sizes are compared first to give a readable failure. The contents go through EXPECT_TRUE
    // because EXPECT_EQ would print both strings, megabytes each.
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

// A small file is received in a small buffer, not one of the full block size cleared and
// faulted in for it; a file that fills the first block gets the full size from then on.
TEST_F(DataSessionTest, UploadBufferGrowsOnlyForALargeFile) {
    struct Case {
        std::size_t size;
        // Expected UploadBufferSize once the upload is over.
        std::size_t buffer;
    };
    // The middle row is the edge: 65535 bytes leave the first 65536-byte block one short of full,
    // so the buffer stays small. The last row fills that block and goes on, so it ends with the 1
    // MiB buffer.
    const Case cases[] = {
        {14, 64 * 1024},
        {64 * 1024 - 1, 64 * 1024},
        {5 * 1024 * 1024 + 13, 1024 * 1024},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.size);
        const std::string payload = Numbered(one.size);
        // The connection is kept after the upload so that it can still be asked for its buffer
        // size.
        auto connection = Upload(payload);
        EXPECT_TRUE(script_->Received() == payload);
        EXPECT_EQ(connection->UploadBufferSize(), one.buffer);
    }
}

TEST_F(DataSessionTest, ActiveConnectionReachesTheClientsListener) {
    // Port 0 lets the system pick a free port, which local_endpoint then reports. The listener
    // exists before Connect, so the attempt can complete from its queue before accept is called.
    tcp::acceptor listener(client_io_, Loopback(0));
    auto connection = Make("sent to the client");
    ASSERT_EQ(connection->Connect("127.0.0.1", listener.local_endpoint().port(), "127.0.0.1"), 0);
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    tcp::socket accepted = listener.accept();
    EXPECT_EQ(ReadAll(accepted), "sent to the client");
    EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
}

// A data connection that cannot be made still answers the transfer command.
TEST_F(DataSessionTest, UnreachableClientGets425) {
    // Reserved for this process, so no other test starts listening there meanwhile.
    const int closed_port = FreeLoopbackPort();
    auto connection = Make("never sent");
    // A result of 0 means that the attempt was taken on, not that it succeeded: the port is
    // closed, and the failure comes later as the reply to the transfer command.
    ASSERT_EQ(connection->Connect("127.0.0.1", closed_port, "127.0.0.1"), 0);
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    // The 425 stands alone. No 150 may precede it, since the data connection was never made.
    EXPECT_EQ(Replies(), Lines{"425 Can't open data connection."});
    EXPECT_FALSE(script_->Saw("error")) << "a handler that never began has nothing to undo";
    EXPECT_TRUE(WaitFor([this] { return !Pending(); }));
}

// Nobody connects while the transfer waits, so the listener's own timer has to end it. Afterwards
// the port must refuse a late client.
TEST_F(DataSessionTest, ListenerTimeoutEndsAWaitingTransferWith425) {
    SetOption(DomainOption::Passive_Listener_Timeout, 1);
    auto connection = Make("never sent");
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    // The clock starts after Open and Start, so the measured wait can fall slightly short of the
    // full second; the 900 ms bound below leaves room for that.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Replies(), Lines{"425 Can't open data connection."});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    tcp::socket late(client_io_);
    boost::system::error_code error;
    late.connect(Loopback(port), error);
    EXPECT_TRUE(error);
}

TEST_F(DataSessionTest, PassiveRangeOfAPortInUseFails) {
    // Holds the port for the whole test; were it released earlier, Open could bind it and succeed.
    tcp::acceptor holder(client_io_, Loopback(0));
    const int held = holder.local_endpoint().port();
    // Minimum and maximum are the same port, so the range has a single candidate and Open has no
    // other port to fall back on.
    SetOption(DomainOption::Min_Passive_Port, held);
    SetOption(DomainOption::Max_Passive_Port, held);
    auto connection = Make();
    EXPECT_EQ(connection->Open("127.0.0.1"), -1);
    EXPECT_EQ(connection->Open("not an address"), -1);
    connection->Close();
}

TEST_F(DataSessionTest, DataPeerMustBeTheClientWithoutFxp) {
    control_.peer = "10.9.9.9";
    auto connection = Make("secret");
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    tcp::socket client(client_io_);
    client.connect(Loopback(port));
    // The TCP connect itself succeeds; the rejection shows as a stream that ends without a byte,
    // followed by 425 in place of 150.
    EXPECT_EQ(ReadAll(client), "");
    EXPECT_EQ(Replies(), Lines{"425 Can't open data connection."});

    // The peers still differ from here on. The option alone changes the outcome, on a fresh
    // connection because the first one has ended.
    SetOption(DomainOption::Enable_FXP, 1);
    auto allowed = Make("shared");
    const int second = allowed->Open("127.0.0.1");
    Start(*allowed, TRANSFER_KIND_DOWNLOAD);
    tcp::socket other(client_io_);
    other.connect(Loopback(second));
    EXPECT_EQ(ReadAll(other), "shared");
    EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
}

// A client relayed by a gateway is announced as itself, while its data connections come from the
// gateway: those are its own, and nobody else's are.
TEST_F(DataSessionTest, ARelayedClientsDataComesFromItsGatewayWithoutFxp) {
    struct Row {
        const char* name;
        const char* gateway;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"from the gateway the session came through", "127.0.0.1", true},
        {"from elsewhere", "127.0.0.2", false},
    };
    control_.peer = "10.9.9.9";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CGateway record;
        record.Host = row.gateway;
        record.EnableGateway = true;
        CServerRecordLists records(*CSingletonBase<CGlobalOptionManager>::instance());
        // The record is registered before the parser is given its name, and under that same name,
        // so the gateway can be looked up when the data connection arrives.
        ASSERT_TRUE(records.AddTempGateway(row.gateway, record));
        parser_->SetGatewayName(row.gateway);
        auto connection = Make("relayed");
        const int port = connection->Open("127.0.0.1");
        Start(*connection, TRANSFER_KIND_DOWNLOAD);
        tcp::socket client(client_io_);
        client.connect(Loopback(port));
        EXPECT_EQ(ReadAll(client), row.admitted ? "relayed" : "");
        const Lines expected = row.admitted ? Lines{"150 Opening data connection.", "226 Done"}
                                            : Lines{"425 Can't open data connection."};
        EXPECT_EQ(Replies(), expected);
        // Undoes both steps in each round, so the next row is judged by its own gateway and not by
        // the one before.
        parser_->SetGatewayName("");
        records.DeleteTempGateway(row.gateway);
    }
}

TEST_F(DataSessionTest, IdleTransferTimesOut) {
    SetOption(DomainOption::Transfer_Timeout_Minutes, 1);
    auto connection = Make("0123456789");
    // With stall set, the script hands over its first four bytes and then nothing more, so the
    // transfer stays open until something else ends it. It is set before Start because the handler
    // may begin as soon as the client connects.
    script_->stall = true;
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    tcp::socket client(client_io_);
    client.connect(Loopback(port));
    // ReadAll returns when the stream ends, so this also shows that the timeout closes the data
    // connection as well as answering 426.
    EXPECT_EQ(ReadAll(client), "0123");
    EXPECT_EQ(Replies(),
              (Lines{"150 Opening data connection.", "426 Connection closed; transfer aborted."}));
    EXPECT_TRUE(script_->Saw("error"));
}

TEST_F(DataSessionTest, AborStopsARunningTransferBeforeItsOwnReply) {
    auto connection = Make("0123456789");
    script_->stall = true;
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    tcp::socket client(client_io_);
    client.connect(Loopback(port));
    // Waiting for the 150 makes sure that the transfer runs when ABOR arrives, and removes that
    // line from what is compared next.
    EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});

    parser_->Parse("ABOR");
    // Taken without waiting: by the time Parse returns, both replies must be out, the transfer's
    // 426 ahead of the 226 for ABOR itself, and nothing may be pending.
    EXPECT_EQ(control_.TakeLines(),
              (Lines{"426 Connection closed; transfer aborted.", "226 ABOR command successful"}));
    EXPECT_EQ(ReadAll(client), "0123");
    EXPECT_TRUE(script_->Saw("error"));
    EXPECT_FALSE(Pending());

    // Nothing runs any more: plain 226.
    parser_->Parse("ABOR");
    EXPECT_EQ(control_.TakeLines(), Lines{"226 ABOR command successful"});
}

// A download under a speed cap holds each chunk until its time, rather than paying for it
// after it left: a client that aborts, quits or resets as soon as a small file has come cannot
// have every file at once. Cut during that wait, the client has none of it and the transfer
// ends failed.
TEST_F(DataSessionTest, ADownloadChunkWaitsForItsPaceBeforeItLeaves) {
    {
        // The cap is set on a copy of the account, which is then handed back through AddUser;
        // changing the copy alone would leave the stored user as it was.
        CUser bob;
        ASSERT_TRUE(Users().GetUserCopy("bob", bob, true));
        bob.MaxDownloadSpeedPerSession = 1;
        Users().AddUser(bob);
    }
    struct Row {
        const char* name;
        // Serves as both the file size and the chunk size, so each file leaves as a single paced
        // chunk.
        std::size_t size;
        // Ends the transfer from the control side while its chunk waits; null lets it run.
        std::function<void(FTP_DATA_Service_Interface&)> cut;
    };
    // 2 KiB at 1 KB/s take two seconds; 8 KiB eight.
    const Row rows[] = {
        {"left to run", 2 * 1024, nullptr},
        {"aborted", 8 * 1024, [this](FTP_DATA_Service_Interface&) { parser_->Parse("ABOR"); }},
        {"cut with the session", 8 * 1024,
         [](FTP_DATA_Service_Interface& connection) { connection.CutAndClose(); }},
    };
    // A failed ASSERT returns from the function it stands in. Inside this lambda it ends the row,
    // and the loop goes on to the next one.
    const auto run = [this](const Row& row) {
        auto connection = Make(std::string(row.size, 'x'));
        // With the whole file in one chunk, a cut during the wait must leave the client with
        // nothing. Smaller chunks could let a first part through and blur the check.
        script_->chunk = row.size;
        const int port = connection->Open("127.0.0.1");
        const auto started = std::chrono::steady_clock::now();
        Start(*connection, TRANSFER_KIND_DOWNLOAD);
        tcp::socket client(client_io_);
        client.connect(Loopback(port));
        EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
        if (row.cut) {
            // The cut has to hit an established data connection, otherwise the row would test a
            // transfer that was still waiting for its client.
            ASSERT_TRUE(WaitFor([&] { return connection->Connected(); }));
            row.cut(*connection);
            EXPECT_EQ(ReadAll(client), "");
            EXPECT_TRUE(WaitFor([this] { return script_->Saw("error"); }));
            EXPECT_FALSE(script_->Saw("end"));
        } else {
            EXPECT_EQ(ReadAll(client).size(), row.size);
            // The nominal wait is two seconds; the lower bound leaves half a second for coarse
            // timing and still rules out a chunk sent at once.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
            EXPECT_EQ(Replies(), Lines{"226 Done"});
            EXPECT_FALSE(script_->Saw("error"));
        }
        // Drops the replies of the cut rows, which are not compared here, so that the next row
        // starts with none left over.
        control_.TakeLines();
        EXPECT_FALSE(Pending());
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run(row);
        // The next row's connection comes once this one has gone.
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
    }
}

// A removed connection (the client prepared another one) neither replies nor calls back.
TEST_F(DataSessionTest, RemovedConnectionStaysSilent) {
    auto connection = Make("0123456789");
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    // Removed after Start, while the transfer still waits for its client: the state in which a
    // late connection could otherwise wake it.
    connection->Remove();
    tcp::socket client(client_io_);
    boost::system::error_code error;
    // The result is deliberately not checked, since the test is about the control side staying
    // quiet whether or not the connect gets through.
    client.connect(Loopback(port), error);
    // The absence of a reply cannot be polled for, so this gives a stray one 100 ms to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(control_.TakeLines().empty());
    // A removed connection does not call back, so nothing else clears the pending flag; the test
    // clears it and detaches the socket itself.
    CommandParserProbe::SetPending(*parser_, false);
    parser_->ResetDataSocket();
}

TEST_F(DataSessionTest, ZlibThatCannotStartLeavesNothingPending) {
    // The scripted handler cannot compress; MODE Z therefore fails to start.
    class ZlibControl : public LinkedControl {
    public:
        int GetTransferMode() override { return 1; }
    } control;
    control.parser = parser_.get();
    script_ = std::make_shared<Script>();
    // Built by hand so that the connection asks the local control for its transfer mode. It is
    // attached to the parser before Open and Start, as the parser has to know whose transfer it is
    // running.
    auto connection = std::make_shared<Scripted<data_session>>(&control, script_, timing_);
    parser_->AttachDataSocket(connection);
    made_.push_back(connection);
    connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    // Replies go out through the interpreter's own control connection.
    EXPECT_EQ(control_.TakeLines(),
              Lines{"550 could not initialize zlib, please use MODE S instead"});
    EXPECT_FALSE(Pending());
    // The connection was given a pointer to control, a local of this test. It is closed and the
    // parser has to let go of it before that object goes out of scope.
    connection->Close();
    connection.reset();
    EXPECT_TRUE(WaitFor([&] { return !parser_->HasDataSocket(); }));
}

// Through the interpreter: PORT to a port nobody listens on, then RETR of a real file.
TEST_F(DataSessionTest, RetrToAnUnreachablePortGets425AndFreesTheSession) {
    // Reserved for this process, so no other test starts listening there meanwhile.
    const int closed_port = FreeLoopbackPort();
    WriteFile(Home("file.txt"), "content");
    CStdStr port_command;
    // PORT carries the port as two bytes, high one first: 50000 becomes 195,80, since 195 * 256 +
    // 80 = 50000.
    port_command.Format("PORT 127,0,0,1,%d,%d", closed_port / 256, closed_port % 256);
    parser_->Parse(port_command);
    EXPECT_EQ(control_.TakeLines(), Lines{"200 Port command successful"});
    parser_->Parse("RETR file.txt");
    const Lines replies = Replies();
    // Guards the call to back(), which is undefined on an empty list. Only the last reply is
    // compared, so lines sent before it do not matter.
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "425 Can't open data connection.");
    EXPECT_TRUE(WaitFor([this] { return !Pending(); }));
    EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
}

// A real control connection with the real handlers: what a client sees of the whole road.
class ControlClient {
public:
    ControlClient(boost::asio::io_context& io, unsigned short port) : socket_(io) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    // The last line of the next reply.
    std::string Reply() {
        // Each round takes one line. Lines already buffered are served first, because read_until
        // returns at once when the delimiter is present. Given "220-Hello" and then "220 Ready",
        // the first has a dash at index 3 and is skipped, and the second is returned.
        for (;;) {
            boost::system::error_code error;
            boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n", error);
            const std::size_t end = buffer_.find("\r\n");
            // A closed connection yields a marker that matches no reply code, so the caller's
            // comparison fails with a readable value and no exception is thrown.
            if (error || end == std::string::npos) {
                return "<none>";
            }
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            if (line.size() >= 4 && line[3] == ' ') {
                return line;
            }
        }
    }

    // Reads exactly one reply. A transfer command is answered twice, 150 and later the final code,
    // so the caller must fetch the second with Reply before the next command or all later answers
    // are off by one.
    std::string Command(const std::string& line) {
        boost::asio::write(socket_, boost::asio::buffer(line + "\r\n"));
        return Reply();
    }

    // The port of a 227 reply.
    int Passive() {
        const std::string reply = Command("PASV");
        int fields[6] = {};
        // All six numbers must be read; any other reply gives -1, which the callers' check for a
        // positive port catches.
        if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &fields[0],
                        &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]) != 6) {
            return -1;
        }
        // The last two numbers are the high and low byte of the port: 195 and 80 give 50000. The
        // address part is ignored, as the tests connect over loopback.
        return fields[4] * 256 + fields[5];
    }

    // Leaves without a word: the connection is reset.
    void Reset() {
        socket_.set_option(boost::asio::socket_base::linger(true, 0));
        socket_.close();
    }

private:
    tcp::socket socket_;
    // Bytes received but not yet returned as lines. It outlives each call, so a 226 that arrives
    // together with the 150 is kept for the next Reply.
    std::string buffer_;
};

TEST_F(DataSessionTest, RealSessionListsDownloadsAndUploads) {
    WriteFile(Home("file.txt"), "downloaded content");
    // The accepted socket runs on the listener's io_context, so the session lives on the server's
    // own while the client side uses client_io_.
    tcp::acceptor listener(g_io_service(), Loopback(0));
    ControlClient client(client_io_, listener.local_endpoint().port());
    // The client's connect has already completed from the listener's queue, which is why connect
    // and accept can follow each other on one thread.
    auto control = std::make_shared<session>(kDomain, listener.accept());
    control->start("", "");
    // Just the code is compared, which leaves the wording of the greeting free to change.
    EXPECT_EQ(client.Reply().substr(0, 3), "220");
    EXPECT_EQ(client.Command("USER bob").substr(0, 3), "331");
    EXPECT_EQ(client.Command("PASS secret").substr(0, 3), "230");
    EXPECT_EQ(client.Command("TYPE I"), "200 Type set to I");

    int port = client.Passive();
    ASSERT_GT(port, 0);
    {
        // As clients do: the data connection is made without waiting for the 150 reply.
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        EXPECT_EQ(client.Command("RETR file.txt").substr(0, 3), "150");
        EXPECT_EQ(ReadAll(data), "downloaded content");
    }
    EXPECT_EQ(client.Reply().substr(0, 3), "226");

    port = client.Passive();
    ASSERT_GT(port, 0);
    {
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        EXPECT_EQ(client.Command("STOR up.txt").substr(0, 3), "150");
        boost::asio::write(data, boost::asio::buffer(std::string("uploaded content")));
        // Closes the sending half alone. The server sees the clean end that completes the upload,
        // while the socket itself stays open until the 226 has been read.
        data.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(client.Reply().substr(0, 3), "226");
    }
    EXPECT_EQ(ReadFile(Home("up.txt")), "uploaded content");

    port = client.Passive();
    ASSERT_GT(port, 0);
    {
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        EXPECT_EQ(client.Command("NLST").substr(0, 3), "150");
        const std::string names = ReadAll(data);
        EXPECT_NE(names.find("file.txt"), std::string::npos) << names;
        EXPECT_NE(names.find("up.txt"), std::string::npos) << names;
    }
    EXPECT_EQ(client.Reply().substr(0, 3), "226");
    EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
    // Only the fixture's own interpreter stays registered.
    std::weak_ptr<session> gone = control;
    // Gives up the test's own reference; while it was held, the weak pointer could not expire and
    // the wait below would fail.
    control.reset();
    EXPECT_TRUE(WaitFor([&gone] { return gone.expired(); }));
    EXPECT_EQ(Connections().GetAllSessionCount(), 1);
}

TEST_F(DataSessionTest, DownloadsFromTheFileInPiecesAndFailsWhenTheFileShrinks) {
    // Several pieces of the zero-copy path, and a file cut short in the middle of them.
    std::string content(32 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide a power of two, so a piece
        // sent twice or from a wrong offset shows up. The byte at 65536, for example, is 12 where
        // the byte at 0 is 0.
        content[i] = static_cast<char>(i * 131 % 251);
    }
    WriteFile(Home("big.bin"), content);
    tcp::acceptor listener(g_io_service(), Loopback(0));
    ControlClient client(client_io_, listener.local_endpoint().port());
    auto control = std::make_shared<session>(kDomain, listener.accept());
    control->start("", "");
    EXPECT_EQ(client.Reply().substr(0, 3), "220");
    EXPECT_EQ(client.Command("USER bob").substr(0, 3), "331");
    EXPECT_EQ(client.Command("PASS secret").substr(0, 3), "230");
    EXPECT_EQ(client.Command("TYPE I"), "200 Type set to I");
    int port = client.Passive();
    ASSERT_GT(port, 0);
    {
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        EXPECT_EQ(client.Command("RETR big.bin").substr(0, 3), "150");
        EXPECT_EQ(ReadAll(data), content);
    }
    EXPECT_EQ(client.Reply().substr(0, 3), "226");

    port = client.Passive();
    ASSERT_GT(port, 0);
    {
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        EXPECT_EQ(client.Command("RETR big.bin").substr(0, 3), "150");
        std::string first(1024 * 1024, '\0');
        boost::asio::read(data, boost::asio::buffer(first));
        // Cuts the file to 2 MiB after the client has taken 1 MiB, while most of the 32 MiB is
        // still to be sent.
        ASSERT_EQ(::truncate(Home("big.bin").c_str(), 2 * 1024 * 1024), 0);
        // The bound is loose because the amount that left before the cut depends on the socket
        // buffers. The 426 below is what tells the client that the file is incomplete.
        EXPECT_LT(first.size() + ReadAll(data).size(), content.size());
    }
    EXPECT_EQ(client.Reply().substr(0, 3), "426");
    EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
}

TEST_F(DataSessionTest, SmallDownloadsEndWholeAndBookedOneAfterAnother) {
    // Files up to 64 KiB leave from the thread that begins their transfer; the larger one goes
    // on the connection's strand. Either way the bytes arrive whole, the transfer ends with 226
    // and the session shows no transfer afterwards.
    const struct {
        const char* name;
        std::size_t size;
        // Offset sent with REST before the download; 0 sends no REST at all.
        int64_t restart;
    } rows[] = {
        {"an empty file", 0, 0},  {"one byte", 1, 0},
        {"4 KiB", 4096, 0},       {"4 KiB from a restart offset", 4096, 1000},
        {"64 KiB", 64 * 1024, 0}, {"just over 64 KiB", 64 * 1024 + 1, 0},
    };
    tcp::acceptor listener(g_io_service(), Loopback(0));
    ControlClient client(client_io_, listener.local_endpoint().port());
    auto control = std::make_shared<session>(kDomain, listener.accept());
    control->start("", "");
    EXPECT_EQ(client.Reply().substr(0, 3), "220");
    EXPECT_EQ(client.Command("USER bob").substr(0, 3), "331");
    EXPECT_EQ(client.Command("PASS secret").substr(0, 3), "230");
    EXPECT_EQ(client.Command("TYPE I"), "200 Type set to I");
    // Kept by value so that the connection list can be asked about this session after each
    // transfer.
    const long id = control->GetCommandParser()->GetConnectionId();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string content(row.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>(i * 131 % 251);
        }
        WriteFile(Home("small.bin"), content);
        const int port = client.Passive();
        ASSERT_GT(port, 0);
        // The offset must hold for one transfer: the row after the restarted one sends no REST and
        // still expects its file from the first byte.
        if (row.restart > 0) {
            EXPECT_EQ(client.Command("REST " + std::to_string(row.restart)).substr(0, 3), "350");
        }
        {
            tcp::socket data(client_io_);
            data.connect(Loopback(port));
            EXPECT_EQ(client.Command("RETR small.bin").substr(0, 3), "150");
            // With 4096 bytes and a restart at 1000, the last 3096 are expected.
            EXPECT_EQ(ReadAll(data), content.substr(static_cast<std::size_t>(row.restart)));
        }
        EXPECT_EQ(client.Reply().substr(0, 3), "226");
        // Polled, since the transfer state may be cleared shortly after the client has read the
        // 226. The next row waits for it, so transfers do not overlap.
        EXPECT_TRUE(WaitFor([id] { return Connections().GetConTransferState(id) == 0; }));
    }
    EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
}

TEST_F(DataSessionTest, ADownloadAsksItsBeforeEventOnlyWhenTheEventHasAScript) {
    const struct {
        const char* name;
        bool script;
        bool refuse;
        int asked;
        // Code that settles the command: the final reply after a 150 when the transfer is let go,
        // or the immediate answer when it is refused.
        const char* reply;
    } rows[] = {
        {"no script: not asked, the transfer starts at once", false, false, 0, "226"},
        {"a script that lets it go", true, false, 1, "226"},
        {"a script that refuses", true, true, 1, "550"},
    };
    WriteFile(Home("file.txt"), "downloaded content");
    tcp::acceptor listener(g_io_service(), Loopback(0));
    ControlClient client(client_io_, listener.local_endpoint().port());
    auto control = std::make_shared<session>(kDomain, listener.accept());
    control->start("", "");
    EXPECT_EQ(client.Reply().substr(0, 3), "220");
    EXPECT_EQ(client.Command("USER bob").substr(0, 3), "331");
    EXPECT_EQ(client.Command("PASS secret").substr(0, 3), "230");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events_.SetBeforeScripts(row.script);
        events_.RefuseBeforeEvents(row.refuse);
        // The counter runs on across the rows, so each one compares the difference from its own
        // starting value.
        const int before = events_.Count(FTP_EVENT_BEFORE_FILE_DOWNLOADED);
        const int port = client.Passive();
        ASSERT_GT(port, 0);
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        const std::string reply = client.Command("RETR file.txt");
        // A refusal comes in place of the 150, with no data and no second reply; waiting for
        // either would block the test.
        if (reply.substr(0, 3) == "150") {
            EXPECT_EQ(ReadAll(data), "downloaded content");
            EXPECT_EQ(client.Reply().substr(0, 3), row.reply);
        } else {
            EXPECT_EQ(reply.substr(0, 3), row.reply);
        }
        EXPECT_EQ(events_.Count(FTP_EVENT_BEFORE_FILE_DOWNLOADED) - before, row.asked);
    }
    events_.Reset();
    EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
}

// The number in a user's account file.
int64_t StoredCounter(const std::string& file, const std::string& element) {
    const std::string text = InstallationFiles::ReadFile(file);
    const std::size_t at = text.find("<" + element + ">");
    // The number starts after the name and its two angle brackets, so 16 characters on for
    // TotalSentBytes, and stoll stops at the closing tag. A missing element gives -1, which no
    // byte count equals, so a caller that polls keeps waiting.
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + element.size() + 2));
}

// A client that resets its control connection while a transfer runs, its data connection still
// open, ends the session at once: the transfer is cut, counted and named in the log before the
// end of the session stores the account, so the account file holds what the transfer moved.
TEST_F(DataSessionTest, AControlConnectionResetEndsTheSessionWithItsTransferStored) {
    struct Row {
        const char* name;
        bool upload;
    };
    const Row rows[] = {{"upload", true}, {"download", false}};
    AddPasswordUser("carol", "lantern");
    // Large enough that the download is still running when the client stops reading after its
    // first 1 MiB.
    WriteFile(Home("big.bin"), Numbered(32 * 1024 * 1024));
    const std::size_t piece = 1024 * 1024;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so the searches below cannot match lines of the row before.
        CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))->ClearScreenLog();
        tcp::acceptor listener(g_io_service(), Loopback(0));
        ControlClient client(client_io_, listener.local_endpoint().port());
        auto control = std::make_shared<session>(kDomain, listener.accept());
        control->start("", "");
        EXPECT_EQ(client.Reply().substr(0, 3), "220");
        EXPECT_EQ(client.Command("USER carol").substr(0, 3), "331");
        EXPECT_EQ(client.Command("PASS lantern").substr(0, 3), "230");
        EXPECT_EQ(client.Command("TYPE I"), "200 Type set to I");
        const long id = control->GetCommandParser()->GetConnectionId();
        const int port = client.Passive();
        ASSERT_GT(port, 0);
        tcp::socket data(client_io_);
        data.connect(Loopback(port));
        if (row.upload) {
            EXPECT_EQ(client.Command("STOR up.bin").substr(0, 3), "150");
            boost::asio::write(data, boost::asio::buffer(Numbered(piece)));
            // Waiting until the whole piece is on disk makes the upload's count exact, which the
            // equality check further down relies on.
            ASSERT_TRUE(WaitFor([&] { return ReadFile(Home("up.bin")).size() == piece; }));
        } else {
            EXPECT_EQ(client.Command("RETR big.bin").substr(0, 3), "150");
            std::string first(piece, '\0');
            boost::asio::read(data, boost::asio::buffer(first));
        }
        // The data socket stays open until the end of the row, so the control connection's reset
        // is what ends the transfer.
        client.Reset();
        CConnection record;
        EXPECT_TRUE(WaitFor([&] { return !Connections().GetConnectionInfoById(id, record); }))
            << "the session stayed after its client reset the control connection";

        const std::string log = DomainLogText();
        const std::string cut = row.upload ? "Upload of up.bin cut as the session ended: "
                                           : "Download of big.bin cut as the session ended: ";
        const std::size_t cut_at = log.find(cut);
        ASSERT_NE(cut_at, std::string::npos) << log;
        EXPECT_LT(cut_at, log.find("Closed session, disconnected from", cut_at)) << log;
        // The byte count follows the searched text directly. It then serves as the reference for
        // the account file, so log and account must agree.
        const int64_t moved = std::stoll(log.substr(cut_at + cut.size()));
        if (row.upload) {
            EXPECT_EQ(moved, static_cast<int64_t>(piece));
        } else {
            // The server may have sent more than the client read before the reset, so a download
            // has only a lower bound.
            EXPECT_GE(moved, static_cast<int64_t>(piece));
        }
        // Both rows use the same account but different totals, so each total equals the bytes of a
        // single transfer.
        const std::string element = row.upload ? "TotalReceivedBytes" : "TotalSentBytes";
        const std::string file = DomainPath("users/carol.xml");
        EXPECT_TRUE(WaitFor([&] { return StoredCounter(file, element) == moved; }))
            << element << " stored: " << StoredCounter(file, element) << ", moved: " << moved;
        data.close();
        std::weak_ptr<session> gone = control;
        control.reset();
        EXPECT_TRUE(WaitFor([&gone] { return gone.expired(); }));
    }
}

}  // namespace
