#pragma once

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/global_option_manager.h"
#include "core/io_service.h"
#include "domain/domain_tls_context.h"
#include "sftp/sftp_domain_fixture.h"
#include "sftp/sftp_session.h"
#include "sftp/ssh_startups.h"
#include "sftp/ssh_thread_slots.h"

// The test domain served by real SFTP sessions: the process I/O service runs on a thread of its
// own and a loopback listener hands every accepted connection to a session from
// g_CreateSftpSession, as the domain's SFTP listener does. Each test waits until every session it
// started has ended.
class SftpServerTest : public SftpDomainTest {
protected:
    using tcp = boost::asio::ip::tcp;

    struct CommandResult {
        int status = -1;
        std::string output;
    };

    static void SetUpTestSuite() {
        SftpDomainTest::SetUpTestSuite();
        std::signal(SIGPIPE, SIG_IGN);
        ssh_init();
        // The domain makes its ECDSA host key when it starts; clients without RSA SHA-2
        // signatures (curl's SSH library) need it.
        CStdStr ignored;
        g_LoadOrCreateSshHostKey(g_DefaultSshEcdsaKeyPath(), true, ignored);
        g_io_service().restart();
        work_.emplace(g_io_service().get_executor());
        io_thread_ = std::thread([] { g_io_service().run(); });
    }

    static void TearDownTestSuite() {
        work_.reset();
        g_io_service().stop();
        io_thread_.join();
        ssh_finalize();
        SftpDomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        SftpDomainTest::SetUp();
        SetOption(DomainOption::Command_Timeout_Min, 0);
        SetOption(DomainOption::SSH_Name, CStdStr(CGlobalOptionManager::kDefaultSshName));
        SetOption(DomainOption::SSH_Banner, CStdStr("TulmFTPServer"));
        SetServerOption(GlobalOption::DisableECDSAKey, 0);
        SetServerOption(GlobalOption::SFTPHostKey,
                        CStdStr("ssh-rsa,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256"));
        Connections().DelIpToBlockedHammerIPList("127.0.0.1");
        Connections().ClearAllLoginFailures("127.0.0.1");
        acceptor_ = std::make_unique<tcp::acceptor>(
            g_io_service(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
        stop_ = false;
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }

    void TearDown() override {
        StopListener();
        EXPECT_TRUE(WaitFor([] { return CSshThreadSlots::Process().Running() == 0; },
                            std::chrono::seconds(40)))
            << "a session thread is still running";
        EXPECT_TRUE(WaitFor([] { return CSshStartups::Process().Pending() == 0; }))
            << "a connection is still logging in";
        EXPECT_TRUE(WaitFor([] { return Connections().GetAllSessionCount() == 0; }))
            << "a session is still registered";
        SftpDomainTest::TearDown();
    }

    void StopListener() {
        if (!accept_thread_.joinable()) {
            return;
        }
        stop_ = true;
        // A connection of our own wakes the blocked accept.
        boost::system::error_code ignored;
        tcp::socket waker(g_io_service());
        waker.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ignored);
        accept_thread_.join();
        acceptor_.reset();
    }

    void AcceptLoop() {
        for (;;) {
            auto socket = std::make_unique<tcp::socket>(g_io_service());
            boost::system::error_code error;
            acceptor_->accept(*socket, error);
            if (stop_) {
                return;
            }
            if (!error) {
                last_accepted_ = socket->native_handle();
                g_CreateSftpSession(kDomain, "")->createthread(std::move(socket));
            }
        }
    }

    // Runs a shell command with its standard error joined to its output.
    static CommandResult Run(const std::string& command) {
        CommandResult result;
        FILE* pipe = ::popen(("{\n" + command + "\n} 2>&1").c_str(), "r");
        if (!pipe) {
            return result;
        }
        char buffer[4096];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            result.output.append(buffer, count);
        }
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    static bool WaitFor(const std::function<bool()>& condition,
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

    // Whether the domain log shows the text within the wait: a session writes some of its lines
    // after the client has seen the reply, or after the client has gone.
    static bool LogShows(const std::string& text) {
        return WaitFor([&text] { return DomainLogText().find(text) != std::string::npos; });
    }

    std::string Port() const { return std::to_string(port_); }

    // Options every OpenSSH client run takes: no host key checks and no user configuration.
    std::string SshOptions() const {
        return " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
               " -o ConnectTimeout=20 -P " +
               Port();
    }

    // The same options as the items of a Python list, after a comma.
    std::string SshArguments() const {
        return ", \"-F\", \"/dev/null\", \"-o\", \"StrictHostKeyChecking=no\", \"-o\", "
               "\"UserKnownHostsFile=/dev/null\", \"-o\", \"ConnectTimeout=20\", \"-P\", \"" +
               Port() + "\"";
    }

    // Runs the script with PORT set and the helpers transport() (a started client transport)
    // and attempt(call) (the call's result, or the name of the exception it raised).
    std::string Python(const std::string& script, unsigned short port = 0) const {
        static const char kPrelude[] = R"(
import logging, paramiko, sys, time
# paramiko's own complaints (a reset after the session's end) would otherwise land in the middle
# of the lines the tests look for.
logging.getLogger("paramiko").addHandler(logging.NullHandler())
def transport():
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.start_client(timeout=20)
    return t
def attempt(call):
    try:
        return repr(call())
    except Exception as error:
        return type(error).__name__
)";
        return "timeout 120 /usr/bin/python3 - <<'PYEOF'\nPORT = " +
               (port != 0 ? std::to_string(port) : Port()) + kPrelude + script + "\nPYEOF";
    }

    unsigned short port_ = 0;
    // The descriptor of the connection handed to the last session.
    std::atomic<int> last_accepted_{-1};
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::thread accept_thread_;
    std::atomic<bool> stop_{false};

    static inline std::optional<
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        work_;
    static inline std::thread io_thread_;
};
