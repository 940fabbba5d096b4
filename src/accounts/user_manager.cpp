#include "accounts/user_manager.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "accounts/access_xml_data.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/io_service.h"

namespace {

// What later libraries plug into every domain's account manager.
struct ManagerHooks {
    std::mutex mutex;
    std::map<int, CUserManager::StoreFactory> stores;
    std::function<void()> list_cache_reset;
};

ManagerHooks& hooks() {
    static ManagerHooks instance;
    return instance;
}

enum AccessStyle : int {
    ACCESS_STYLE_XML = 1,
    ACCESS_STYLE_MYSQL = 2,
    ACCESS_STYLE_ODBC = 3,
};

// Connections of a database store per domain: a login reads on one while others wait for a
// write or a slow statement.
constexpr size_t kStoreLanes = 4;

}  // namespace

CUserManager::CUserManager(const CStdStr& domain) : CUserManager(domain, Timing()) {}

CUserManager::CUserManager(const CStdStr& domain, Timing timing, LdapDirectory ldap)
    : CMultiBase<CUserManager>(domain),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timerLimitReset(g_io_service()),
      m_timerSaveUser(g_io_service()),
      m_timerClearSession(g_io_service()),
      m_timerClose(g_io_service()),
      m_timerStoreWatch(g_io_service()),
      m_timing(std::move(timing)),
      m_ldap(std::move(ldap)) {
    ArmSaveTimer(m_timing.FirstSave);
    ArmClearSessionTimer();
    ArmStoreWatchTimer();
    Initial();
}

CUserManager::~CUserManager() = default;

void CUserManager::RegisterStore(int access_style, StoreFactory factory) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    if (factory) {
        hooks().stores[access_style] = std::move(factory);
    } else {
        hooks().stores.erase(access_style);
    }
}

void CUserManager::SetListCacheReset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().list_cache_reset = std::move(reset);
}

void CUserManager::ResetListCache() {
    std::function<void()> reset;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        reset = hooks().list_cache_reset;
    }
    if (reset) {
        reset();
    }
}

CUserManager::OptionsPtr CUserManager::Options() const {
    return OptionsPtr(CMultiBase<COptionManager>::getinstance(m_strDomain));
}

void CUserManager::AddToDomainLog(int category, const CStdStr& text) {
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(category, text);
        }
    } catch (const std::exception&) {
    }
}

std::time_t CUserManager::Now() const { return m_timing.Now ? m_timing.Now() : std::time(nullptr); }

std::tm CUserManager::LocalNow() const {
    const std::time_t now = Now();
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void CUserManager::Initial() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    // A record another thread still writes stays with it: that thread holds it.
    for (auto entry = m_mapUser.begin(); entry != m_mapUser.end();) {
        entry = MarkedByOther(true, entry->first) ? std::next(entry) : m_mapUser.erase(entry);
    }
    for (auto entry = m_mapGroup.begin(); entry != m_mapGroup.end();) {
        entry = MarkedByOther(false, entry->first) ? std::next(entry) : m_mapGroup.erase(entry);
    }
    m_bDomainLimitRefused = false;
    m_strLimitUnit.clear();
    m_llLimitMax = 0;
    m_pAccessData = std::make_shared<CStoreLanes>(
        CreateStore(), kStoreLanes, m_timing.StoreCallBound,
        [this](const CStdStr& line) { AddToDomainLog(DOMAIN_LOG_OTHER_ERROR, line); });
    const bool answered = Store()->InitDatabase();
    // An outage found now is told by the domain's start; the watch tells its end.
    m_watchedOutageSince = m_pAccessData->UnreachableSince();
    OpenSpool();
    MarkRunning();
    if (answered) {
        ApplyKeptBookings();
    }
}

CUserManager::StoreChoice CUserManager::ChosenStore() const {
    StoreChoice choice{"xml", "XML files"};
    OptionsPtr options = Options();
    if (!options.valid()) {
        return choice;
    }
    const auto text = [&options](int index) { return options->GetOptionStr(index); };
    const auto number = [&options](int index) {
        return CStdStr(std::to_string(options->GetOptionVal(index)));
    };
    // A field separator no option text holds: two choices compare equal only field by field.
    const CStdStr unit("\x1f");
    switch (options->GetOptionVal(DomainOption::Userdata_Access_Style)) {
        case ACCESS_STYLE_MYSQL:
            choice.settings =
                "mysql" + unit + text(DomainOption::MYSQL_Address) + unit +
                number(DomainOption::MYSQL_Port) + unit + text(DomainOption::MYSQL_UnixSocket) +
                unit + text(DomainOption::MYSQL_DatabaseName) + unit +
                text(DomainOption::MYSQL_Username) + unit + text(DomainOption::MYSQL_Password) +
                unit + number(DomainOption::MYSQL_Set_UTF8);
            choice.description =
                "the MySQL database \"" + text(DomainOption::MYSQL_DatabaseName) + "\" on " +
                (text(DomainOption::MYSQL_UnixSocket).empty()
                     ? text(DomainOption::MYSQL_Address) + ":" + number(DomainOption::MYSQL_Port)
                     : text(DomainOption::MYSQL_UnixSocket));
            break;
        case ACCESS_STYLE_ODBC:
            choice.settings = "odbc" + unit + text(DomainOption::ODBC_DSN_Address) + unit +
                              text(DomainOption::ODBC_DSN_Username) + unit +
                              text(DomainOption::ODBC_DSN_Password);
            choice.description =
                "the ODBC data source \"" + text(DomainOption::ODBC_DSN_Address) + "\"";
            break;
        default:
            break;
    }
    return choice;
}

bool CUserManager::ApplyStoreChoice() {
    const StoreChoice wanted = ChosenStore();
    StoreChoice current;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        current = m_storeChoice;
    }
    if (wanted.settings == current.settings) {
        return false;
    }
    AddToDomainLog(DOMAIN_LOG_MESSAGE,
                   "The account store changes from " + current.description + " to " +
                       wanted.description +
                       ": accounts are read from there from now on; the accounts of the store "
                       "used before stay where they are.");
    Reset();
    return true;
}

bool CUserManager::ProbeStore() {
    StoreAccess store = Store();
    return store && store->InitDatabase();
}

bool CUserManager::StoreChoiceWaits() {
    const StoreChoice wanted = ChosenStore();
    std::lock_guard<CAccountMutex> lock(m_mutex);
    return wanted.settings != m_storeChoice.settings;
}

std::unique_ptr<CAccess_Data_Interface> CUserManager::CreateStore() {
    m_storeChoice = ChosenStore();
    int style = ACCESS_STYLE_XML;
    {
        OptionsPtr options = Options();
        if (options.valid()) {
            style = options->GetOptionVal(DomainOption::Userdata_Access_Style);
        }
    }
    if (style == ACCESS_STYLE_MYSQL || style == ACCESS_STYLE_ODBC) {
        StoreFactory factory;
        {
            std::lock_guard<std::mutex> lock(hooks().mutex);
            const auto found = hooks().stores.find(style);
            if (found != hooks().stores.end()) {
                factory = found->second;
            }
        }
        if (factory) {
            if (auto store = factory(m_strDomain)) {
                return store;
            }
        } else {
            AddToDomainLog(
                style == ACCESS_STYLE_MYSQL ? DOMAIN_LOG_MYSQL_ERROR : DOMAIN_LOG_ODBC_ERROR,
                style == ACCESS_STYLE_MYSQL
                    ? "The MySQL account store is not built in; the domain uses its "
                      "XML account files instead."
                    : "The ODBC account store is not built in; the domain uses its "
                      "XML account files instead.");
        }
    }
    return std::make_unique<CAccess_XML_Data>(m_strDomain);
}

void CUserManager::StoreUserdata() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    FlushCaches(true);
    MarkStopped();
    // A call still under way keeps the lanes it uses until it ends.
    m_pAccessData.reset();
}

int CUserManager::KickAllConnections() {
    // Kicked first: a session that ends on the spot (its threads have stopped with the daemon)
    // books what its cut transfer stored before the counters are written and the cache emptied.
    CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
    const int kicked = sessions ? sessions->KickAllConnections() : 0;
    FlushCaches(false);
    return kicked;
}

void CUserManager::Reset() {
    // A change of several records does not go half to the old store and half to the new.
    WriterTurn turn(*this);
    KickAllConnections();
    std::lock_guard<CAccountMutex> lock(m_mutex);
    StoreUserdata();
    Initial();
}

void CUserManager::DisconnectDatabase() {
    std::shared_ptr<CStoreLanes> lanes;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        lanes = m_pAccessData;
    }
    if (lanes) {
        lanes->ForEachLane([](CAccess_Data_Interface& store) { store.Close(); });
    }
}

void CUserManager::ReconnectDatabase() {
    std::shared_ptr<CStoreLanes> lanes;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        lanes = m_pAccessData;
    }
    if (lanes) {
        lanes->ForEachLane([](CAccess_Data_Interface& store) {
            store.Close();
            store.Open();
        });
    }
}

std::vector<CAccountSession> CUserManager::SessionSnapshot() {
    try {
        CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
        if (sessions) {
            return sessions->GetSessions();
        }
    } catch (const std::exception&) {
    }
    return {};
}

void CUserManager::ArmSaveTimer(std::chrono::milliseconds delay) {
    // Counted before the wait starts: on a running service the handler may come at once.
    ++m_nSaveUserWaits;
    m_timerSaveUser.expires_after(delay);
    m_timerSaveUser.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_save_user(error); }));
}

void CUserManager::ArmClearSessionTimer() {
    ++m_nClearSessionWaits;
    m_timerClearSession.expires_after(m_timing.ClearSessionPeriod);
    m_timerClearSession.async_wait(boost::asio::bind_executor(
        m_strand,
        [this](const boost::system::error_code& error) { handle_clear_expired_session(error); }));
}

void CUserManager::ArmCloseTimer() {
    m_timerClose.expires_after(m_timing.ClosePoll);
    m_timerClose.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

void CUserManager::CancelTimers() {
    {
        // Transfer starts arm this one from any thread, under the lock.
        std::lock_guard<CAccountMutex> lock(m_mutex);
        m_timerLimitReset.cancel();
    }
    m_timerSaveUser.cancel();
    m_timerClearSession.cancel();
    m_timerStoreWatch.cancel();
}

void CUserManager::handle_save_user(const boost::system::error_code& error) {
    --m_nSaveUserWaits;
    if (error || m_bClosing) {
        return;
    }
    const std::time_t round_start = Now();
    // A store that has not answered is tried again on its own, so that it is opened (its tables
    // made) once its back end answers, whether anyone logs in meanwhile or not.
    bool retry = false;
    try {
        retry = StoreUnreachableSince() != 0 && !ProbeStore();
    } catch (const std::exception&) {
        retry = true;
    }
    bool all_stored = false;
    try {
        all_stored = SaveChangedUsers();
    } catch (const std::exception&) {
        // The changed flags stay set; the next run tries again.
        all_stored = false;
    }
    try {
        retry = !StoreDomainCounters() || retry;
    } catch (const std::exception&) {
        retry = true;
    }
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        retry = retry || !m_unsettledUsers.empty() || !m_unsettledGroups.empty();
        for (const auto& [name, user] : m_mapUser) {
            retry = retry || user->CountersUnstored;
        }
    }
    if (all_stored && !retry) {
        NoteAllStored(round_start);
    }
    ArmSaveTimer(retry ? std::min(m_timing.RetryPeriod, m_timing.SavePeriod) : m_timing.SavePeriod);
}

void CUserManager::handle_clear_expired_session(const boost::system::error_code& error) {
    --m_nClearSessionWaits;
    if (error || m_bClosing) {
        return;
    }
    try {
        std::vector<CAccountSession> expired;
        {
            CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
            if (sessions) {
                const std::time_t now = Now();
                for (CAccountSession& session : sessions->GetSessions()) {
                    if (!session.WebSessionId.empty() &&
                        now - session.RegisterTime >= kWebSessionLifeSeconds) {
                        expired.push_back(std::move(session));
                    }
                }
                std::sort(
                    expired.begin(), expired.end(),
                    [](const CAccountSession& a, const CAccountSession& b) { return a.Id < b.Id; });
                if (!expired.empty()) {
                    std::vector<int32_t> ids;
                    for (const CAccountSession& session : expired) {
                        ids.push_back(session.Id);
                    }
                    sessions->ClearExpiredSession(ids);
                }
            }
        }
        for (const CAccountSession& session : expired) {
            // The transfer goes first: the session end may take the user out of the cache,
            // and its groups would then keep the transfer's entries.
            DecTransferCon(session.User, session.Id, session.TransferState);
            DecUserConnection(session.User, session.IP);
        }
    } catch (const std::exception&) {
        // The next run looks again.
    }
    ArmClearSessionTimer();
}

void CUserManager::Close() {
    m_bClosing = true;
    try {
        StoreUserdata();
    } catch (const std::exception&) {
    }
    // Asio timers are not safe against a handler re-arming them at the same moment, so they
    // are cancelled on the strand.
    boost::asio::post(m_strand, [this] {
        CancelTimers();
        ArmCloseTimer();
    });
}

void CUserManager::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    int limit_waits = 0;
    int user_saves = 0;
    int unanswered = 0;
    bool hurried = false;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        limit_waits = m_nLimitTimerWaits;
        user_saves = m_nPendingUserSaves;
        unanswered = m_nUnansweredCalls;
        hurried = m_bSaverHurried;
    }
    // A call left running comes back into the manager when its store answers.
    if (limit_waits != 0 || user_saves != 0 || unanswered != 0 || hurried ||
        m_nClearSessionWaits != 0 || m_nSaveUserWaits != 0 || m_nStoreWatchWaits != 0) {
        CancelTimers();
        ArmCloseTimer();
        return;
    }
    delete this;  // the registry handed ownership over with Close
}
