#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/std_string.h"
#include "domain/session_interfaces.h"

// Builds an HTTP connection for the listeners (not started); null when it cannot be built.
std::shared_ptr<Web_Service_Interface> g_MakeWebSession(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket, bool secure);

// Registers the HTTP and HTTPS connections for the domains' web listeners and for the
// administration site.
void g_RegisterWebSessions();
