#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "accounts/admin_manager.h"
#include "config/admin_option_manager.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "core/io_service.h"
#include "domain/address_admission.h"
#include "domain/connection_manager.h"
#include "domain/gateway_client.h"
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
    std::vector<std::string> Steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    bool Started() const {
        for (const std::string& step : Steps()) {
            if (step.rfind("start ", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    void TakeSocket(std::unique_ptr<tcp::socket> socket) {
        if (socket) {
            boost::asio::io_context& context = g_ContextOf(socket->get_executor());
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
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (socket_ && bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{socket_->native_handle(), POLLIN, 0};
            if (::poll(&watch, 1, 100) <= 0) {
                continue;
            }
            char buffer[64];
            const ssize_t got = ::recv(socket_->native_handle(), buffer,
                                       std::min(sizeof buffer, count - bytes.size()), 0);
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

class FakeFtpSession : public FTP_Command_Service_Interface, public FakeConnection {
public:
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
    explicit FakeSftpSession(const CStdStr& address) : FakeConnection("sftp", false) {
        Step("built " + address);
    }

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
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
};

std::string Announcement(const std::string& address) {
    std::string bytes = address;
    bytes.resize(kGatewayAnnouncementSize, '\0');
    return bytes;
}

class ConnectionAcceptTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        std::vector<CPortListener> none;
        ASSERT_EQ(Manager()->CreateDomain(kDomain, none), 1);
        for (const int type : {LISTENER_FTP, LISTENER_FTPS_IMPLICIT}) {
            g_RegisterFtpSessionFactory(
                type, [this](const CStdStr&, std::unique_ptr<tcp::socket> socket) {
                    auto session = std::make_shared<FakeFtpSession>(std::move(socket));
                    journal_.Add(session);
                    return session;
                });
        }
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
        g_RegisterSftpSessionFactory([this](const CStdStr&, const CStdStr& address) {
            auto session = std::make_shared<FakeSftpSession>(address);
            journal_.Add(session);
            return session;
        });
    }

    void TearDown() override {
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
        if (CSingletonBase<CAdminManager>::exists()) {
            CSingletonBase<CAdminManager>::uninstance();
        }
        ServerInstallTest::TearDown();
    }

    // A started listener of the domain on a free loopback port.
    int Listen(int type, const std::string& gateway_host = "", const std::string& ip = "127.0.0.1",
               const std::string& domain = kDomain) {
        const int port = FreePort();
        auto listener = std::make_shared<Server_Listener>(domain, type, ip, port, gateway_host,
                                                          gateway_host.empty() ? 0 : 2100);
        listener->start();
        EXPECT_TRUE(listener->IsListening());
        listeners_.push_back(listener);
        return port;
    }

    // The fake built for the latest connection; an empty stand-in, and a failure, when none was.
    std::shared_ptr<FakeConnection> Latest() {
        std::shared_ptr<FakeConnection> latest = journal_.WaitFor(seen_++);
        if (!latest) {
            ADD_FAILURE() << "no session was built for the connection";
            latest = std::make_shared<FakeConnection>("none", false);
        }
        return latest;
    }

    static void SetLists(const std::vector<CWhitelistIp>& white,
                         const std::vector<CBlockedIp>& domain_rules,
                         const std::vector<CBlockedIp>& server_rules) {
        {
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

    static void BlockTemporarily(const std::string& address) {
        CMultiBase<CConnectionManager>::PTR registry(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        registry->AddIpToBlockedHammerIPList(address, 600);
    }

    static bool Contains(const std::vector<std::string>& steps, const std::string& step) {
        for (const std::string& each : steps) {
            if (each == step) {
                return true;
            }
        }
        return false;
    }

    Journal journal_;
    size_t seen_ = 0;
    std::vector<std::shared_ptr<Server_Listener>> listeners_;
};

CBlockedIp Refuse(const char* pattern) { return CBlockedIp{pattern, "", true}; }
CBlockedIp Permit(const char* pattern) { return CBlockedIp{pattern, "", false}; }

TEST_F(ConnectionAcceptTest, FtpClientsMeetTheWhiteListTheBlockListsAndTheAntiHammerTable) {
    struct Row {
        const char* name;
        const char* client;
        std::vector<CWhitelistIp> white;
        std::vector<CBlockedIp> domain_rules;
        std::vector<CBlockedIp> server_rules;
        bool hammer;
        int send_message;
        // All the client reads until the server closes, or the welcome line of a started session.
        std::string seen;
        bool started;
        std::string log;
    };
    const Row rows[] = {
        {"an address no list names is admitted",
         "127.0.0.2",
         {},
         {},
         {},
         false,
         1,
         "220 127.0.0.2\r\n",
         true,
         ""},
        {"the domain block list refuses",
         "127.0.0.3",
         {},
         {Refuse("127.0.0.3")},
         {},
         false,
         1,
         "421 Not logged in, IP 127.0.0.3 is banned permanently.\r\n",
         false,
         ""},
        {"the server block list refuses",
         "127.0.0.4",
         {},
         {},
         {Refuse("127.0.0.*")},
         false,
         1,
         "421 Not logged in, IP 127.0.0.4 is banned permanently.\r\n",
         false,
         ""},
        {"the white list skips both block lists",
         "127.0.0.5",
         {{"127.0.0.5", ""}},
         {Refuse("127.0.0.5")},
         {Refuse("127.0.0.5")},
         false,
         1,
         "220 127.0.0.5\r\n",
         true,
         ""},
        {"permitting entries alone refuse every other address",
         "127.0.0.6",
         {},
         {Permit("127.0.0.99")},
         {},
         false,
         1,
         "421 Not logged in, IP 127.0.0.6 is banned permanently.\r\n",
         false,
         ""},
        {"the first matching entry decides across both lists",
         "127.0.0.7",
         {},
         {Permit("127.0.0.7")},
         {Refuse("127.0.0.7")},
         false,
         1,
         "220 127.0.0.7\r\n",
         true,
         ""},
        {"an anti-hammer block is told, with its time left",
         "127.0.0.8",
         {},
         {},
         {},
         true,
         1,
         "421 Not logged in, IP 127.0.0.8 is banned temporarily. Try again in N seconds.\r\n",
         false,
         ""},
        {"an anti-hammer block is told whatever the domain's option says",
         "127.0.0.9",
         {},
         {},
         {},
         true,
         0,
         "421 Not logged in, IP 127.0.0.9 is banned temporarily. Try again in N seconds.\r\n",
         false,
         ""},
        {"the white list does not lift an anti-hammer block",
         "127.0.0.10",
         {{"127.0.0.10", ""}},
         {},
         {},
         true,
         1,
         "421 Not logged in, IP 127.0.0.10 is banned temporarily. Try again in N seconds.\r\n",
         false,
         ""},
    };
    const int port = Listen(LISTENER_FTP);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLists(row.white, row.domain_rules, row.server_rules);
        SetDomainOption(DomainOption::Anti_Hammer_Send_Message, row.send_message);
        if (row.hammer) {
            BlockTemporarily(row.client);
        }
        Client client(row.client, port);
        const std::string seen = row.started ? client.ReadLine() : client.ReadToEnd();
        // The time left is the block's 600 seconds, or a second less when the clock ticked.
        static const std::regex kTimeLeft("in (600|599) seconds");
        EXPECT_EQ(std::regex_replace(seen, kTimeLeft, "in N seconds"), row.seen);
        const auto session = Latest();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->Started(), row.started);
        if (row.started) {
            EXPECT_EQ(session->Steps(),
                      std::vector<std::string>{"start " + std::string(row.client) + "|"});
        } else {
            EXPECT_EQ(session->Steps().back(), "close");
        }
        if (!row.log.empty()) {
            EXPECT_NE(DomainLog(kDomain).find("[04] "), std::string::npos);
            EXPECT_NE(DomainLog(kDomain).find(row.log + "\r\n"), std::string::npos);
        }
    }
}

TEST_F(ConnectionAcceptTest, ImplicitFtpsSessionsGetTheirTlsLayerBeforeAnythingElse) {
    const int port = Listen(LISTENER_FTPS_IMPLICIT);
    SetLists({}, {Refuse("127.0.0.3")}, {});
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
    }
    EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"ssl on", "start 127.0.0.2|"}));
    {
        Client client("127.0.0.3", port);
        client.ReadToEnd();
    }
    EXPECT_EQ(
        Latest()->Steps(),
        (std::vector<std::string>{
            "ssl on", "reply 421 Not logged in, IP 127.0.0.3 is banned permanently.", "close"}));
}

TEST_F(ConnectionAcceptTest, WebClientsOfABlockListAreClosedOnAndBlockedOnesLetInToBeTold) {
    struct Row {
        const char* name;
        int type;
        const char* client;
        bool hammer;
        std::vector<std::string> steps;
        std::string log;
    };
    const Row rows[] = {
        {"an admitted http client", LISTENER_HTTP, "127.0.0.2", false, {"start 127.0.0.2|"}, ""},
        {"an admitted https client",
         LISTENER_HTTPS,
         "127.0.0.2",
         false,
         {"ssl on", "start 127.0.0.2|"},
         ""},
        {"a client of the block list",
         LISTENER_HTTP,
         "127.0.0.3",
         false,
         {"close"},
         "(0000000)  IP 127.0.0.3 is banned permanently."},
        {"a client of the anti-hammer table is let in, for the site to say why",
         LISTENER_HTTPS,
         "127.0.0.4",
         true,
         {"ssl on", "start 127.0.0.4|"},
         ""},
    };
    SetLists({}, {Refuse("127.0.0.3")}, {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type);
        if (row.hammer) {
            BlockTemporarily(row.client);
        }
        Client client(row.client, port);
        const std::string seen = row.log.empty() ? client.ReadLine() : client.ReadToEnd();
        const auto session = Latest();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->Secure(), row.type == LISTENER_HTTPS);
        EXPECT_EQ(session->Steps(), row.steps);
        if (row.log.empty()) {
            EXPECT_EQ(seen, "HTTP/1.0 200 " + std::string(row.client) + "\r\n");
        } else {
            EXPECT_EQ(seen, "");
            EXPECT_NE(DomainLog(kDomain).find("[06] "), std::string::npos);
            EXPECT_NE(DomainLog(kDomain).find(row.log + "\r\n"), std::string::npos);
        }
    }
}

TEST_F(ConnectionAcceptTest, SftpClientsAreHandedToTheSessionWhichMakesItsOwnChecks) {
    SetLists({}, {Refuse("127.0.0.3")}, {});
    BlockTemporarily("127.0.0.3");
    const int port = Listen(LISTENER_SFTP);
    Client client("127.0.0.3", port);
    EXPECT_EQ(client.ReadLine(), "SSH-2.0-fake\r\n");
    EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"built 127.0.0.3", "createthread"}));
}

// FTP and web connections are accepted straight onto a connection service; SFTP sessions keep
// the shared one, where their own threads are started from.
TEST_F(ConnectionAcceptTest, FtpAndWebConnectionsAreAcceptedOntoAConnectionService) {
    CPinnedIoServices services(1);
    boost::asio::io_context& pinned = CPinnedIoServices::Next();
    ASSERT_NE(&pinned, &g_io_service());
    struct Row {
        const char* name;
        int type;
        boost::asio::io_context* expected;
    };
    const Row rows[] = {
        {"ftp", LISTENER_FTP, &pinned},
        {"http", LISTENER_HTTP, &pinned},
        {"sftp", LISTENER_SFTP, &g_io_service()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type);
        Client client("127.0.0.2", port);
        const auto session = Latest();
        EXPECT_TRUE(WaitFor([&] { return session->Context() != nullptr; }));
        EXPECT_EQ(session->Context(), row.expected);
    }
}

// A web port accepts on every connection service, each connection on the thread that serves
// it; stopping the listener closes the port on all of them.
TEST_F(ConnectionAcceptTest, WebConnectionsAreAcceptedOnTheThreadThatServesThem) {
    CPinnedIoServices services(2);
    const std::vector<boost::asio::io_context*> running = CPinnedIoServices::Running();
    ASSERT_EQ(running.size(), 2u);
    struct Row {
        const char* name;
        int type;
        const char* ip;
    };
    const Row rows[] = {
        {"http", LISTENER_HTTP, "127.0.0.1"},
        {"https", LISTENER_HTTPS, "127.0.0.1"},
        {"every address", LISTENER_HTTP, "*"},
    };
    // The kernel spreads connections by their addresses: this many reach both services.
    constexpr size_t kClients = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type, "", row.ip);
        std::set<boost::asio::io_context*> served_on;
        for (size_t i = 0; i < kClients; ++i) {
            Client client("127.0.0.2", port);
            const auto session = Latest();
            EXPECT_TRUE(session->BuiltOnOwnThread());
            served_on.insert(session->Context());
        }
        EXPECT_EQ(served_on, std::set<boost::asio::io_context*>(running.begin(), running.end()));

        std::weak_ptr<Server_Listener> watch = listeners_.back();
        listeners_.back()->stop();
        listeners_.pop_back();
        EXPECT_TRUE(WaitFor([&] { return watch.expired(); }))
            << "an armed accept keeps a stopped listener alive";
        for (size_t i = 0; i < kClients / 4; ++i) {
            EXPECT_FALSE(Connects(port));
        }
    }
}

TEST_F(ConnectionAcceptTest, ATypeWithoutAFactoryClosesWhatItAccepts) {
    g_RegisterSftpSessionFactory(nullptr);
    const int port = Listen(LISTENER_SFTP);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
    }
    EXPECT_EQ(journal_.Count(), 0u);
}

TEST_F(ConnectionAcceptTest, AFailingSessionIsLoggedAndThePortGoesOnAccepting) {
    int calls = 0;
    g_RegisterFtpSessionFactory(
        LISTENER_FTP,
        [&](const CStdStr&,
            std::unique_ptr<tcp::socket> socket) -> std::shared_ptr<FTP_Command_Service_Interface> {
            if (++calls == 1) {
                throw std::runtime_error("no memory for the session");
            }
            auto session = std::make_shared<FakeFtpSession>(std::move(socket));
            journal_.Add(session);
            return session;
        });
    const int port = Listen(LISTENER_FTP);
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
    }
    // The failed factory took the socket with it, so the client may see the close first.
    EXPECT_TRUE(WaitFor([] {
        return DomainLog(kDomain).find("ftp acceptor exception: no memory for the session") !=
               std::string::npos;
    }));
    Client client("127.0.0.2", port);
    EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
}

// Opens a loopback connection without waiting for the handshake.
int StartConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    return fd;
}

bool HandshakeDone(int fd) {
    pollfd watch{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&watch, 1, 0) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int SystemQueueLimit() {
    std::ifstream setting("/proc/sys/net/core/somaxconn");
    int value = 0;
    setting >> value;
    return value;
}

TEST_F(ConnectionAcceptTest, ABurstWaitsInTheQueueWhileTheAcceptsAreHeldUp) {
    constexpr int kBurst = 300;
    if (SystemQueueLimit() < kBurst + 1) {
        GTEST_SKIP() << "net.core.somaxconn is below the burst";
    }
    // The first connection holds the accepting worker, as a slow session start would; the
    // others must wait in the kernel's queue rather than be dropped.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Released however the test ends, so the worker is never left waiting.
    std::shared_ptr<void> releaser(nullptr, [&](void*) { release.set_value(); });
    std::atomic<int> built{0};
    g_RegisterFtpSessionFactory(
        LISTENER_FTP, [&](const CStdStr&, std::unique_ptr<tcp::socket> socket) {
            if (built++ == 0) {
                released.wait();
            }
            auto session = std::make_shared<FakeFtpSession>(std::move(socket));
            journal_.Add(session);
            return session;
        });
    const int port = Listen(LISTENER_FTP);
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(StartConnect(port));
    }
    EXPECT_TRUE(
        WaitFor([&] { return std::all_of(clients.begin(), clients.end(), HandshakeDone); }));
    releaser.reset();
    EXPECT_TRUE(WaitFor([&] { return journal_.Count() == static_cast<size_t>(kBurst); },
                        std::chrono::seconds(15)));
    for (const int fd : clients) {
        ::close(fd);
    }
}

TEST_F(ConnectionAcceptTest, AnAcceptWithoutDescriptorsWaitsInsteadOfSpinning) {
    const int port = Listen(LISTENER_HTTP);
    Client first("127.0.0.2", port);
    EXPECT_EQ(first.ReadLine(), "HTTP/1.0 200 127.0.0.2\r\n");

    // Every descriptor the process may open is taken while a client waits in the queue.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    {
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(waiting) + 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd = ::dup(waiting); fd >= 0; fd = ::dup(waiting)) {
            fillers.push_back(fd);
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected =
        ::connect(waiting, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);

    const auto busy = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A worker retrying at once would have used most of that second.
    EXPECT_LT(busy(after) - busy(before), std::chrono::milliseconds(150));
    EXPECT_NE(DomainLog(kDomain).find("An error arose on http port " + std::to_string(port) +
                                      " (error code:24)."),
              std::string::npos);
    // The port goes on: the waiting client is served once descriptors are free again.
    EXPECT_TRUE(WaitFor([&] { return journal_.Count() == 2; }));
    ::close(waiting);
}

TEST_F(ConnectionAcceptTest, ARelayGatewayAnnouncesItsClient) {
    const int port = Listen(LISTENER_FTP, "127.0.0.3");
    {
        Client client("127.0.0.3", port);
        client.Send(Announcement("10.9.8.7") + "HELLO");
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        const auto session = Latest();
        EXPECT_EQ(session->Steps(), std::vector<std::string>{"start 10.9.8.7|127.0.0.3"});
        // The announcement never reaches the protocol.
        EXPECT_EQ(session->Read(5), "HELLO");
    }
    // The announced client is the one the lists judge.
    SetLists({}, {Refuse("10.9.8.7")}, {});
    {
        Client client("127.0.0.3", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadToEnd(), "421 Not logged in, IP 10.9.8.7 is banned permanently.\r\n");
        Latest();
    }
    // A gateway that says nothing within a second is its own client.
    {
        const auto before = std::chrono::steady_clock::now();
        Client client("127.0.0.3", port);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.3\r\n");
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
        EXPECT_EQ(Latest()->Steps(), std::vector<std::string>{"start 127.0.0.3|"});
    }
}

TEST_F(ConnectionAcceptTest, OnlyTheGatewayItselfMayAnnounceAClient) {
    const std::string announcement = Announcement("10.9.8.7");
    {
        const int port = Listen(LISTENER_FTP, "127.0.0.3");
        Client client("127.0.0.2", port);
        client.Send(announcement);
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
        const auto session = Latest();
        EXPECT_EQ(session->Steps(), std::vector<std::string>{"start 127.0.0.2|"});
        EXPECT_EQ(session->Read(announcement.size()), announcement);
    }
    // ::1 is the tail of the gateway's text "fe80::1," but not the gateway.
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v6(), error);
    if (!error) {
        probe.bind(tcp::endpoint(boost::asio::ip::make_address("::1"), 0), error);
    }
    if (error) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    probe.close();
    const int port = Listen(LISTENER_FTP, "fe80::1", "::1");
    Client client("::1", port, "::1");
    client.Send(announcement);
    EXPECT_EQ(client.ReadLine(), "220 ::1\r\n");
    const auto session = Latest();
    EXPECT_EQ(session->Steps(), std::vector<std::string>{"start ::1|"});
    EXPECT_EQ(session->Read(announcement.size()), announcement);
}

TEST_F(ConnectionAcceptTest, TheGatewayLinkNamesTheAddressesItRelaysFrom) {
    // Only the address of the link object matters here: the lookup never touches it. The storage
    // has a link's size, since the shared pointer records itself in the object it points to.
    alignas(GatewayClient) static unsigned char link_token[sizeof(GatewayClient)] = {};
    CGateway record;
    record.Host = "203.0.113.5";
    record.EnableGateway = true;
    record.Client = std::shared_ptr<GatewayClient>(reinterpret_cast<GatewayClient*>(link_token),
                                                   [](GatewayClient*) {});
    CServerRecordLists records(*CSingletonBase<CGlobalOptionManager>::instance());
    ASSERT_TRUE(records.AddTempGateway("203.0.113.5", record));
    std::mutex mutex;
    std::string reported;  // empty while the link is not logged in
    int asked = 0;
    g_SetGatewayLinkAddresses([&](const std::shared_ptr<GatewayClient>& link) {
        EXPECT_EQ(link.get(), reinterpret_cast<GatewayClient*>(link_token));
        std::lock_guard<std::mutex> lock(mutex);
        ++asked;
        return CStdStr(reported);
    });

    const int port = Listen(LISTENER_FTP, "203.0.113.5");
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.4\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported = "127.0.0.3,127.0.0.4,";
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        EXPECT_EQ(Latest()->Steps(), std::vector<std::string>{"start 10.9.8.7|203.0.113.5"});
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Asked until the link answered, then kept.
        EXPECT_EQ(asked, 2);
    }

    // The record runs a new link: until it answers, the last list stands; then its list does.
    alignas(GatewayClient) static unsigned char next_token[sizeof(GatewayClient)] = {};
    const auto next_link = std::shared_ptr<GatewayClient>(
        reinterpret_cast<GatewayClient*>(next_token), [](GatewayClient*) {});
    record.Client = next_link;
    records.DeleteTempGateway("203.0.113.5");
    ASSERT_TRUE(records.AddTempGateway("203.0.113.5", record));
    g_SetGatewayLinkAddresses([&](const std::shared_ptr<GatewayClient>& link) {
        EXPECT_EQ(link, next_link);
        std::lock_guard<std::mutex> lock(mutex);
        ++asked;
        return CStdStr(reported);
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported.clear();
    }
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 10.9.8.7\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported = "127.0.0.3,";
    }
    {
        Client client("127.0.0.4", port);
        client.Send(Announcement("10.9.8.7"));
        EXPECT_EQ(client.ReadLine(), "220 127.0.0.4\r\n");
        Latest();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(asked, 4);
    }
    g_SetGatewayLinkAddresses(nullptr);
    records.DeleteTempGateway("203.0.113.5");
}

TEST_F(ConnectionAcceptTest, TheAdministrationSiteSparesLoopbackTheRulesAndAdmitsBlockedAddresses) {
    CAdminManager* administrators = CSingletonBase<CAdminManager>::instance();
    CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList({Refuse("*.*.*.*")});
    const int port = Listen(LISTENER_HTTPS, "", "127.0.0.1", g_AdminDomainName);

    {
        Client client("127.0.0.1", port);
        EXPECT_EQ(client.ReadLine(), "HTTP/1.0 200 127.0.0.1\r\n");
        EXPECT_EQ(Latest()->Steps(),
                  (std::vector<std::string>{"ssl on", "ssl off", "start 127.0.0.1|"}));
    }
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
        EXPECT_EQ(Latest()->Steps(), (std::vector<std::string>{"ssl on", "close"}));
    }
    CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList({});
    // An address blocked after failed sign-ins gets in: the site tells it why it may not sign in.
    const struct {
        const char* address;
        std::vector<std::string> steps;
    } rows[] = {
        {"127.0.0.1", {"ssl on", "ssl off", "start 127.0.0.1|"}},
        {"127.0.0.2", {"ssl on", "start 127.0.0.2|"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        for (int failure = 0; failure < 4; ++failure) {
            administrators->AddFailedIp(row.address);
        }
        ASSERT_EQ(administrators->IsAdminIpBlocked(row.address), 1);
        Client client(row.address, port);
        EXPECT_EQ(client.ReadLine(), std::string("HTTP/1.0 200 ") + row.address + "\r\n");
        EXPECT_EQ(Latest()->Steps(), row.steps);
    }
}

TEST(GatewayAddressTest, AddressesAreComparedWholeNeverAsText) {
    struct Row {
        const char* name;
        const char* gateway_addresses;
        const char* peer;
        bool from_gateway;
    };
    const Row rows[] = {
        {"the one address", "10.1.2.3,", "10.1.2.3", true},
        {"a longer address ending in the peer's text", "110.1.2.3,", "10.1.2.3", false},
        {"an address beginning with the peer's text", "10.1.2.30,", "10.1.2.3", false},
        {"any of several", "110.1.2.3, 10.1.2.3,", "10.1.2.3", true},
        {"without the trailing comma", "10.1.2.3", "10.1.2.3", true},
        {"an IPv6 tail", "fe80::1,", "::1", false},
        {"IPv6 written another way", "2001:db8:0:0::1,", "2001:db8::1", true},
        {"an IPv4-mapped peer", "10.1.2.3,", "::ffff:10.1.2.3", true},
        {"a peer that is no address", "10.1.2.3,", "10.1.2", false},
        {"a host name in the list", "gateway.example,", "10.1.2.3", false},
        {"an empty list", "", "10.1.2.3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsGatewayAddress(row.gateway_addresses, row.peer), row.from_gateway);
    }
}

TEST(GatewayAddressTest, AnnouncementsCarryOneAddressBeforeTheirPadding) {
    struct Row {
        const char* name;
        std::string bytes;
        bool parsed;
        const char* address;
    };
    const Row rows[] = {
        {"an IPv4 address", Announcement("10.9.8.7"), true, "10.9.8.7"},
        {"an IPv6 address", Announcement("2001:db8::7"), true, "2001:db8::7"},
        {"a full field without padding", "123.123.123.123x", false, ""},
        {"text that is no address", Announcement("USER bob"), false, ""},
        {"nothing before the padding", Announcement(""), false, ""},
        {"an address and bytes after the padding", Announcement("10.9.8.7") + "junk", true,
         "10.9.8.7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr address;
        EXPECT_EQ(g_ParseGatewayAnnouncement(row.bytes.data(), row.bytes.size(), address),
                  row.parsed);
        if (row.parsed) {
            EXPECT_EQ(address, row.address);
        }
    }
}

}  // namespace
