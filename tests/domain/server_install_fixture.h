#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/system_log.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/domain_manager.h"
#include "support/free_port.h"

// A fresh installation directory as the working directory, with the server-wide and
// administration option stores and the logs, and the process I/O service running on a thread of
// its own as the daemon's workers run it. The administration listener is configured on a free
// loopback port. TearDown releases the domain manager and the stores and then waits until the
// service has run out of work, which fails when something left a wait armed.
class ServerInstallTest : public ::testing::Test {
protected:
    using tcp = boost::asio::ip::tcp;

    void SetUp() override {
        namespace fs = boost::filesystem;
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-listen-%%%%-%%%%-%%%%");
        fs::create_directories(dir_ / "Data" / "_ADMINISTRATOR");
        fs::create_directories(dir_ / "lua");
        fs::current_path(dir_);
        admin_port_ = FreePort();
        WriteFile(Path("Data/_ADMINISTRATOR/settings.xml"),
                  "<?xml version=\"1.0\" ?>\n<Administrator>\n    <HttpPort>" +
                      std::to_string(admin_port_) +
                      "</HttpPort>\n    <ListenerAddress>127.0.0.1</ListenerAddress>\n"
                      "</Administrator>\n");
        g_io_service().restart();
        work_.emplace(g_io_service().get_executor());
        finished_ = false;
        runner_ = std::thread([this] {
            g_io_service().run();
            finished_ = true;
        });
        CSingletonBase<CAdminLog>::instance();
        CSingletonBase<CSystemLog>::instance();
        CSingletonBase<CGlobalOptionManager>::instance();
        CSingletonBase<CAdminOptionManager>::instance();
    }

    void TearDown() override {
        CSingletonBase<CDomainManager>::uninstance();
        // The service still runs: each log goes before the option store its writer reads.
        CSingletonBase<CAdminLog>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        CSingletonBase<CGlobalOptionManager>::uninstance();
        work_.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(finished_) << "a wait was still armed after everything was released";
        if (!finished_) {
            g_io_service().stop();
        }
        runner_.join();
        boost::filesystem::current_path(previous_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    static CDomainManager* Manager() { return CSingletonBase<CDomainManager>::instance(); }

    std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }

    // A domain directory with its settings (extra option elements inside the root) and, when
    // listeners is not empty, its listener file holding those Port_Listener_List elements.
    void WriteDomain(const std::string& name, const std::string& options,
                     const std::string& listeners = "") const {
        boost::filesystem::create_directories(dir_ / "Data" / name);
        WriteFile(Path("Data/" + name + "/settings.xml"),
                  "<?xml version=\"1.0\" ?>\n<DOMAIN_OPTION>" + options + "</DOMAIN_OPTION>\n");
        if (!listeners.empty()) {
            WriteFile(
                Path("Data/" + name + "/portlistener.xml"),
                "<?xml version=\"1.0\" ?>\n<PORT_LISTENER>" + listeners + "</PORT_LISTENER>\n");
        }
    }

    static std::string ListenerXml(int type, const std::string& ip, int port) {
        return "<Port_Listener_List><Type>" + std::to_string(type) + "</Type><Ip_Address>" + ip +
               "</Ip_Address><Port>" + std::to_string(port) + "</Port></Port_Listener_List>";
    }

    static CPortListener Listener(int type, const std::string& ip, int port) {
        CPortListener record;
        record.m_nType = type;
        record.m_strIpAddress = ip;
        record.m_nPort = port;
        return record;
    }

    static std::string DomainLog(const std::string& name) {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(name));
        return log.valid() ? std::string(log->GetAllLog()) : std::string();
    }
    static std::string AdminLog() { return CSingletonBase<CAdminLog>::instance()->GetAllLog(); }
    static std::string SystemLog() { return CSingletonBase<CSystemLog>::instance()->GetAllLog(); }

    static int Count(const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    static int FreePort() { return FreeLoopbackPort(); }

    // True when a connection to 127.0.0.1:port is accepted. With closed_by_server the server
    // must also close it at once without sending anything.
    static bool Connects(int port, bool closed_by_server = false) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port)),
                       error);
        if (error) {
            return false;
        }
        if (!closed_by_server) {
            return true;
        }
        char byte = 0;
        const size_t count = boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
        return count == 0 &&
               (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
    }

    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static unsigned FileMode(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return 0;
        }
        return info.st_mode & 07777;
    }

    boost::filesystem::path previous_;
    boost::filesystem::path dir_;
    int admin_port_ = 0;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<bool> finished_{false};
    std::thread runner_;
};
