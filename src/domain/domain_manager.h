#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "accounts/transfer_tables.h"
#include "core/domain_names.h"
#include "core/registry.h"
#include "core/std_string.h"
#include "domain/domain_objects.h"
#include "domain/listener_table.h"
#include "domain/session_registry.h"

class Server_Listener;

// The hosted domains of the process: loads them at start-up, creates and deletes them for the
// administration pages, and releases them at shut-down. It also runs the administration
// listener and keeps the server-wide session peak and transfer tables, which it registers for the
// session registries and the account managers from construction until Close.
class CDomainManager : public CSingletonBase<CDomainManager>,
                       public IDomainNames,
                       public IServerSessionTables,
                       public IServerTransferTable {
public:
    CDomainManager();
    ~CDomainManager() override;

    // Hands over the create, find and release functions of a per-domain object of a later
    // library; call before LoadDomains.
    void SetDomainObjectHooks(LaterDomainObject object, CDomainObjectHooks hooks);

    // Opens the administration listener and loads every domain under Data, starting the enabled
    // ones. Runs once, before the worker threads.
    void LoadDomains();
    // 1 created, 2 a domain of that name exists (case aside), 0 refused or failed.
    int CreateDomain(const CStdStr& name, std::vector<CPortListener>& listeners);
    // 1 deleted, 0 unknown name or failure.
    int DeleteDomain(const CStdStr& name);
    // Exactly that name (case counts).
    bool DomainExist(const CStdStr& name);
    void GetDomainList(std::map<CStdStr, int>& names);
    // The names joined by commas, in name order; "" when there is none.
    CStdStr GetDomainList();
    std::vector<CStdStr> LoadedDomainNames() const override;

    // Releases every domain, then deletes the manager once no retry wait is pending.
    void Close() override;
    void handle_close(const boost::system::error_code& error);

    // The administration listener.
    void handle_start_server(const boost::system::error_code& error);
    // Moves the listener and, when that worked, stores the new values in the administration
    // options; when they cannot be stored the listener moves back. 1 done, 0 not.
    int ChangeAdminListener(int port, bool secure, const CStdStr& address);
    // 1 when the listener now runs with these values; otherwise the old one keeps running.
    int RestartAdminListener(int port, bool secure, const CStdStr& address);
    void GetAdminListener(int& port, bool& secure);

    // The peak of simultaneous sessions over all domains.
    void SetServerMaxOnlineSessions() override;
    int GetServerMaxOnlineSessions() override;

    // Running transfers by direction (1 upload, 2 download): transfer id to the speed last
    // granted in KB/s. Other directions change nothing and read as empty.
    void UpdateTraSesSpeed(long transfer_id, int speed, int direction) override;
    void DeleteTraSes(long transfer_id, int direction) override;
    void GetAllTraSesMap(std::map<long, int>& transfers, int direction) override;
    int GetAllTraSesCnts(int direction) override;

    std::time_t GetServerStartTime() const { return m_tServerStartTime; }

    // False for names that cannot be a domain: empty, "." or "..", characters no file name
    // may hold, control bytes, or a name the installation reserves (case aside).
    static bool IsDomainNameValid(const CStdStr& name);

private:
    // The nine per-domain objects, in the creation order and in the release order.
    void CreateDomainObjects(const CStdStr& name);
    void ReleaseDomainObjects(const CStdStr& name);
    bool AnyDomainObjectExists(const CStdStr& name);
    bool IsListedNoCase(const CStdStr& name);
    void KickAllConnections(const CStdStr& name);
    void CreateAdminListener();
    // Withdraws the server-wide tables when they are still this manager's. Waits for the
    // transfer-table calls in progress, so no lock of the manager may be held.
    void UnregisterServerTables();
    // Expects m_mutexManager to be held.
    void ArmAdminStart(std::chrono::milliseconds delay);

    mutable std::recursive_mutex m_mutexManager;
    std::map<CStdStr, int> m_mapDomainName;
    std::shared_ptr<Server_Listener> m_pAdminListener;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timerAdminStart;
    boost::asio::steady_timer m_timerClose;
    int m_nPendingHandlers = 0;
    int m_nMaxOnlineSessions = 0;
    std::map<long, int> m_mapUploadTransfer;
    std::map<long, int> m_mapDownloadTransfer;
    std::time_t m_tServerStartTime;
    CDomainObjectHooks m_EventManagerHooks;
    CDomainObjectHooks m_UserFileManagerHooks;
};
