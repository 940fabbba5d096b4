#pragma once

#include <memory>

#include "core/std_string.h"

class Server_Listener;

// The kind of service on a listening port; 6 names a passive data port in the gateway link only.
enum ListenerType : int {
    LISTENER_FTP = 1,
    LISTENER_FTPS_IMPLICIT = 2,
    LISTENER_HTTP = 3,
    LISTENER_HTTPS = 4,
    LISTENER_SFTP = 5,
    LISTENER_PASSIVE_DATA = 6,
};

// Result of the operations that change a domain's listener table.
enum ListenerResult : int {
    LISTENER_DONE = 0,
    LISTENER_BAD_IP = 1,
    LISTENER_BAD_PORT = 2,
    LISTENER_UNKNOWN_ID = 3,
    LISTENER_EXISTS = 4,
    // portlistener.xml could not be written; the table and the running listeners are unchanged.
    LISTENER_NOT_STORED = 5,
    LISTENER_EXCEPTION = 99,
};

// One configured listener of a domain. Only the first five members are stored in
// portlistener.xml; the others are run-time state.
struct CPortListener {
    int m_nType = 0;
    CStdStr m_strIpAddress;
    int m_nPort = 0;
    CStdStr m_strGatewayHost;
    int m_nGatewayPort = 0;
    bool m_bRegistered = false;
    int m_nIsListening = 0;
    // The running listener, if any. A stopped listener lives on by itself until its last accept
    // has completed.
    std::shared_ptr<Server_Listener> m_pServerListener;
};

// True when the text is "*", contains "All IPv4 addresses" or "All IPv6 addresses", or is a
// literal IPv4 or IPv6 address.
bool g_IsListenerAddress(const CStdStr& text);
