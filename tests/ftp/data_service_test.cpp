/*
 * Tests the life of one transfer on the data connection's base class, with the socket replaced by
 * a call of SocketReady. A transfer begins once both Transfer and SocketReady have happened, in
 * either order, and it finishes through OnTransferEnd, OnTransferError or a refused begin.
 * RecordingHandler answers from a HandlerScript and logs its calls there, while the control
 * connection collects the reply lines. The tests compare these with the connection registry, the
 * user's transfer counts, the events and the interpreter's pending state.
 */
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/global_function.h"
#include "core/thumbnail.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_data_service.h"
#include "ftp/ftp_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// What the handler of a test transfer answers.
struct HandlerScript {
    // Returned from the handler's begin; the tests use -1 for a handler that refuses the transfer.
    int begin_result = 0;
    std::vector<std::string> begin_replies{"150 Opening data connection."};
    std::vector<std::string> error_replies;
    std::vector<std::string> calls;
    // Runs as the begin starts, where the handler sends its first piece.
    std::function<void()> on_begin;
};

// Holds the script by reference, so the script has to outlive the service that owns the handler.
// The tests and the fixture therefore declare the script before the service.
class RecordingHandler : public FTP_DATA_Event_Hander_Interface {
public:
    RecordingHandler(FTP_DATA_Service_Interface* service, HandlerScript& script)
        : FTP_DATA_Event_Hander_Interface(service), script_(script) {}

    int OnTransferBegin(const CStdStr& path, int64_t, int) override {
        script_.calls.push_back("begin " + path);
        if (script_.on_begin) {
            script_.on_begin();
        }
        for (const std::string& reply : script_.begin_replies) {
            m_pDataService->SendResponse(reply);
        }
        return script_.begin_result;
    }
    void OnTransferEnd() override {
        script_.calls.push_back("end");
        m_pDataService->SendResponse("226 Transfer complete.");
    }
    void OnTransferError() override {
        script_.calls.push_back("error");
        // Sends each scripted line, even a second final one, so that a test can see which of them
        // the service lets through.
        for (const std::string& reply : script_.error_replies) {
            m_pDataService->SendResponse(reply);
        }
    }
    bool InitZLib(int) override { return false; }

private:
    HandlerScript& script_;
};

// A data connection without a socket: the test says when the socket is ready.
class SocketlessService : public FTP_DATA_Service_Interface {
public:
    SocketlessService(FTP_Command_Service_Interface* control, HandlerScript& script)
        : FTP_DATA_Service_Interface(control, DomainTest::kDomain, "bob"), script_(script) {}

    // Stands for the moment the socket connects. If Transfer came first, it left m_bBeginPending
    // set and the begin runs here; otherwise only m_bConnected is set and the later Transfer
    // begins at once. The flag is cleared before the begin, so a second call can't start the same
    // transfer again.
    void SocketReady() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bConnected = true;
        if (m_bBeginPending) {
            m_bBeginPending = false;
            OnTransferBegin(m_strData);
        }
    }
    int RecvChunk() const { return m_nRecvChunk; }
    int BufferSize() const { return m_nBufferSize; }
    void SetRecvChunk(int chunk) { m_nRecvChunk = chunk; }
    bool Closing() const { return m_bClosing; }

protected:
    std::unique_ptr<FTP_DATA_Event_Hander_Interface> CreateHandler(int) override {
        return std::make_unique<RecordingHandler>(this, script_);
    }

private:
    HandlerScript& script_;
};

class LinkedControl : public FakeControl {
public:
    CCommandParser* GetCommandParser() override { return parser; }
    // Not owned: the fixture sets it once the interpreter exists and clears it before destroying
    // the interpreter.
    CCommandParser* parser = nullptr;
};

class DataServiceTest : public FtpDomainTest {
protected:
    void SetUp() override {
        FtpDomainTest::SetUp();
        AddPasswordUser("bob", "secret");
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        // The interpreter takes the control connection in its constructor, so the link back can
        // only be made afterwards.
        control_.parser = parser_.get();
        parser_->SetPeerName();
        parser_->SetServerName();
        parser_->Parse("USER bob");
        parser_->Parse("PASS secret");
        // Drops the greeting and login replies, so a test's first TakeLines shows only what its
        // transfer sent.
        control_.TakeLines();
        service_ = std::make_shared<SocketlessService>(&control_, script_);
        parser_->AttachDataSocket(service_);
    }

    void TearDown() override {
        // The service goes first, while the interpreter still exists to be told that its data
        // connection ended.
        service_.reset();
        EXPECT_FALSE(parser_->HasDataSocket()) << "the connection's end must reach the interpreter";
        parser_->Close();
        control_.parser = nullptr;
        parser_.reset();
        FtpDomainTest::TearDown();
    }

    long SessionId() const { return parser_->GetConnectionId(); }

    // Uses PWD as a probe: a first reply starting with "451 " means that a command is still
    // pending. It takes all collected lines, so replies a test wants to check must be read before
    // this call.
    bool Pending() {
        parser_->Parse("PWD");
        const Lines lines = control_.TakeLines();
        return !lines.empty() && lines.front().rfind("451 ", 0) == 0;
    }

    // Sets the pending state by hand because Transfer is called directly here, without a command
    // going through the interpreter.
    void Start(int kind, const std::string& path = "/local/file") {
        CommandParserProbe::SetPending(*parser_, true);
        service_->Transfer(path, 0, kind, 0);
    }

    LinkedControl control_;
    std::unique_ptr<CCommandParser> parser_;
    HandlerScript script_;
    std::shared_ptr<SocketlessService> service_;
};

TEST_F(DataServiceTest, TransferBeginsOnceWhicheverComesFirst) {
    Start(TRANSFER_KIND_LIST, "listing text");
    // The transfer has been requested but there is no connection yet, so the handler must not have
    // been called.
    EXPECT_TRUE(script_.calls.empty());
    service_->SocketReady();
    EXPECT_EQ(script_.calls, Lines{"begin listing text"});

    HandlerScript later;
    auto ready_first = std::make_shared<SocketlessService>(&control_, later);
    parser_->AttachDataSocket(ready_first);
    ready_first->SocketReady();
    ready_first->Transfer("at once", 0, TRANSFER_KIND_LIST, 0);
    EXPECT_EQ(later.calls, Lines{"begin at once"});
    // A connection carries one transfer.
    ready_first->Transfer("again", 0, TRANSFER_KIND_LIST, 0);
    EXPECT_EQ(later.calls, Lines{"begin at once"});
    // Each of the two connections sent one 150; the 425 answers the second Transfer on the
    // connection already used.
    EXPECT_EQ(control_.TakeLines(),
              (Lines{"150 Opening data connection.", "150 Opening data connection.",
                     "425 Can't open data connection."}));
}

TEST_F(DataServiceTest, DownloadIsRegisteredUntilItEnds) {
    Start(TRANSFER_KIND_DOWNLOAD);
    service_->SocketReady();
    // While the transfer runs, the service carries the control connection's session id; the end
    // sets it back to -1.
    EXPECT_EQ(service_->GetSessionId(), SessionId());
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), TRANSFER_KIND_DOWNLOAD);
    EXPECT_EQ(control_.TakeLines(), Lines{"150 Opening data connection."});
    EXPECT_TRUE(Pending());

    service_->OnTransferEnd();
    EXPECT_EQ(control_.TakeLines(), Lines{"226 Transfer complete."});
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), 0);
    EXPECT_EQ(service_->GetSessionId(), -1);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(events_.Count(FTP_EVENT_FILE_DOWNLOADED), 1);
    // A late error releases nothing twice and sends nothing.
    service_->OnTransferError();
    // The list holds no "error": after the end, a late error doesn't reach the handler.
    EXPECT_EQ(script_.calls, (Lines{"begin /local/file", "end"}));
}

// The speed budgets are shared among the transfers counted in them, and a handler sends its first
// piece (a small file whole) inside its begin: the transfer must be counted by then.
TEST_F(DataServiceTest, ATransferIsCountedBeforeItsFirstByte) {
    struct Row {
        const char* name;
        int kind;
        int begin_result;
    };
    const Row rows[] = {
        {"download", TRANSFER_KIND_DOWNLOAD, 0},
        {"upload", TRANSFER_KIND_UPLOAD, 0},
        {"download the handler refuses", TRANSFER_KIND_DOWNLOAD, -1},
    };
    // Pairs the session's state in the registry with the number of its entries in the user's
    // upload or download map. The user is copied anew on each call, so the result is the count at
    // that moment: (kind, 1) during a transfer and (0, 0) after it.
    const auto counted = [this](int kind) {
        CUser user;
        EXPECT_TRUE(Users().GetUserCopy("bob", user, true));
        const CTransferSpeeds& transfers =
            kind == TRANSFER_KIND_UPLOAD ? user.UploadTransfers : user.DownloadTransfers;
        return std::make_pair(Connections().GetConTransferState(SessionId()),
                              transfers.count(static_cast<int32_t>(SessionId())));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandlerScript script;
        script.begin_result = row.begin_result;
        // Starts as (0, 0), so the check below also fails if the handler's begin never ran.
        std::pair<int, size_t> at_begin;
        // Runs inside SocketReady, before the handler's replies, and so catches the counts at the
        // earliest point where data could be sent.
        script.on_begin = [&] { at_begin = counted(row.kind); };
        auto service = std::make_shared<SocketlessService>(&control_, script);
        parser_->AttachDataSocket(service);
        CommandParserProbe::SetPending(*parser_, true);
        service->Transfer("/local/file", 0, row.kind, 0);
        service->SocketReady();
        EXPECT_EQ(at_begin, std::make_pair(row.kind, size_t{1}));
        // A refused begin gets no end call, so the service has to give the count back by itself.
        if (row.begin_result == 0) {
            service->OnTransferEnd();
        }
        EXPECT_EQ(counted(row.kind), std::make_pair(0, size_t{0})) << "given back at the end";
        control_.TakeLines();
    }
}

TEST_F(DataServiceTest, ListingRegistersNothing) {
    Start(TRANSFER_KIND_LIST);
    service_->SocketReady();
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), 0);
    // A listing still gets the session id, although its registry state stays 0 and its end raises
    // no download event.
    EXPECT_EQ(service_->GetSessionId(), SessionId());
    service_->OnTransferEnd();
    EXPECT_EQ(events_.Count(FTP_EVENT_FILE_DOWNLOADED), 0);
}

TEST_F(DataServiceTest, UploadEndRemovesTheStaleThumbnail) {
    // The name is built from the domain, the user and the same path that Start uses by default;
    // with another path the service would look for a different thumbnail.
    const std::string thumbnail =
        g_ThumbnailFile(g_ThumbnailName(kDomain, "bob", CStdStr("/local/file")));
    boost::filesystem::create_directories(boost::filesystem::path(thumbnail).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the upload starts.
    std::ofstream(thumbnail) << "jpeg";
    Start(TRANSFER_KIND_UPLOAD);
    service_->SocketReady();
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), TRANSFER_KIND_UPLOAD);
    service_->OnTransferEnd();
    EXPECT_FALSE(boost::filesystem::exists(thumbnail));
    EXPECT_EQ(events_.Count(FTP_EVENT_FILE_UPLOADED), 1);
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), 0);
}

// Every transfer ends with exactly one final reply.
TEST_F(DataServiceTest, FailuresGetOneFinalReply) {
    struct Row {
        const char* name;
        bool begun;
        std::vector<std::string> handler_error;
        Lines replies;
    };
    // The reply depends on how far the transfer came: 425 if it never began, the service's own 426
    // if the handler stays silent, and otherwise the handler's first final line, with the second
    // one dropped.
    const Row rows[] = {
        {"never began", false, {}, {"425 Can't open data connection."}},
        {"began, handler silent",
         true,
         {},
         {"150 Opening data connection.", "426 Connection closed; transfer aborted."}},
        {"began, handler answers",
         true,
         {"426 Data connection closed", "426 A second final reply"},
         {"150 Opening data connection.", "426 Data connection closed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandlerScript script;
        script.error_replies = row.handler_error;
        auto service = std::make_shared<SocketlessService>(&control_, script);
        parser_->AttachDataSocket(service);
        CommandParserProbe::SetPending(*parser_, true);
        service->Transfer("/local/file", 0, TRANSFER_KIND_DOWNLOAD, 0);
        // Without this call the transfer only waits for its socket, which is the "never began"
        // row.
        if (row.begun) {
            service->SocketReady();
        }
        service->OnTransferError();
        EXPECT_EQ(control_.TakeLines(), row.replies);
        EXPECT_EQ(Connections().GetConTransferState(SessionId()), 0);
        EXPECT_FALSE(Pending());
    }
}

TEST_F(DataServiceTest, RefusedBeginClosesAndClearsPending) {
    // The handler has already sent its 550 when it returns -1, so the service must close without
    // adding a 425 or 426 of its own.
    script_.begin_result = -1;
    script_.begin_replies = {"550 Can't access file."};
    Start(TRANSFER_KIND_DOWNLOAD);
    service_->SocketReady();
    EXPECT_TRUE(service_->Closing());
    EXPECT_EQ(control_.TakeLines(), Lines{"550 Can't access file."});
    EXPECT_FALSE(Pending());
    EXPECT_EQ(Connections().GetConTransferState(SessionId()), 0);
}

TEST_F(DataServiceTest, ReceiveChunkAdaptsWithinItsBounds) {
    const int size = service_->BufferSize();
    struct Row {
        const char* name;
        int start;
        int measured;
        int limit;
        int expected;
    };
    // Steps are parts of the buffer size, not of the current chunk. With a buffer of 65535,
    // shrinking gives 65535 - 6553 = 58982 and growing from 100 gives 100 + 13107 = 13207. The
    // other two rows hit the bounds, 100 below and the buffer size above.
    const Row rows[] = {
        {"too fast shrinks", size, 20, 10, size - size / 10},
        {"not below 100", 150, 20, 10, 100},
        {"at the limit grows", 100, 10, 10, 100 + size / 5},
        {"not above the buffer", size, 5, 10, size},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Sets the starting chunk for each row, so no row depends on the result of the one before.
        service_->SetRecvChunk(row.start);
        service_->DynamicAdjustRecvBuf(row.measured, row.limit);
        EXPECT_EQ(service_->RecvChunk(), row.expected);
    }
}

}  // namespace
