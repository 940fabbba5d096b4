#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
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
#include "support/installation_dir.h"

// A fresh installation directory as the working directory, with the server-wide and
// administration option stores and the logs, and the process I/O service running on a thread of
// its own as the daemon's workers run it. The administration listener is configured on a free
// loopback port. TearDown releases the domain manager and the stores and then waits until the
// service has run out of work, which fails when something left a wait armed.
class ServerInstallTest : public ::testing::Test, protected InstallationFiles {
protected:
    using tcp = boost::asio::ip::tcp;

    void SetUp() override {
        dir_ = installation_.Enter("tulf-listen", {"Data/_ADMINISTRATOR", "lua"});
        admin_port_ = FreePort();
        WriteFile(Path("Data/_ADMINISTRATOR/settings.xml"),
                  "<?xml version=\"1.0\" ?>\n<Administrator>\n    <HttpPort>" +
                      std::to_string(admin_port_) +
                      "</HttpPort>\n    <ListenerAddress>127.0.0.1</ListenerAddress>\n"
                      "</Administrator>\n");
        io_thread_.Start(g_io_service());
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
        EXPECT_TRUE(io_thread_.FinishWhenIdle())
            << "a wait was still armed after everything was released";
        installation_.Leave();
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

    TemporaryInstallation installation_;
    boost::filesystem::path dir_;
    int admin_port_ = 0;

private:
    IoServiceThread io_thread_;
};
