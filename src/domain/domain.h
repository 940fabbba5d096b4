#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stack>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/registry.h"
#include "core/std_string.h"
#include "domain/listener_table.h"

// What stop does with the sessions of the domain.
enum DomainStopMode : int {
    DOMAIN_STOP_KICK_ALL = 0,
    DOMAIN_STOP_KEEP_SESSIONS = 1,
    DOMAIN_STOP_KICK_IDLE = 2,
};

// The running state of one hosted domain: its listener table with the live listeners, the TLS
// context its FTPS and HTTPS sessions share, its SSH host key texts and the running flag. The
// administration pseudo-domain has one too, for its TLS context only; it is never started.
class domain : public CMultiBase<domain> {
public:
    explicit domain(const CStdStr& name);
    ~domain() override;

    // Writes the listener table back (when it was ever read) and deletes the object once no
    // retry wait is pending. The caller does not use the object afterwards.
    void Close() override;

    // Opens the listeners of the listener file; the first bind attempt is made 1 s later and
    // repeated every second until every listener listens. Answers why the domain stays stopped
    // when its settings file or the server's cannot be read (the file, line and column), else "".
    CStdStr start();
    void stop(int mode);
    bool GetDomainStatus();
    std::time_t GetDomainStartTime();

    boost::asio::ssl::context& GetSSLContext() { return m_sslContext; }
    // The ECDSA host key text for true, the RSA one for false.
    CStdStr GetSSHContext(bool ecdsa);
    // Loads the certificate now named by the options; the other TLS settings stay.
    void ReloadSSLContext();
    // Finds or generates the host key files and reads them.
    void ReloadSSHContext();

    // Freed identifiers first (last freed first), then the next of the counter.
    int CreateID();
    void AddToDomainLog(const CStdStr& text, int category);

    // The listener table. The changing operations answer a ListenerResult.
    int AddPortListener(CPortListener& record);
    int DeletePortListener(int id);
    int UpdatePortListener(int id, CPortListener& record);
    void GetPortListenerList(std::map<int, CPortListener>& table);
    // The table itself: hold GetListenerMutex() while using it.
    std::map<int, CPortListener>& GetPortListenerList() { return m_mapPortListener; }
    std::recursive_mutex& GetListenerMutex() { return m_mutexListener; }
    // Reads portlistener.xml into the table; true when the file had its root element.
    bool LoadDomPortListener();
    // Writes the table to portlistener.xml; false when the domain is not listed or writing
    // failed.
    bool StoreDomPortListener();
    // Writes the given table to portlistener.xml; false, and logged, when that failed.
    bool WriteListenerTable(const std::map<int, CPortListener>& table);
    void SetDefaultPortListener();
    // Names, in the system log and the domain's log, each listener that cannot open its port: a
    // port outside 1..65535 or one the table names twice. Answers their ids; they are not opened.
    // Call it holding the listener mutex.
    std::set<int> CheckOwnListenerPorts();
    // Names each port of the table that a running domain's table holds already, with both domains
    // and their files. Call it without the listener mutex.
    void ReportPortsOfOtherDomains();
    // Port mapping is not requested: these have no effect.
    void AddPortForward() {}
    void RemovePortForward() {}

    // Data/<domain>/portlistener.xml below the installation directory.
    CStdStr GetListenerFilePath() const;

    void handle_start_server(const boost::system::error_code& error);
    void handle_close(const boost::system::error_code& error);

private:
    // Each of these expects m_mutexListener to be held.
    void ArmStartTimer();
    // Why, logged, when the domain's or the server's settings file could never be read: serving
    // on defaults would lift the operator's rules. "" when the domain may serve.
    CStdStr SettingsProblem();
    // Binds the listeners that do not listen yet; false while one of them still fails. Called
    // at once on a start or a change, so a caller reads the outcome instead of "not yet".
    bool OpenListeners();
    void StopListeners();
    // A table that was never read must not overwrite the file: the changing operations read it
    // first.
    void EnsureTableRead();
    void ReloadSSHContextLocked();
    // Names a certificate that could not be loaded, with the reason problem gives, in the domain
    // log (the system log for the administration site); nothing when problem is empty.
    void NoteCertificateProblem(const CStdStr& certificate, const CStdStr& problem);

    std::map<int, CPortListener> m_mapPortListener;
    int m_nListenerID = 0;
    std::stack<int> m_stackFreeID;
    std::recursive_mutex m_mutexListener;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timerStart;
    boost::asio::steady_timer m_timerClose;
    bool m_bRunning = false;
    int m_nPendingHandlers = 0;
    bool m_bTableRead = false;
    // portlistener.xml exists but could not be read: it is not written over.
    bool m_bListenerFileUnreadable = false;
    bool m_bClosing = false;
    boost::asio::ssl::context m_sslContext;
    CStdStr m_strSshRsaKey;
    CStdStr m_strSshEcdsaKey;
    std::time_t m_tDomainStartTime = 0;
};
