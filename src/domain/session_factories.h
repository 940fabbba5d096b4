#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/std_string.h"
#include "domain/session_interfaces.h"

// The protocol sessions belong to later libraries. The daemon hands their constructors to the
// listeners here at start-up; a listener whose type has no factory closes what it accepts.
// Registering an empty function removes the factory. Any thread may register or look up.

// An FTP control connection (LISTENER_FTP or LISTENER_FTPS_IMPLICIT), built but not started;
// it takes over the socket. Null when it could not be built.
using FtpSessionFactory = std::function<std::shared_ptr<FTP_Command_Service_Interface>(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket)>;

// An HTTP connection (LISTENER_HTTP or LISTENER_HTTPS), built but not started; it takes over
// the socket. secure is true on an HTTPS port.
using WebSessionFactory = std::function<std::shared_ptr<Web_Service_Interface>(
    const CStdStr& domain, std::unique_ptr<boost::asio::ip::tcp::socket> socket, bool secure)>;

// An SSH session for the client address, not yet bound to a socket: the listener hands it the
// socket through createthread.
using SftpSessionFactory = std::function<std::shared_ptr<SFTP_Session_Interface>(
    const CStdStr& domain, const CStdStr& client_address)>;

// The administration site's connections come through the web factories of their own.
enum class SessionSite { Domain, Administration };

// False, and nothing registered, for a type the factory does not serve.
bool g_RegisterFtpSessionFactory(int listener_type, FtpSessionFactory factory);
bool g_RegisterWebSessionFactory(int listener_type, WebSessionFactory factory,
                                 SessionSite site = SessionSite::Domain);
void g_RegisterSftpSessionFactory(SftpSessionFactory factory);

// Copies of the registered factories; empty when none is registered.
FtpSessionFactory g_GetFtpSessionFactory(int listener_type);
WebSessionFactory g_GetWebSessionFactory(int listener_type, SessionSite site);
SftpSessionFactory g_GetSftpSessionFactory();

// The listeners count here, per domain, the SFTP ports they hold open, so that the SSH session
// places are shared only among the domains that can use them.
void g_SftpPortOpened(const CStdStr& domain);
void g_SftpPortClosed(const CStdStr& domain);
// Whether a domain other than this one has an SFTP port open.
bool g_OtherDomainServesSftp(const CStdStr& domain);
// The same for the ports of every protocol, so that pools every domain's clients can use (open
// files, checksums) are shared among the domains that serve.
void g_DomainPortOpened(const CStdStr& domain);
void g_DomainPortClosed(const CStdStr& domain);
bool g_OtherDomainServes(const CStdStr& domain);
