#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/std_string.h"
#include "domain/session_interfaces.h"

// A control connection of the domain over an accepted socket, not yet started: the caller
// requests TLS for an implicit-TLS port, then either refuses the client (a reply through
// SendResponse, then Close) or starts it. Null when it could not be built.
std::shared_ptr<FTP_Command_Service_Interface> g_MakeFtpSession(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket);

// Hands g_MakeFtpSession to the domains' FTP and implicit-FTPS listeners; call once at start-up
// before the domains start.
void g_RegisterFtpSessions();
