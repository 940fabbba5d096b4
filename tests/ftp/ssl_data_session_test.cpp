/*
 * Runs data sessions, most of them over TLS, against a real client on the loopback interface and
 * checks how a transfer ends: the control replies, what the handler received and what bob is
 * booked. A test makes a session, opens it to get a port, connects a blocking client to that port
 * and starts the transfer, before or after the handshake. The server side has to progress on its
 * own while the client blocks. The script, the parser's data socket and bob's account outlive a
 * single row, so loops compare differences in the counters and wait until the parser has let go of
 * the socket before the next row.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "accounts/user_manager.h"
#include "ftp/data_session_fixture.h"
#include "ftp/ftp_ssl_data_session.h"

namespace {

class TlsDataSessionTest : public DataSessionTest {
protected:
    // Serves the client role only and carries no certificate, so a test in which the client plays
    // the TLS server needs another context. No verify mode is set, so the handshake does not
    // depend on who issued the server's certificate.
    boost::asio::ssl::context client_context_{boost::asio::ssl::context::tls_client};
};

using TlsClient = boost::asio::ssl::stream<tcp::socket>;

// The transfer is started while no client has connected yet, so the session has to hold the
// request until the handshake is done. The payload must still arrive whole afterwards.
TEST_F(TlsDataSessionTest, DownloadRequestedBeforeTheHandshakeEndsWithCloseNotify) {
    auto connection = Make<ssl_data_session>("protected payload");
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);
    TlsClient client(client_io_, client_context_);
    client.lowest_layer().connect(Loopback(port));
    client.handshake(boost::asio::ssl::stream_base::client);
    std::string data;
    boost::system::error_code error;
    // With a growing buffer the read stops only on an error, so an error is expected even on
    // success. Asio reports eof when the peer sent its close notification; a bare TCP close would
    // come back as a truncated stream instead.
    boost::asio::read(client, boost::asio::dynamic_buffer(data), error);
    EXPECT_EQ(data, "protected payload");
    EXPECT_EQ(error, boost::asio::error::eof) << "the server ends with a close notification";
    EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
}

// A download larger than the socket takes at once: its writes wait for a client that reads
// late, and one that leaves halfway ends the transfer as a failure.
TEST_F(TlsDataSessionTest, LargeDownloadWaitsForTheClientAndFailsWhenItLeaves) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "client leaves halfway" : "client reads late");
        // 24 MiB plus 3 bytes is 25165827, which is no multiple of the 64 KiB chunk set below, so
        // the last piece is an odd one.
        const std::string payload = Numbered(24 * 1024 * 1024 + 3);
        auto connection = Make<ssl_data_session>(payload);
        script_->chunk = 64 * 1024;
        const int port = connection->Open("127.0.0.1");
        TlsClient client(client_io_, client_context_);
        client.lowest_layer().connect(Loopback(port));
        client.handshake(boost::asio::ssl::stream_base::client);
        Start(*connection, TRANSFER_KIND_DOWNLOAD);
        // Nobody reads during this pause, so the socket buffers fill up and the server's writes
        // have to wait before the client takes its first byte.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        boost::system::error_code error;
        if (leaves) {
            std::string first(1024 * 1024, '\0');
            // The buffer has a fixed size, so the read returns without an error after exactly 1
            // MiB, while most of the payload is still to come.
            boost::asio::read(client, boost::asio::buffer(first), error);
            EXPECT_FALSE(error) << error.message();
            EXPECT_TRUE(first == payload.substr(0, first.size()));
            // Linger with a timeout of zero makes close send a reset instead of an orderly end.
            // Without it the server could see a normal close, which is a different case.
            client.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0));
            client.lowest_layer().close();
            EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.",
                                        "426 Connection closed; transfer aborted."}));
            // The handler must not be told of a normal end, or a download cut halfway would pass
            // for a complete one.
            EXPECT_FALSE(script_->Saw("end"));
        } else {
            std::string data;
            boost::asio::read(client, boost::asio::dynamic_buffer(data), error);
            EXPECT_EQ(error, boost::asio::error::eof)
                << "the server ends with a close notification";
            EXPECT_EQ(data.size(), payload.size());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 24 MiB;
            // the size check before it gives the useful number.
            EXPECT_TRUE(data == payload);
            EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
            // The server waits for the client's close notification, or its close.
            client.lowest_layer().close();
        }
        // Drops the test's own reference, then waits for the parser to let go of its data socket.
        // The next pass makes a new session on the same parser and must not meet the old one.
        connection.reset();
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
    }
}

TEST_F(TlsDataSessionTest, UploadEnds) {
    struct Row {
        const char* name;
        bool close_notify;
        bool reset;
        bool complete;
    };
    // A stream that ends without a close notification still counts as complete, so a client that
    // merely closes its sending side gets 226. Of the three endings, the reset alone gives 426 and
    // keeps the handler from seeing an end.
    const Row rows[] = {
        {"close notify", true, false, true},
        {"truncated stream", false, false, true},
        {"reset", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto connection = Make<ssl_data_session>();
        const int port = connection->Open("127.0.0.1");
        TlsClient client(client_io_, client_context_);
        client.lowest_layer().connect(Loopback(port));
        client.handshake(boost::asio::ssl::stream_base::client);
        Start(*connection, TRANSFER_KIND_UPLOAD);
        // Takes the 150 line out now, so that the later call returns just the closing reply.
        EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
        boost::asio::write(client, boost::asio::buffer(std::string("sealed")));
        // The bytes must have reached the handler before the ending is played. A reset can discard
        // data that the receiver has not read yet, which would make the result depend on timing.
        ASSERT_TRUE(WaitFor([this] { return script_->Received() == "sealed"; }));
        boost::system::error_code ignored;
        if (row.close_notify) {
            // Returns once the server's close notification answers the client's.
            boost::system::error_code shutdown;
            client.shutdown(shutdown);
            EXPECT_FALSE(shutdown) << shutdown.message();
        } else if (row.reset) {
            client.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0));
            client.lowest_layer().close();
        } else {
            // Closes the sending direction at the TCP level only: the server reads an end of
            // stream with no TLS close notification before it.
            client.lowest_layer().shutdown(tcp::socket::shutdown_send);
        }
        EXPECT_EQ(Replies(),
                  Lines{row.complete ? "226 Done" : "426 Connection closed; transfer aborted."});
        EXPECT_EQ(script_->Saw("end"), row.complete);
        connection.reset();
        EXPECT_TRUE(WaitFor([&] { return !parser_->HasDataSocket(); }));
    }
}

// A transfer that a reset cuts counts what it moved, as an orderly end does: an upload every byte
// that reached the handler, in the statistics and the volume, a download every byte written.
TEST_F(TlsDataSessionTest, ATransferCutByAResetCountsWhatItMoved) {
    struct Row {
        const char* name;
        bool tls;
        int kind;
    };
    const Row rows[] = {
        {"upload", false, TRANSFER_KIND_UPLOAD},
        {"upload over TLS", true, TRANSFER_KIND_UPLOAD},
        {"download", false, TRANSFER_KIND_DOWNLOAD},
        {"download over TLS", true, TRANSFER_KIND_DOWNLOAD},
    };
    {
        CUser bob;
        ASSERT_TRUE(Users().GetUserCopy("bob", bob, true));
        bob.EnableUploadLimit = true;
        // 2^40 bytes is far more than the test sends, so the limit is switched on, and its volume
        // counted, without ever being reached.
        bob.MaxLimitUploadSize = int64_t{1} << 40;
        Users().AddUser(bob);
    }
    // Returns received bytes, sent bytes and upload volume in this order; the checks at the end of
    // a row use the indices 0, 1 and 2.
    const auto counts = [] {
        CUser bob;
        EXPECT_TRUE(Users().GetUserCopy("bob", bob, true));
        return std::vector<int64_t>{bob.TotalReceivedBytes, bob.TotalSentBytes,
                                    bob.CurLimitUploadSize};
    };
    // Less than the step of the mid-way reports after the first block, so that what is counted
    // comes from the end.
    const std::string upload = Numbered(160 * 1024);
    const std::string download = Numbered(24 * 1024 * 1024 + 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool uploading = row.kind == TRANSFER_KIND_UPLOAD;
        // Open is called on the concrete session type, and the rest of the row needs just the
        // shared interface, so the plain and the TLS rows can run through the same code.
        std::shared_ptr<FTP_DATA_Service_Interface> connection;
        int port = 0;
        if (row.tls) {
            auto made = Make<ssl_data_session>(uploading ? "" : download);
            port = made->Open("127.0.0.1");
            connection = made;
        } else {
            auto made = Make<data_session>(uploading ? "" : download);
            port = made->Open("127.0.0.1");
            connection = made;
        }
        script_->chunk = 64 * 1024;
        const std::vector<int64_t> before = counts();
        // The plain rows use this object too: they skip the handshake and talk through
        // next_layer(), which is the bare socket under the TLS stream.
        TlsClient client(client_io_, client_context_);
        client.lowest_layer().connect(Loopback(port));
        if (row.tls) {
            client.handshake(boost::asio::ssl::stream_base::client);
        }
        Start(*connection, row.kind);
        EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
        boost::system::error_code error;
        if (uploading) {
            // In pieces, so that they arrive as several blocks.
            for (std::size_t at = 0; at < upload.size(); at += 16 * 1024) {
                // 160 KiB divides into exactly ten pieces of 16 KiB, so the fixed length never
                // runs past the end of the string. Another upload size would have to stay a
                // multiple of 16 KiB.
                const auto piece = boost::asio::buffer(upload.data() + at, 16 * 1024);
                if (row.tls) {
                    boost::asio::write(client, piece, error);
                } else {
                    boost::asio::write(client.next_layer(), piece, error);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Waits until all 163840 bytes are with the handler, because the reset below could
            // otherwise throw away some of them and the expected count would no longer be known.
            ASSERT_TRUE(WaitFor([&] { return script_->Received().size() == upload.size(); }));
        } else {
            std::string first(1024 * 1024, '\0');
            if (row.tls) {
                boost::asio::read(client, boost::asio::buffer(first), error);
            } else {
                boost::asio::read(client.next_layer(), boost::asio::buffer(first), error);
            }
            EXPECT_FALSE(error) << error.message();
        }
        client.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0));
        client.lowest_layer().close();
        EXPECT_EQ(Replies(), Lines{"426 Connection closed; transfer aborted."});
        const std::vector<int64_t> after = counts();
        // For an upload the amount is known in advance. For a download it is not: the server may
        // have written more than the 1 MiB the client read, since the rest sits in socket buffers,
        // so the session's own count is the reference.
        const int64_t moved =
            uploading ? static_cast<int64_t>(upload.size()) : connection->GetTransfered();
        EXPECT_EQ(after[0] - before[0], uploading ? moved : 0) << "received";
        EXPECT_EQ(after[1] - before[1], uploading ? 0 : moved) << "sent";
        // Guards against a count of zero on both sides passing as equal: the client did read 1
        // MiB, so the server must have written at least that much.
        EXPECT_GE(moved, uploading ? 0 : 1024 * 1024);
        EXPECT_EQ(after[2] - before[2], uploading ? moved : 0) << "upload volume";
        connection.reset();
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
    }
}

// Takes every read of an upload for one with more on its way, so that a block keeps gathering
// until the test ends the transfer.
template <typename Connection>
class AlwaysGathering : public Connection {
public:
    using Connection::Connection;

protected:
    // Replaces a timing-dependent answer with a fixed one, so the test can stop a transfer while a
    // block is certain to be held. The template lets the plain and the TLS session share the
    // override.
    bool MoreArriving() override { return true; }
};

// An upload ended mid-block, as the end of its session does (the connection closed, or, once the
// daemon's threads have stopped, cut on the caller's thread), stores the block it holds, still
// gathering or waiting for its pace, and ends counted: the user is booked what reached the file.
TEST_F(TlsDataSessionTest, AnUploadEndedMidBlockStoresTheBlockAndIsCounted) {
    // "paced" holds the block back by a speed limit instead of by gathering. "cut_here" ends the
    // transfer by a direct call on the test's thread instead of through the parser.
    struct Row {
        const char* name;
        bool tls;
        bool paced;
        bool cut_here;
    };
    const Row rows[] = {
        {"gathering, closed", false, false, false},
        {"gathering over TLS, closed", true, false, false},
        {"waiting for its pace, closed", false, true, false},
        {"gathering, cut here", false, false, true},
        {"gathering over TLS, cut here", true, false, true},
        {"waiting for its pace, cut here", false, true, true},
    };
    const auto received_bytes = [] {
        CUser bob;
        EXPECT_TRUE(Users().GetUserCopy("bob", bob, true));
        return bob.TotalReceivedBytes;
    };
    const std::string chunk = Numbered(64 * 1024);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            CUser bob;
            ASSERT_TRUE(Users().GetUserCopy("bob", bob, true));
            // A first block of 64 KiB then waits for seconds.
            bob.MaxUploadSpeedPerSession = row.paced ? 8 : 0;
            // Saved for each row, since the account outlives the row: the 0 takes back the limit
            // of 8 that a paced row left behind, which would otherwise slow down the gathering
            // rows after it.
            Users().AddUser(bob);
        }
        std::shared_ptr<data_session> connection;
        if (row.tls) {
            connection = Make<AlwaysGathering<ssl_data_session>>();
        } else {
            connection = Make<AlwaysGathering<data_session>>();
        }
        const int port = connection->Open("127.0.0.1");
        TlsClient client(client_io_, client_context_);
        client.lowest_layer().connect(Loopback(port));
        if (row.tls) {
            client.handshake(boost::asio::ssl::stream_base::client);
        }
        Start(*connection, TRANSFER_KIND_UPLOAD);
        EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
        // Read after the start of this row, because bob's total already holds what the earlier
        // rows uploaded.
        const int64_t before = received_bytes();
        const auto send = [&] {
            if (row.tls) {
                boost::asio::write(client, boost::asio::buffer(chunk));
            } else {
                boost::asio::write(client.next_layer(), boost::asio::buffer(chunk));
            }
        };
        std::size_t sent = 0;
        if (row.paced) {
            send();
            sent = chunk.size();
            // The session counts the paced block on arrival although the handler has nothing yet;
            // this gap is the state in which the row wants to end the transfer.
            ASSERT_TRUE(WaitFor([&] { return connection->GetTransfered() > 0; }));
            EXPECT_EQ(script_->Received(), "") << "the block waits for its pace";
        } else {
            // Once a block has filled the first buffer the next ones gather.
            while (connection->UploadBytesGathered() == 0 && sent < 64 * chunk.size()) {
                // How much fits into the first buffer is not assumed: chunks of 64 KiB go out
                // until something gathers. The bound of 64 chunks, 4 MiB, keeps a session that
                // never gathers from looping forever.
                send();
                sent += chunk.size();
                // The result is ignored on purpose: running out of the 50 ms just means that
                // another chunk is needed.
                WaitFor([&] { return connection->UploadBytesGathered() > 0; },
                        std::chrono::milliseconds(50));
            }
            // Waits until nothing is in flight: the bytes stored and the bytes gathering add up to
            // what was sent. Otherwise more could arrive after the amount below has been read.
            ASSERT_TRUE(WaitFor([&] {
                return script_->Received().size() + connection->UploadBytesGathered() == sent;
            }));
            ASSERT_GT(connection->UploadBytesGathered(), 0u);
        }
        // A paced block is counted as it arrives; a gathering one once it is handed over.
        const int64_t taken =
            connection->GetTransfered() +
            (row.paced ? 0 : static_cast<int64_t>(connection->UploadBytesGathered()));
        if (row.cut_here) {
            connection->CutAndClose();
        } else {
            parser_->DestroyDataSocket();
        }
        // The handler hears of an error rather than an end, yet the held block must have been
        // stored, and the account booked, by the same amount.
        ASSERT_TRUE(WaitFor([&] { return script_->Saw("error"); }));
        EXPECT_EQ(static_cast<int64_t>(script_->Received().size()), taken);
        EXPECT_EQ(received_bytes() - before, taken);
        EXPECT_FALSE(Pending());
        connection.reset();
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
    }
}

TEST_F(TlsDataSessionTest, LargeUploadArrivesWholeBeforeItsEnd) {
    const std::string payload = Numbered(3 * 1024 * 1024 + 5);
    auto connection = Make<ssl_data_session>();
    const int port = connection->Open("127.0.0.1");
    TlsClient client(client_io_, client_context_);
    client.lowest_layer().connect(Loopback(port));
    client.handshake(boost::asio::ssl::stream_base::client);
    Start(*connection, TRANSFER_KIND_UPLOAD);
    EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
    // The close notification follows the last byte without a wait, so the server can learn of the
    // end while it still has data to store. The 226 may come only when the whole payload, 3145733
    // bytes, is with the handler.
    boost::asio::write(client, boost::asio::buffer(payload));
    boost::system::error_code ignored;
    client.shutdown(ignored);
    EXPECT_EQ(Replies(), Lines{"226 Done"});
    const std::string received = script_->Received();
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

TEST_F(TlsDataSessionTest, HandshakeThatNeverCompletesOrFailsGets425) {
    SetOption(DomainOption::Passive_Listener_Timeout, 1);
    {
        auto connection = Make<ssl_data_session>("x");
        const int port = connection->Open("127.0.0.1");
        Start(*connection, TRANSFER_KIND_DOWNLOAD);
        // Connects at the TCP level and never sends a byte, so the handshake can neither succeed
        // nor fail by itself and has to be given up after a time.
        tcp::socket silent(client_io_);
        silent.connect(Loopback(port));
        EXPECT_EQ(Replies(),
                  (Lines{"150 Opening data connection.", "425 Can't open data connection."}));
        connection.reset();
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
    }
    {
        auto connection = Make<ssl_data_session>("x");
        const int port = connection->Open("127.0.0.1");
        Start(*connection, TRANSFER_KIND_UPLOAD);
        tcp::socket plain(client_io_);
        plain.connect(Loopback(port));
        // These bytes are no TLS record, so the handshake fails on what it reads and not by
        // waiting.
        boost::asio::write(plain, boost::asio::buffer(std::string("STOR in plain text\r\n")));
        EXPECT_EQ(Replies(),
                  (Lines{"150 Opening data connection.", "425 Can't open data connection."}));
    }
}

// After SSCN ON the server takes the client side of the handshake.
TEST_F(TlsDataSessionTest, SscnMakesTheServerTheTlsClient) {
    // Comes before the command, since SSCN serves transfers between two servers, which this option
    // admits.
    SetOption(DomainOption::Enable_FXP, 1);
    parser_->Parse("SSCN ON");
    EXPECT_EQ(control_.TakeLines(), Lines{"200 SSCN:CLIENT METHOD"});
    auto connection = Make<ssl_data_session>("to the other server");
    const int port = connection->Open("127.0.0.1");
    Start(*connection, TRANSFER_KIND_DOWNLOAD);

    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(kDomain));
    // The peer takes the server side of the handshake and must present a certificate, which
    // client_context_ does not have, so it borrows the domain's context. The owner is declared
    // first and is therefore released after the peer.
    TlsClient peer(client_io_, owner->GetSSLContext());
    peer.lowest_layer().connect(Loopback(port));
    peer.handshake(boost::asio::ssl::stream_base::server);
    std::string data;
    boost::system::error_code error;
    boost::asio::read(peer, boost::asio::dynamic_buffer(data), error);
    EXPECT_EQ(data, "to the other server");
    EXPECT_EQ(Replies(), (Lines{"150 Opening data connection.", "226 Done"}));
}

}  // namespace
