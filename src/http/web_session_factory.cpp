/*
 * Turns a socket into an HTTP connection object and registers that maker for both listener types
 * on both kinds of site.
 */
#include "http/web_session_factory.h"

#include <exception>
#include <utility>

#include "core/io_service.h"
#include "domain/listener_table.h"
#include "domain/session_factories.h"
#include "http/web_session.h"

// The unnamed flag is not read, so HTTP and HTTPS listeners get the same type of object from here.
std::shared_ptr<Web_Service_Interface> g_MakeWebSession(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket, bool) {
    if (!socket) {
        return nullptr;
    }
    try {
        return std::make_shared<web_session>(domain, g_PinSocket(std::move(*socket)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void g_RegisterWebSessions() {
    for (const int type : {LISTENER_HTTP, LISTENER_HTTPS}) {
        for (const SessionSite site : {SessionSite::Domain, SessionSite::Administration}) {
            g_RegisterWebSessionFactory(type, g_MakeWebSession, site);
        }
    }
}
