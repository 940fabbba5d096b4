#pragma once

// The fixture of the listener's accept tests: fake FTP, web and SFTP sessions that note what
// they were asked to do, loopback clients from chosen addresses, and a domain whose block lists
// and anti-hammer table a test sets.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "accounts/admin_manager.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "core/io_service.h"
#include "domain/connection_manager.h"
#include "domain/port_listener.h"
#include "domain/server_install_fixture.h"
#include "domain/session_factories.h"
#include "domain/session_interfaces.h"

namespace {

using tcp = boost::asio::ip::tcp;

constexpr const char* kDomain = "example";

// What a fake session was asked to do, in order, and the socket it was given.
class FakeConnection {
public:
    FakeConnection(std::string kind, bool secure) : kind_(std::move(kind)), secure_(secure) {}
    virtual ~FakeConnection() = default;

    const std::string& Kind() const { return kind_; }
    bool Secure() const { return secure_; }

    void Step(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(step);
    }
    // Returns a copy, so the caller can walk through it while the session goes on adding steps.
    std::vector<std::string> Steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    // Matches the beginning only, because the recorded step goes on with the address and the
    // gateway. The SFTP fake records "createthread" and no "start", so this stays false for it.
    bool Started() const {
        for (const std::string& step : Steps()) {
            if (step.rfind("start ", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // The context is read from the socket before the move, which leaves the argument empty. A null
    // socket leaves Context() null.
    void TakeSocket(std::unique_ptr<tcp::socket> socket) {
        if (socket) {
            boost::asio::io_context& context = g_ContextOf(socket->get_executor());
            // Stored before context_, so a thread that has seen a non-null Context() also sees the
            // right flag.
            on_own_thread_ = context.get_executor().running_in_this_thread();
            context_ = &context;
        }
        socket_ = std::move(socket);
    }
    // The I/O service the socket was handed over on.
    // Null until then: an SSH session gets its socket after it was built.
    boost::asio::io_context* Context() const { return context_; }
    // Whether the session was built on the thread of the socket's service.
    bool BuiltOnOwnThread() const { return on_own_thread_; }
    // A blocking write. Its error is dropped, since the client may already have gone and the test
    // judges by what the client received.
    void Write(const std::string& text) {
        if (socket_ && socket_->is_open()) {
            boost::system::error_code ignored;
            boost::asio::write(*socket_, boost::asio::buffer(text), ignored);
        }
    }
    void Shut() {
        if (socket_) {
            CloseSocket(*socket_);
        }
    }
    // The next bytes the client sent after the listener was done with the stream.
    std::string Read(size_t count) {
        // Gives up after 3 seconds, so the result may be shorter than count; the caller should
        // compare the text and not assume its length.
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (socket_ && bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{socket_->native_handle(), POLLIN, 0};
            // Each wait lasts at most 100 ms, after which the loop checks the deadline again. A
            // timeout and a poll error are treated alike.
            if (::poll(&watch, 1, 100) <= 0) {
                continue;
            }
            char buffer[64];
            // Never asks for more than is still missing, so later bytes stay in the socket for the
            // next call. For a count of 100 it takes at most 64 bytes first and then the rest.
            const ssize_t got = ::recv(socket_->native_handle(), buffer,
                                       std::min(sizeof buffer, count - bytes.size()), 0);
            // Zero means that the client closed its side; an error ends the reading too, and what
            // was read so far is returned.
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }

private:
    std::string kind_;
    bool secure_;
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
    std::unique_ptr<tcp::socket> socket_;
    // Atomic because a test may poll it while the session still waits for its socket: the SFTP
    // fake is in the journal before createthread runs.
    std::atomic<boost::asio::io_context*> context_{nullptr};
    bool on_own_thread_ = false;
};

// Keeps every fake alive for the test, as a real session keeps itself alive with its pending
// work, and lets the test wait for the next one.
class Journal {
public:
    void Add(const std::shared_ptr<FakeConnection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        changed_.notify_all();
    }
    // Waits up to 5 seconds for the connection with this index, counted from 0 in the order of
    // Add, and returns null if it does not come. The size is tested again after the wait because a
    // timeout ends it too; the lock is held at that point.
    std::shared_ptr<FakeConnection> WaitFor(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5),
                          [&] { return connections_.size() > index; });
        return connections_.size() > index ? connections_[index] : nullptr;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }
    // The list is swapped out under the lock and the sockets are shut after it is released, so
    // closing them cannot hold up a thread that is in Add. The fakes lose the journal's reference
    // when the local list goes.
    void Clear() {
        std::vector<std::shared_ptr<FakeConnection>> connections;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections.swap(connections_);
        }
        for (const auto& connection : connections) {
            connection->Shut();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
};

// Apart from the steps and the socket it is inert: the other overrides return false, 0 or null, so
// code under test that needs a parser or a data socket gets none.
class FakeFtpSession : public FTP_Command_Service_Interface, public FakeConnection {
public:
    // The strand always runs on g_io_service(), whichever service the socket came from; Context()
    // tells the latter. The socket is taken in the constructor, so BuiltOnOwnThread() speaks of
    // the thread that built the session.
    explicit FakeFtpSession(std::unique_ptr<tcp::socket> socket)
        : FakeConnection("ftp", false), strand_(boost::asio::make_strand(g_io_service())) {
        TakeSocket(std::move(socket));
    }

    bool GetPeerName(CStdStr&, CStdStr&) override { return false; }
    bool GetServerName(CStdStr&, CStdStr&) override { return false; }
    int Send(const char*, int) override { return 0; }
    void Close() override {
        Step("close");
        Shut();
    }
    void StartTimeout(int) override {}
    void SetSslLayer(bool on) override { Step(on ? "ssl on" : "ssl off"); }
    void start(const CStdStr& address, const CStdStr& gateway) override {
        Step("start " + address + "|" + gateway);
        Write("220 " + address + "\r\n");
    }
    CCommandParser* GetCommandParser() override { return nullptr; }
    // Noted and also sent, so a test can check a reply from either end.
    bool SendResponse(const CStdStr& text) override {
        Step("reply " + text);
        Write(text + "\r\n");
        return true;
    }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 0; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}

private:
    SessionStrand strand_;
};

class FakeWebSession : public Web_Service_Interface, public FakeConnection {
public:
    // Whether the connection is secure comes from the factory call and is read through Secure().
    // IsUseSSL() answers false in either case.
    FakeWebSession(std::unique_ptr<tcp::socket> socket, bool secure)
        : FakeConnection("web", secure) {
        TakeSocket(std::move(socket));
    }

    bool Send(const char*, int) override { return false; }
    void Close() override {
        Step("close");
        Shut();
    }
    void CancelTimer(int) override {}
    bool GetPeerName(CStdStr&, CStdStr&) override { return false; }
    bool GetServerName(CStdStr&, CStdStr&) override { return false; }
    bool IsUseSSL() override { return false; }
    void SetSslLayer(bool on) override { Step(on ? "ssl on" : "ssl off"); }
    void start(const CStdStr& address, const CStdStr& gateway) override {
        Step("start " + address + "|" + gateway);
        Write("HTTP/1.0 200 " + address + "\r\n");
    }
};

class FakeSftpSession : public SFTP_Session_Interface, public FakeConnection {
public:
    // Built from the address alone, with no socket yet, so Write, Shut and Read do nothing until
    // createthread brings one.
    explicit FakeSftpSession(const CStdStr& address) : FakeConnection("sftp", false) {
        Step("built " + address);
    }

    // The socket is stored before the step is recorded, so a test that sees "createthread" in
    // Steps() can use the socket.
    void createthread(std::unique_ptr<tcp::socket> socket) override {
        TakeSocket(std::move(socket));
        Step("createthread");
        Write("SSH-2.0-fake\r\n");
    }
    void close() override {
        Step("close");
        Shut();
    }
};

// A client connecting from one loopback address to the listener on 127.0.0.1 (or ::1).
class Client {
public:
    // Binding before connecting sets the source address that the listener sees; any 127.x.x.x
    // address will do on Linux. Both addresses must be of the same family, because the socket is
    // opened for the target's. A failure throws.
    Client(const std::string& from, int port, const std::string& to = "127.0.0.1") : socket_(io_) {
        const auto target = boost::asio::ip::make_address(to);
        socket_.open(target.is_v4() ? tcp::v4() : tcp::v6());
        socket_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        socket_.connect(tcp::endpoint(target, static_cast<unsigned short>(port)));
    }

    void Send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Everything up to the server's close; the text read so far when the time is up.
    std::string ReadToEnd() {
        std::string text;
        while (ReadSome(text)) {
        }
        return text;
    }

    // Stops as soon as a line end is in the text. It may return more than one line, because
    // ReadSome takes whatever has arrived, and less than one at the end of the stream or the time.
    std::string ReadLine() {
        std::string text;
        while (text.find("\r\n") == std::string::npos && ReadSome(text)) {
        }
        return text;
    }

private:
    // Appends what arrives within the time left; false at the end of the stream or the time.
    bool ReadSome(std::string& text) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline_ - std::chrono::steady_clock::now())
                              .count();
        pollfd watch{socket_.native_handle(), POLLIN, 0};
        // The time left is tested first, since poll takes a negative timeout as a wait without
        // end.
        if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t got = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
        return true;
    }

    boost::asio::io_context io_;
    tcp::socket socket_;
    // Runs from the construction of the client and is shared by all its reads: a client gets 5
    // seconds in total, not 5 per call.
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
};

class ConnectionAcceptTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        std::vector<CPortListener> none;
        // The domain is created without listeners, so the ones that Listen starts are the only
        // ones it has.
        ASSERT_EQ(Manager()->CreateDomain(kDomain, none), 1);
        for (const int type : {LISTENER_FTP, LISTENER_FTPS_IMPLICIT}) {
            // The factory captures this, so it must be unregistered before the fixture goes. The
            // fake enters the journal before the listener gets it, so it can be found there even
            // if the listener never starts it.
            g_RegisterFtpSessionFactory(
                type, [this](const CStdStr&, std::unique_ptr<tcp::socket> socket) {
                    auto session = std::make_shared<FakeFtpSession>(std::move(socket));
                    journal_.Add(session);
                    return session;
                });
        }
        // Both sites get the same fake, so a listener of the administration site can be tested
        // with the same helpers.
        for (const SessionSite site : {SessionSite::Domain, SessionSite::Administration}) {
            for (const int type : {LISTENER_HTTP, LISTENER_HTTPS}) {
                g_RegisterWebSessionFactory(
                    type,
                    [this](const CStdStr&, std::unique_ptr<tcp::socket> socket, bool secure) {
                        auto session = std::make_shared<FakeWebSession>(std::move(socket), secure);
                        journal_.Add(session);
                        return session;
                    },
                    site);
            }
        }
        // Unlike the other two factories this one receives no socket, only the client's address.
        g_RegisterSftpSessionFactory([this](const CStdStr&, const CStdStr& address) {
            auto session = std::make_shared<FakeSftpSession>(address);
            journal_.Add(session);
            return session;
        });
    }

    void TearDown() override {
        // The order matters: with the listeners stopped first, new connections no longer reach
        // factories that are about to go. The fakes are shut after that, and the base class tears
        // down the installation last.
        for (const auto& listener : listeners_) {
            listener->stop();
        }
        listeners_.clear();
        for (const int type : {LISTENER_FTP, LISTENER_FTPS_IMPLICIT}) {
            g_RegisterFtpSessionFactory(type, nullptr);
        }
        for (const SessionSite site : {SessionSite::Domain, SessionSite::Administration}) {
            for (const int type : {LISTENER_HTTP, LISTENER_HTTPS}) {
                g_RegisterWebSessionFactory(type, nullptr, site);
            }
        }
        g_RegisterSftpSessionFactory(nullptr);
        journal_.Clear();
        // Released only if it exists, since not every test brings it into being; otherwise its
        // state would carry over into the next test.
        if (CSingletonBase<CAdminManager>::exists()) {
            CSingletonBase<CAdminManager>::uninstance();
        }
        ServerInstallTest::TearDown();
    }

    // A started listener of the domain on a free loopback port.
    int Listen(int type, const std::string& gateway_host = "", const std::string& ip = "127.0.0.1",
               const std::string& domain = kDomain) {
        const int port = FreePort();
        // The gateway port is 2100 when a gateway host is given and 0 when there is none.
        auto listener = std::make_shared<Server_Listener>(domain, type, ip, port, gateway_host,
                                                          gateway_host.empty() ? 0 : 2100);
        listener->start();
        // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a
        // value. The port is returned even if listening failed.
        EXPECT_TRUE(listener->IsListening());
        listeners_.push_back(listener);
        return port;
    }

    // The fake built for the latest connection; an empty stand-in, and a failure, when none was.
    std::shared_ptr<FakeConnection> Latest() {
        // The index moves on with every call, even after a timeout, so call this once per
        // connection that should get a session, in the order of connecting.
        std::shared_ptr<FakeConnection> latest = journal_.WaitFor(seen_++);
        if (!latest) {
            ADD_FAILURE() << "no session was built for the connection";
            latest = std::make_shared<FakeConnection>("none", false);
        }
        return latest;
    }

    // Sets all three lists at once, so an empty argument stands for a list without rules. The
    // white list and the first set of rules belong to the domain, the last set to the whole
    // server.
    static void SetLists(const std::vector<CWhitelistIp>& white,
                         const std::vector<CBlockedIp>& domain_rules,
                         const std::vector<CBlockedIp>& server_rules) {
        {
            // The inner block gives the domain's options back before the server-wide list is
            // updated.
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(kDomain));
            options->UpdateWhiteList(white);
            options->UpdateBlockIpList(domain_rules);
        }
        CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
            .UpdateBlockIpList(server_rules);
    }

    static void SetDomainOption(int index, int value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(index, value);
    }

    // Puts the address into the table directly, so a test needs no failed logins to get a block.
    static void BlockTemporarily(const std::string& address) {
        CMultiBase<CConnectionManager>::PTR registry(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        registry->AddIpToBlockedHammerIPList(address, 600);
    }

    // Compares whole steps, so a "start" step must be given with its address, the bar and the
    // gateway.
    static bool Contains(const std::vector<std::string>& steps, const std::string& step) {
        for (const std::string& each : steps) {
            if (each == step) {
                return true;
            }
        }
        return false;
    }

    Journal journal_;
    // The journal index that the next call of Latest will wait for.
    size_t seen_ = 0;
    std::vector<std::shared_ptr<Server_Listener>> listeners_;
};

// The last field separates the two kinds of rule: true refuses the addresses that match the
// pattern, false lets them in.
inline CBlockedIp Refuse(const char* pattern) { return CBlockedIp{pattern, "", true}; }
inline CBlockedIp Permit(const char* pattern) { return CBlockedIp{pattern, "", false}; }

}  // namespace
