#pragma once

// The fixture of the data connection tests, plain and TLS: scripted transfers on real sockets
// over the shared I/O service, and the interpreter of a logged-in user.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/io_service.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_data_session.h"
#include "ftp/ftp_fixture.h"
#include "support/free_port.h"

namespace {

using tcp = boost::asio::ip::tcp;
using Lines = std::vector<std::string>;

// What a scripted transfer sends and what its handler saw.
struct Script {
    std::string payload;
    std::size_t chunk = 4;
    // Downloads stop after the first chunk, as a file that never finishes.
    bool stall = false;

    std::mutex mutex;
    std::vector<std::string> calls;
    std::string received;

    void Note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    bool Saw(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};

// A handler that moves the script's payload: the 150 reply at the start, "226 Done" at the end
// and no reply on an error, so the connection's own failure reply shows.
class ScriptedHandler : public FTP_DATA_Event_Hander_Interface {
public:
    ScriptedHandler(FTP_DATA_Service_Interface* service, int kind, std::shared_ptr<Script> script)
        : FTP_DATA_Event_Hander_Interface(service), kind_(kind), script_(std::move(script)) {}

    int OnTransferBegin(const CStdStr& path, int64_t offset, int ascii_flag) override {
        script_->Note("begin " + std::string(path) + " " + std::to_string(offset) + " " +
                      std::to_string(ascii_flag));
        m_pDataService->SendResponse("150 Opening data connection.");
        if (kind_ == TRANSFER_KIND_UPLOAD) {
            return m_pDataService->BeginReceiveData();
        }
        m_pDataService->SetDataLength(static_cast<int64_t>(script_->payload.size()));
        return SendNext(true);
    }

    int OnTransfered() override {
        if (kind_ == TRANSFER_KIND_UPLOAD) {
            {
                std::lock_guard<std::mutex> lock(script_->mutex);
                script_->received += std::string(m_pDataService->GetBlock());
            }
            return m_pDataService->ReceiveData();
        }
        return script_->stall ? 0 : SendNext(false);
    }

    void OnTransferEnd() override {
        script_->Note("end");
        m_pDataService->SendResponse("226 Done");
    }

    void OnTransferError() override { script_->Note("error"); }
    bool InitZLib(int) override { return false; }

private:
    int SendNext(bool first) {
        const std::string piece = script_->payload.substr(sent_, script_->chunk);
        sent_ += piece.size();
        return m_pDataService->SendData(piece.data(), static_cast<int>(piece.size()), first);
    }

    int kind_;
    std::shared_ptr<Script> script_;
    std::size_t sent_ = 0;
};

// A data connection whose transfers run the script.
template <typename Connection>
class Scripted : public Connection {
public:
    Scripted(FTP_Command_Service_Interface* control, std::shared_ptr<Script> script,
             const data_session::Timing& timing)
        : Connection(control, DomainTest::kDomain, "bob", timing), script_(std::move(script)) {}

    bool Connected() {
        std::lock_guard<std::recursive_mutex> lock(this->m_mutex);
        return this->m_bConnected;
    }

protected:
    std::unique_ptr<FTP_DATA_Event_Hander_Interface> CreateHandler(int kind) override {
        return std::make_unique<ScriptedHandler>(this, kind, script_);
    }

private:
    std::shared_ptr<Script> script_;
};

// The fixture's control connection, with its interpreter reachable as the real one is.
class LinkedControl : public FakeControl {
public:
    CCommandParser* GetCommandParser() override { return parser; }
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = peer;
        port = "40000";
        return true;
    }

    CCommandParser* parser = nullptr;
    CStdStr peer = "127.0.0.1";
};

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

tcp::endpoint Loopback(int port) {
    return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(port));
}

class DataSessionTest : public FtpDomainTest {
protected:
    static void SetUpTestSuite() {
        FtpDomainTest::SetUpTestSuite();
        std::signal(SIGPIPE, SIG_IGN);
        g_io_service().restart();
        work_.emplace(g_io_service().get_executor());
        for (auto& worker : workers_) {
            worker = std::thread([] { g_io_service().run(); });
        }
    }

    static void TearDownTestSuite() {
        work_.reset();
        g_io_service().stop();
        for (auto& worker : workers_) {
            worker.join();
        }
        FtpDomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        FtpDomainTest::SetUp();
        // A few ports of its own per test process; the default range is shared by all of them.
        const int first = FreeLoopbackPort();
        SetOption(DomainOption::Min_Passive_Port, first);
        SetOption(DomainOption::Max_Passive_Port, std::min(first + 3, 65535));
        SetOption(DomainOption::Passive_Listener_Timeout, 30);
        SetOption(DomainOption::Transfer_Timeout_Minutes, 0);
        AddPasswordUser("bob", "secret");
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        control_.parser = parser_.get();
        parser_->SetPeerName();
        parser_->SetServerName();
        parser_->Parse("USER bob");
        parser_->Parse("PASS secret");
        control_.TakeLines();
        timing_.IdlePoll = std::chrono::milliseconds(50);
        timing_.TimeoutMinute = std::chrono::milliseconds(300);
    }

    void TearDown() override {
        // Every connection a test made must have ended and let the interpreter know.
        EXPECT_TRUE(WaitFor([this] { return !parser_->HasDataSocket(); }));
        for (const auto& made : made_) {
            EXPECT_TRUE(WaitFor([&made] { return made.expired(); })) << "a connection lingers";
        }
        parser_->Close();
        control_.parser = nullptr;
        parser_.reset();
        FtpDomainTest::TearDown();
    }

    template <typename Connection = data_session>
    std::shared_ptr<Scripted<Connection>> Make(const std::string& payload = "") {
        script_ = std::make_shared<Script>();
        script_->payload = payload;
        auto connection = std::make_shared<Scripted<Connection>>(&control_, script_, timing_);
        parser_->AttachDataSocket(connection);
        made_.push_back(connection);
        return connection;
    }

    // Starts a transfer as the interpreter does: the command is pending until it ends.
    void Start(FTP_DATA_Service_Interface& connection, int kind, int64_t offset = 0) {
        CommandParserProbe::SetPending(*parser_, true);
        connection.Transfer("/target", offset, kind, 0);
    }

    // A passive upload of payload, sent whole and ended by the client's orderly close; the
    // connection is returned once the transfer has answered.
    std::shared_ptr<Scripted<data_session>> Upload(const std::string& payload) {
        auto connection = Make();
        const int port = connection->Open("127.0.0.1");
        tcp::socket client(client_io_);
        client.connect(Loopback(port));
        EXPECT_TRUE(WaitFor([&] { return connection->Connected(); }));
        Start(*connection, TRANSFER_KIND_UPLOAD);
        EXPECT_EQ(Replies(0), Lines{"150 Opening data connection."});
        boost::asio::write(client, boost::asio::buffer(payload));
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(Replies(), Lines{"226 Done"});
        return connection;
    }

    bool Pending() {
        parser_->Parse("PWD");
        const Lines lines = control_.TakeLines();
        return !lines.empty() && lines.front().rfind("451 ", 0) == 0;
    }

    // The reply lines until one that ends a command (or the time limit).
    Lines Replies(std::size_t finals = 1) {
        Lines all;
        WaitFor([&] {
            for (const std::string& line : control_.TakeLines()) {
                all.push_back(line);
            }
            std::size_t seen = 0;
            for (const std::string& line : all) {
                seen += (line.size() >= 4 && line[3] == ' ' && line[0] != '1') ? 1 : 0;
            }
            return finals == 0 ? !all.empty() : seen >= finals;
        });
        return all;
    }

    static std::string ReadAll(tcp::socket& socket) {
        std::string data;
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::dynamic_buffer(data), error);
        return data;
    }

    LinkedControl control_;
    std::unique_ptr<CCommandParser> parser_;
    std::shared_ptr<Script> script_;
    data_session::Timing timing_;
    std::vector<std::weak_ptr<FTP_DATA_Service_Interface>> made_;
    boost::asio::io_context client_io_;

    static inline std::optional<
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        work_;
    static inline std::thread workers_[2];
};

// Bytes of the i-th position, so that a lost, doubled or reordered block shows.
std::string Numbered(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(i * 131 % 251);
    }
    return text;
}

}  // namespace
