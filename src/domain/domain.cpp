/*
 * Takes a hosted domain through its life: start checks the settings, rebuilds the listener table,
 * starts the managers and then opens the ports, stop closes the ports and deals with the sessions,
 * and Close leads to deletion. Ports that fail to open are tried again by a timer whose handler
 * runs on m_strand. The table, the running flag and the count of pending handlers are shared under
 * m_mutexListener. That count decides when the object may be deleted, since the timer handlers
 * hold a plain pointer to it.
 */
#include "domain/domain.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>

#include <boost/asio/bind_executor.hpp>

#include "accounts/user_manager.h"
#include "config/admin_option_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "core/io_service.h"
#include "domain/connection_manager.h"
#include "domain/domain_tls_context.h"
#include "domain/dynamicip_manager.h"
#include "domain/port_listener.h"

namespace {

constexpr auto kStartRetry = g_ListenerRetry;
constexpr auto kClosePoll = std::chrono::milliseconds(100);

// The guard is released on return, so the answer holds only for that moment. Later uses fetch the
// instance again and check valid() themselves.
template <typename T>
bool Registered(const CStdStr& name) {
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(name));
    return instance.valid();
}

CStdStr LocalTimeText(std::time_t when) {
    std::tm local{};
    char text[32] = {0};
    // Either call can fail, strftime by answering 0 when the text does not fit; the fallback words
    // still read well inside a log sentence.
    if (!localtime_r(&when, &local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return CStdStr("an unknown time");
    }
    return CStdStr(text);
}

}  // namespace

domain::domain(const CStdStr& name)
    : CMultiBase<domain>(name),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timerStart(g_io_service()),
      m_timerClose(g_io_service()),
      m_sslContext(boost::asio::ssl::context::tls_server) {
    // The administration site is never started; its context is set up here once.
    if (name == g_AdminDomainName) {
        // A failure here must not keep the object from being built; the context then stays as far
        // as it was set up.
        try {
            if (CSingletonBase<CAdminOptionManager>::exists()) {
                const CStdStr certificate =
                    CSingletonBase<CAdminOptionManager>::instance()->GetOptionStr(
                        AdminOption::SSLName);
                NoteCertificateProblem(certificate,
                                       g_SetupSslContext(m_sslContext, certificate, false));
            }
        } catch (const std::exception&) {
        }
    }
}

domain::~domain() = default;

// An empty answer is no proof that the domain runs: it also comes back when a manager is missing,
// when the domain ran already and after an exception. GetDomainStatus tells.
CStdStr domain::start() {
    try {
        if (!Registered<CConnectionManager>(m_strDomain) ||
            !Registered<CDynamicipManager>(m_strDomain) ||
            !Registered<COptionManager>(m_strDomain)) {
            return CStdStr();
        }
        // Checked before anything is changed, so a domain with unreadable settings stays stopped
        // with its table untouched.
        const CStdStr problem = SettingsProblem();
        if (!problem.empty()) {
            return problem;
        }
        if (!GetDomainStatus()) {
            // An account store chosen while the domain ran is taken up now, before anyone can
            // log in.
            CMultiBase<CUserManager>::PTR accounts(
                CMultiBase<CUserManager>::getinstance(m_strDomain));
            if (accounts.valid()) {
                accounts->ApplyStoreChoice();
                if (const std::time_t since = accounts->StoreUnreachableSince()) {
                    AddToDomainLog("The account store cannot be reached since " +
                                       LocalTimeText(since) +
                                       ": logins are refused until it answers, and it is tried "
                                       "again every few seconds.",
                                   DOMAIN_LOG_OTHER_ERROR);
                }
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            try {
                CStdStr certificate;
                {
                    // The inner block releases the options manager before the TLS context is set
                    // up; only the certificate name is carried over.
                    CMultiBase<COptionManager>::PTR options(
                        CMultiBase<COptionManager>::getinstance(m_strDomain));
                    if (options.valid()) {
                        certificate = options->GetOptionStr(DomainOption::SSL_Name);
                    }
                }
                // A certificate problem is logged but does not stop the start, so listeners that
                // need no certificate can still open.
                NoteCertificateProblem(certificate,
                                       g_SetupSslContext(m_sslContext, certificate, true));
            } catch (const std::exception&) {
            }
            ReloadSSHContextLocked();
            // Decided again under the lock, because another start may have finished since the
            // first check. For a running domain, start thus only refreshes the TLS context and the
            // SSH keys.
            if (m_bRunning) {
                return CStdStr();
            }
            // Identifiers freed before are dropped with the old table, so the reloaded listeners
            // number 1, 2, 3 again without a collision.
            m_nListenerID = 0;
            m_stackFreeID = std::stack<int>();
            m_mapPortListener.clear();
            LoadDomPortListener();
            const std::set<int> unopenable = CheckOwnListenerPorts();
            for (auto& [id, record] : m_mapPortListener) {
                record.m_nIsListening = 0;
                // Such a record keeps an empty listener pointer, which OpenListeners passes over.
                // With a listener that can never bind, every pass would be incomplete and the
                // retry would go on without end.
                if (unopenable.count(id)) {
                    continue;
                }
                // Only creates the object; its port is opened by OpenListeners further down.
                record.m_pServerListener = std::make_shared<Server_Listener>(
                    m_strDomain, record.m_nType, record.m_strIpAddress, record.m_nPort,
                    record.m_strGatewayHost, record.m_nGatewayPort);
            }
            m_bRunning = true;
            m_tDomainStartTime = std::time(nullptr);
        }
        ReportPortsOfOtherDomains();
        {
            CMultiBase<CConnectionManager>::PTR sessions(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (sessions.valid()) {
                sessions->DomainStart();
            }
        }
        {
            CMultiBase<CDynamicipManager>::PTR addresses(
                CMultiBase<CDynamicipManager>::getinstance(m_strDomain));
            if (addresses.valid()) {
                addresses->start();
            }
        }
        AddToDomainLog("Domain has been started.", DOMAIN_LOG_MESSAGE);
        std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
        // The mutex was free while the managers started, so a stop may have come in between and
        // the flag is checked again. The ports open last, so that the first client finds the
        // managers started.
        if (m_bRunning && !OpenListeners()) {
            ArmStartTimer();
        }
    } catch (const std::exception&) {
        AddToDomainLog("Failed to start domain.", DOMAIN_LOG_OTHER_ERROR);
    }
    return CStdStr();
}

CStdStr domain::SettingsProblem() {
    CStdStr problem;
    // The server's settings come first; when they fail, the domain's own are not examined and only
    // the server's error is reported.
    if (CSingletonBase<CGlobalOptionManager>::exists() &&
        !CSingletonBase<CGlobalOptionManager>::instance()->EnsureLoaded()) {
        problem = CSingletonBase<CGlobalOptionManager>::instance()->LoadError();
    } else {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (options.valid() && !options->EnsureLoaded()) {
            problem = options->LoadError();
        }
    }
    if (problem.empty()) {
        return problem;
    }
    // The logs get the domain's name with the reason, while the caller receives the bare reason.
    const CStdStr text = "Domain \"" + m_strDomain + "\" is not started: " + problem;
    AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(2, text);
    }
    return problem;
}

void domain::ArmStartTimer() {
    // Counted before the wait begins and taken back by the handler. Arming again cancels the
    // earlier wait, whose handler still runs and takes back its own count.
    ++m_nPendingHandlers;
    m_timerStart.expires_after(kStartRetry);
    m_timerStart.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_start_server(error); }));
}

void domain::handle_start_server(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    // Comes before the checks because a cancelled wait also ends up here. If it were skipped on an
    // error, handle_close would wait forever for the count to reach zero.
    --m_nPendingHandlers;
    // The error alone is not enough: a handler already queued when the timer was cancelled arrives
    // without one, so the flags have to catch a domain that has stopped meanwhile.
    if (error || !m_bRunning || m_bClosing) {
        return;
    }
    try {
        // A complete pass leaves the timer alone: a listener added meanwhile has armed it anew.
        if (!OpenListeners()) {
            ArmStartTimer();
        }
    } catch (const std::exception&) {
    }
}

// Goes through the whole table even after a failure, so one blocked port does not hold up the
// others. Listeners that are already open are left alone on a retry.
bool domain::OpenListeners() {
    bool complete = true;
    for (auto& [id, record] : m_mapPortListener) {
        if (!record.m_pServerListener) {
            continue;
        }
        if (!record.m_pServerListener->IsListening()) {
            record.m_pServerListener->start();
        }
        if (record.m_pServerListener->IsListening()) {
            record.m_nIsListening = 1;
        } else {
            complete = false;
        }
    }
    return complete;
}

void domain::StopListeners() {
    for (auto& [id, record] : m_mapPortListener) {
        if (record.m_pServerListener) {
            record.m_pServerListener->stop();
            // The record stays in the table without a listener, so OpenListeners passes over it
            // until start builds new ones.
            record.m_pServerListener.reset();
        }
        record.m_nIsListening = 0;
    }
}

void domain::stop(int mode) {
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            // A second stop ends here whatever its mode, so it can no longer kick sessions that an
            // earlier one kept.
            if (!m_bRunning) {
                return;
            }
            m_timerStart.cancel();
            // The ports close before any session is kicked, so a kicked client cannot simply
            // connect again. The lock is released before the kicks begin.
            StopListeners();
            m_bRunning = false;
        }
        if (!Registered<CConnectionManager>(m_strDomain) ||
            !Registered<CUserManager>(m_strDomain) || !Registered<COptionManager>(m_strDomain)) {
            return;
        }
        // One guard at a time: the kicks look the other managers up themselves.
        if (mode == DOMAIN_STOP_KICK_IDLE) {
            CMultiBase<CConnectionManager>::PTR sessions(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (sessions.valid()) {
                sessions->KickAllCtrlCon();
            }
        } else if (mode != DOMAIN_STOP_KEEP_SESSIONS) {
            // Any mode other than the two named ones ends up here, not just DOMAIN_STOP_KICK_ALL.
            CMultiBase<CUserManager>::PTR accounts(
                CMultiBase<CUserManager>::getinstance(m_strDomain));
            if (accounts.valid()) {
                accounts->KickAllConnections();
            }
        }
        AddToDomainLog("Domain has been stopped.", DOMAIN_LOG_MESSAGE);
    } catch (const std::exception&) {
        AddToDomainLog("Failed to stop domain.", DOMAIN_LOG_OTHER_ERROR);
    }
}

bool domain::GetDomainStatus() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    return m_bRunning;
}

std::time_t domain::GetDomainStartTime() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    // Stopping does not clear the time, so it tells the latest start, and 0 before the first one.
    return m_tDomainStartTime;
}

CStdStr domain::GetSSHContext(bool ecdsa) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    // A copy made under the lock, so a later reload of the keys does not change the text a caller
    // holds.
    return ecdsa ? m_strSshEcdsaKey : m_strSshRsaKey;
}

int domain::CreateID() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    // With the counter at 3 and first 2, then 1 freed, the next calls give 1, 2 and then 4.
    if (!m_stackFreeID.empty()) {
        const int id = m_stackFreeID.top();
        m_stackFreeID.pop();
        return id;
    }
    return ++m_nListenerID;
}

// Without a registered log the text is dropped, and exceptions end here, so the catch blocks above
// can call this too.
void domain::AddToDomainLog(const CStdStr& text, int category) {
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(category, text);
        }
    } catch (const std::exception&) {
    }
}

void domain::Close() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
        // Set first, so that a retry handler running after this call does not arm the timer again.
        m_bClosing = true;
        // The owner stops a domain before releasing it; a running one must not leave its ports
        // open behind it.
        if (m_bRunning) {
            m_timerStart.cancel();
            StopListeners();
            m_bRunning = false;
        }
        if (m_bTableRead) {
            StoreDomPortListener();
        }
        m_timerStart.cancel();
        // The deletion is left to handle_close even when nothing is pending, so the object is
        // still there when Close returns.
        m_timerClose.expires_after(kClosePoll);
        m_timerClose.async_wait(boost::asio::bind_executor(
            m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
    } catch (const std::exception&) {
    }
}

void domain::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    {
        // The block ends before the deletion because the mutex is a member: deleting the object
        // while the guard holds it would unlock a destroyed mutex.
        std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
        // A retry handler still to come would use the deleted object, so the check is repeated
        // every 100 ms until the count is zero.
        if (m_nPendingHandlers != 0) {
            m_timerStart.cancel();
            m_timerClose.expires_after(kClosePoll);
            m_timerClose.async_wait(boost::asio::bind_executor(
                m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
            return;
        }
    }
    delete this;  // the registry handed ownership over with Close
}
