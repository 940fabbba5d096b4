/*
 * Wraps an accepted socket in a control session and registers that one builder for both listener
 * types.
 */
#include "ftp/ftp_session_factory.h"

#include <exception>
#include <utility>

#include "core/io_service.h"
#include "domain/listener_table.h"
#include "domain/session_factories.h"
#include "ftp/ftp_session.h"

std::shared_ptr<FTP_Command_Service_Interface> g_MakeFtpSession(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket) {
    if (!socket) {
        return nullptr;
    }
    try {
        return std::make_shared<session>(domain, g_PinSocket(std::move(*socket)));
    } catch (const std::exception&) {
        // The caller gave up the socket with the call, so after null it has no connection left to
        // answer on.
        return nullptr;
    }
}

void g_RegisterFtpSessions() {
    for (const int type : {LISTENER_FTP, LISTENER_FTPS_IMPLICIT}) {
        g_RegisterFtpSessionFactory(type, g_MakeFtpSession);
    }
}
