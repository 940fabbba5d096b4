/*
 * Runs the listener of the administration site and keeps a few server-wide session figures for the
 * domain manager. The listener is made from the stored options, started, and looked at again on a
 * timer until its port is open. A later move brings up the new listener before the old one stops,
 * and ChangeAdminListener puts options and listener back when the new values cannot be stored. The
 * figures are the peak number of sessions and the current speed of transfers, one table for a
 * direction. The listener pointer, the peak and the tables are used here under m_mutexManager.
 */
#include <exception>
#include <map>
#include <memory>

#include <boost/asio/bind_executor.hpp>

#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/option_table.h"
#include "core/ip_address.h"
#include "domain/admin_listen_address.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "domain/port_listener.h"

namespace {

// Time between the first start and the first look at whether the port opened; later looks wait
// kAdminRetry.
constexpr auto kFirstCheck = std::chrono::milliseconds(100);
constexpr auto kAdminRetry = g_AdminListenerRetry;

// The same numbers as CON_TRANSFER_UPLOAD and CON_TRANSFER_DOWNLOAD; they choose the transfer
// table.
constexpr int kUploadDirection = 1;
constexpr int kDownloadDirection = 2;
constexpr int kAdminError = 2;

// The text is dropped when no administration log exists yet, so callers need not check.
void AddToAdminLog(const CStdStr& text) {
    if (CSingletonBase<CAdminLog>::exists()) {
        CSingletonBase<CAdminLog>::instance()->AddLog(kAdminError, text);
    }
}

// Where the site listens for the option's value; a value it cannot follow is said in the
// administration log.
CStdStr AdminListenerAddress(const CStdStr& wanted) {
    const AdminListenAddress resolved = g_ResolveAdminListenAddress(wanted, g_GetHostAddresses());
    if (!resolved.reason.empty()) {
        AddToAdminLog(resolved.reason);
    }
    return resolved.address;
}

}  // namespace

// Whether the first start worked is not looked at here: the timer armed at the end does that after
// 100 ms and starts the listener again if need be. The options are read before m_mutexManager is
// taken.
void CDomainManager::CreateAdminListener() {
    CAdminOptionManager* options = CSingletonBase<CAdminOptionManager>::instance();
    // Its constructor has said why in the system log.
    if (!options->EnsureLoaded()) {
        return;
    }
    const int port = options->GetOptionVal(AdminOption::HttpPort);
    const bool secure = options->GetOptionVal(AdminOption::HttpSecure) != 0;
    const CStdStr address =
        AdminListenerAddress(options->GetOptionStr(AdminOption::ListenerAddress));

    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    m_pAdminListener = std::make_shared<Server_Listener>(
        g_AdminDomainName, secure ? LISTENER_HTTPS : LISTENER_HTTP, address, port, "", 0);
    m_pAdminListener->start();
    ArmAdminStart(kFirstCheck);
}

// Callers hold m_mutexManager. Counts the wait before it is set up; handle_start_server takes it
// off again. Setting the expiry cancels a wait still pending, whose handler then arrives with an
// error.
void CDomainManager::ArmAdminStart(std::chrono::milliseconds delay) {
    ++m_nPendingHandlers;
    m_timerAdminStart.expires_after(delay);
    m_timerAdminStart.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_start_server(error); }));
}

void CDomainManager::handle_start_server(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    // Counted out before the error check, because a cancelled wait runs its handler too and would
    // otherwise stay counted.
    --m_nPendingHandlers;
    if (error) {
        return;
    }
    try {
        // The chain of waits ends by itself: once the listener listens, or is gone, no new wait is
        // armed.
        if (m_pAdminListener && !m_pAdminListener->IsListening()) {
            m_pAdminListener->start();
            ArmAdminStart(kAdminRetry);
        }
    } catch (const std::exception&) {
    }
}

// Returns 1 when the change was made and 0 when the new port could not be opened.
int CDomainManager::RestartAdminListener(int port, bool secure, const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    const int type = secure ? LISTENER_HTTPS : LISTENER_HTTP;
    // A port that stays the same while the type differs is switched in place, as a second listener
    // would find the port taken by the first. For example HTTP on 8080 becomes HTTPS on 8080
    // without a replacement.
    if (m_pAdminListener && m_pAdminListener->GetPort() == port &&
        m_pAdminListener->GetType() != type) {
        m_pAdminListener->ChangeType(type);
        return 1;
    }
    const AdminListenAddress resolved = g_ResolveAdminListenAddress(address, g_GetHostAddresses());
    auto replacement =
        std::make_shared<Server_Listener>(g_AdminDomainName, type, resolved.address, port, "", 0);
    // Its own line would say that the site stopped listening, while the listener in place goes
    // on; this one says what happened.
    replacement->SetReportBusyPort(false);
    replacement->start();
    // Nothing has touched the listener in place so far, so leaving here keeps the site as it was;
    // the replacement goes away with its shared pointer.
    if (!replacement->IsListening()) {
        CStdStr text;
        text.Format(
            "Administration server: the move to port %d was refused, the port could not be "
            "opened (it may be in use)",
            port);
        if (m_pAdminListener && m_pAdminListener->IsListening()) {
            CStdStr staying;
            staying.Format("; it keeps listening on port %d.", m_pAdminListener->GetPort());
            text += staying;
        } else {
            text += ".";
        }
        AddToAdminLog(text);
        return 0;
    }
    // Said only now: the fallback it names is where the site listens from now on.
    if (!resolved.reason.empty()) {
        AddToAdminLog(resolved.reason);
    }
    // The old listener stops after the new one is known to listen, so a refused port cannot take
    // the site down.
    if (m_pAdminListener) {
        m_pAdminListener->stop();
    }
    m_pAdminListener = replacement;
    return 1;
}

// Moves the listener first and stores the options afterwards, so a refused port leaves the stored
// options alone. Without an option manager there is nothing to store and the listener alone moves.
int CDomainManager::ChangeAdminListener(int port, bool secure, const CStdStr& address) {
    if (!CSingletonBase<CAdminOptionManager>::exists()) {
        return RestartAdminListener(port, secure, address);
    }
    CAdminOptionManager* options = CSingletonBase<CAdminOptionManager>::instance();
    // Read before the move, since these are the values to return to if storing fails.
    const int32_t old_port = options->GetOptionVal(AdminOption::HttpPort);
    const int32_t old_secure = options->GetOptionVal(AdminOption::HttpSecure);
    const CStdStr old_address = options->GetOptionStr(AdminOption::ListenerAddress);
    const int result = RestartAdminListener(port, secure, address);
    if (result != 1) {
        return result;
    }
    // The chain stops at the first option that is refused, so some may be stored and others not;
    // that is why the way back writes all three.
    if (options->SetOption(AdminOption::HttpPort, port) &&
        options->SetOption(AdminOption::HttpSecure, secure ? 1 : 0) &&
        options->SetOption(AdminOption::ListenerAddress, address)) {
        return 1;
    }
    // The next start would put the site back where its file says; it goes back there now, so
    // that the move is not reported as done.
    options->SetOption(AdminOption::HttpPort, old_port);
    options->SetOption(AdminOption::HttpSecure, old_secure);
    options->SetOption(AdminOption::ListenerAddress, old_address);
    RestartAdminListener(old_port, old_secure != 0, old_address);
    return 0;
}

// Without a listener both arguments keep what the caller put in them, so the caller must set them
// beforehand.
void CDomainManager::GetAdminListener(int& port, bool& secure) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (m_pAdminListener) {
        port = m_pAdminListener->GetPort();
        secure = m_pAdminListener->GetType() == LISTENER_HTTPS;
    }
}

// Adds up the sessions of the loaded domains and raises the peak if the sum is higher: with a peak
// of 12, a sum of 9 changes nothing and 15 becomes the new peak.
void CDomainManager::SetServerMaxOnlineSessions() {
    int sessions = 0;
    for (const CStdStr& name : LoadedDomainNames()) {
        CMultiBase<CConnectionManager>::PTR registry(
            CMultiBase<CConnectionManager>::getinstance(name));
        // A domain can be listed without having a registry at this moment; it then adds nothing.
        if (registry.valid()) {
            sessions += registry->GetAllSessionCount();
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (sessions > m_nMaxOnlineSessions) {
        m_nMaxOnlineSessions = sessions;
    }
}

int CDomainManager::GetServerMaxOnlineSessions() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    return m_nMaxOnlineSessions;
}

// The newest speed replaces the one stored for the transfer. A direction other than the two known
// ones is ignored.
void CDomainManager::UpdateTraSesSpeed(long transfer_id, int speed, int direction) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (direction == kUploadDirection) {
        m_mapUploadTransfer[transfer_id] = speed;
    } else if (direction == kDownloadDirection) {
        m_mapDownloadTransfer[transfer_id] = speed;
    }
}

// Erasing an id that is not in the table does nothing, so a caller may delete in both directions
// without knowing which was used.
void CDomainManager::DeleteTraSes(long transfer_id, int direction) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (direction == kUploadDirection) {
        m_mapUploadTransfer.erase(transfer_id);
    } else if (direction == kDownloadDirection) {
        m_mapDownloadTransfer.erase(transfer_id);
    }
}

// Hands out a copy that later updates do not reach; an unknown direction gives an empty map.
void CDomainManager::GetAllTraSesMap(std::map<long, int>& transfers, int direction) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    transfers.clear();
    if (direction == kUploadDirection) {
        transfers = m_mapUploadTransfer;
    } else if (direction == kDownloadDirection) {
        transfers = m_mapDownloadTransfer;
    }
}

// Counts table entries, including transfers whose speed is 0 at the moment.
int CDomainManager::GetAllTraSesCnts(int direction) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (direction == kUploadDirection) {
        return static_cast<int>(m_mapUploadTransfer.size());
    }
    if (direction == kDownloadDirection) {
        return static_cast<int>(m_mapDownloadTransfer.size());
    }
    return 0;
}
