#include "domain/domain_manager.h"

#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "config/admin_option_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "config/variable_manager.h"
#include "core/file_io.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/name_validation.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/dynamicip_manager.h"
#include "domain/port_listener.h"

namespace fs = boost::filesystem;

namespace {

constexpr auto kClosePoll = std::chrono::milliseconds(100);
constexpr const char* kMigratedKeyName = "GLOBAL_ssh_host_key";

// Directories of Data that belong to the installation, never to a domain.
const char* const kReservedNames[] = {"_ADMINISTRATOR", "_WEBLINK", "_UPLOADLINK"};

bool IsReservedName(const CStdStr& name) {
    for (const char* reserved : kReservedNames) {
        if (name.CompareNoCase(reserved) == 0) {
            return true;
        }
    }
    return false;
}

template <typename T>
bool Registered(const CStdStr& name) {
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(name));
    return instance.valid();
}

void AddToSystemLog(int category, const CStdStr& text) {
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
    }
}

fs::path DomainDirectory(const CStdStr& name) {
    return fs::path(g_GetAppPath().c_str()) / "Data" / name.c_str();
}

fs::path DomainLogDirectory(const CStdStr& name) {
    return fs::path(g_GetAppPath().c_str()) / "Log" / "Domains" / name.c_str();
}

bool PathExists(const fs::path& path) {
    boost::system::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A file and the backup a save of it may have left; a load takes either.
bool FileOrBackupExists(const fs::path& path) {
    return PathExists(path) || PathExists(path.string() + ".bakfile");
}

const char kSettingsFile[] = "settings.xml";
const char kListenerFile[] = "portlistener.xml";

// A listener file found in a domain folder that has no settings file; see CreateDomain.
struct SetAsideFile {
    fs::path Path;
    std::string Bytes;
};

// Writes the files set aside back as they were.
void PutBack(std::vector<SetAsideFile>& taken) {
    for (const SetAsideFile& file : taken) {
        boost::system::error_code ignored;
        fs::remove(file.Path, ignored);
        g_WriteNewFile(file.Path.string(), file.Bytes, 0600);
    }
    taken.clear();
}

// Takes the listener file and its backup out of a folder without a settings file, keeping their
// bytes; false, with nothing taken, when one could not be read or removed.
bool SetAsideListenerFiles(const fs::path& directory, std::vector<SetAsideFile>& taken) {
    if (FileOrBackupExists(directory / kSettingsFile)) {
        return true;
    }
    const fs::path listener_file = directory / kListenerFile;
    for (const fs::path& path : {listener_file, fs::path(listener_file.string() + ".bakfile")}) {
        if (!PathExists(path)) {
            continue;
        }
        SetAsideFile file{path, std::string()};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool read = fd >= 0 && g_ReadAll(fd, file.Bytes);
        if (fd >= 0) {
            ::close(fd);
        }
        boost::system::error_code error;
        if (!read || !fs::remove(path, error) || error) {
            PutBack(taken);
            return false;
        }
        taken.push_back(std::move(file));
    }
    return true;
}

// A loaded domain whose folder has no listener file runs without a port; the operator is told.
void ReportMissingListenerFile(const CStdStr& name, const fs::path& path) {
    const CStdStr text = "Domain \"" + name + "\" has no listener file " + path.string() +
                         "; it opens no port until a listener is added on its page. A creation "
                         "or deletion of the domain may have been cut off.";
    AddToSystemLog(2, text);
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(name));
    if (log.valid()) {
        log->AddLog(DOMAIN_LOG_FILE_ERROR, text);
    }
}

}  // namespace

CDomainManager::CDomainManager()
    : m_strand(boost::asio::make_strand(g_io_service())),
      m_timerAdminStart(g_io_service()),
      m_timerClose(g_io_service()),
      m_tServerStartTime(std::time(nullptr)) {
    g_SetDomainNames(this);
    g_SetServerSessionTables(this);
    g_SetServerTransferTable(this);
}

CDomainManager::~CDomainManager() {
    if (g_GetDomainNames() == this) {
        g_SetDomainNames(nullptr);
    }
    UnregisterServerTables();
}

void CDomainManager::UnregisterServerTables() {
    if (g_GetServerSessionTables() == this) {
        g_SetServerSessionTables(nullptr);
    }
    bool registered = false;
    {
        CServerTransferHold table;
        registered = table.operator->() == this;
    }
    if (registered) {
        g_SetServerTransferTable(nullptr);
    }
}

void CDomainManager::SetDomainObjectHooks(LaterDomainObject object, CDomainObjectHooks hooks) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    if (object == LaterDomainObject::EventManager) {
        m_EventManagerHooks = std::move(hooks);
    } else {
        m_UserFileManagerHooks = std::move(hooks);
    }
}

bool CDomainManager::IsDomainNameValid(const CStdStr& name) {
    return !name.empty() && name != "." && name != ".." && g_UserNameValid(name) &&
           !g_HasControlBytes(name) && !IsReservedName(name);
}

void CDomainManager::CreateDomainObjects(const CStdStr& name) {
    CDomainObjectHooks events;
    CDomainObjectHooks files;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        events = m_EventManagerHooks;
        files = m_UserFileManagerHooks;
    }
    CMultiBase<domain>::createinstance(name);
    CMultiBase<CDomainLog>::createinstance(name);
    CMultiBase<CDynamicipManager>::createinstance(name);
    if (events.Create) {
        events.Create(name);
    }
    CMultiBase<CVariableManager>::createinstance(name);
    CMultiBase<CConnectionManager>::createinstance(name);
    if (files.Create) {
        files.Create(name);
    }
    CMultiBase<COptionManager>::createinstance(name);
    CMultiBase<CUserManager>::createinstance(name);
}

void CDomainManager::ReleaseDomainObjects(const CStdStr& name) {
    CDomainObjectHooks events;
    CDomainObjectHooks files;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        events = m_EventManagerHooks;
        files = m_UserFileManagerHooks;
    }
    CMultiBase<domain>::uninstance(name);
    CMultiBase<CDynamicipManager>::uninstance(name);
    if (events.Release) {
        events.Release(name);
    }
    CMultiBase<CVariableManager>::uninstance(name);
    CMultiBase<CConnectionManager>::uninstance(name);
    if (files.Release) {
        files.Release(name);
    }
    // The account manager saves through the domain's options and names in the domain's log what
    // it could not store, so it goes before both; the log reads the options as it writes.
    CMultiBase<CUserManager>::uninstance(name);
    CMultiBase<CDomainLog>::uninstance(name);
    CMultiBase<COptionManager>::uninstance(name);
}

bool CDomainManager::AnyDomainObjectExists(const CStdStr& name) {
    CDomainObjectHooks events;
    CDomainObjectHooks files;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        events = m_EventManagerHooks;
        files = m_UserFileManagerHooks;
    }
    return Registered<domain>(name) || Registered<CDomainLog>(name) ||
           Registered<CDynamicipManager>(name) || (events.Exists && events.Exists(name)) ||
           Registered<CVariableManager>(name) || Registered<CConnectionManager>(name) ||
           (files.Exists && files.Exists(name)) || Registered<COptionManager>(name) ||
           Registered<CUserManager>(name);
}

void CDomainManager::KickAllConnections(const CStdStr& name) {
    CMultiBase<CUserManager>::PTR accounts(CMultiBase<CUserManager>::getinstance(name));
    if (accounts.valid()) {
        accounts->KickAllConnections();
    }
}

void CDomainManager::LoadDomains() {
    try {
        const CStdStr app_path = g_GetAppPath();
        bool moved_key = false;
        {
            const fs::path old_key = fs::path(app_path.c_str()) / "ssh_host_key";
            boost::system::error_code error;
            if (fs::is_regular_file(old_key, error)) {
                fs::rename(old_key, fs::path(app_path.c_str()) / "Data" / "ssh_host_key", error);
                moved_key = !error;
            }
        }

        CMultiBase<domain>::createinstance(g_AdminDomainName);
        if (CSingletonBase<CAdminOptionManager>::exists()) {
            CSingletonBase<CAdminOptionManager>::instance()->SetListenerRestarter(
                [this](int port, bool secure, const CStdStr& address) {
                    return RestartAdminListener(port, secure, address) == 1;
                });
        }
        CreateAdminListener();

        for (const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(app_path.c_str()) / "Data")) {
            try {
                if (!fs::is_directory(entry.status())) {
                    continue;
                }
                const CStdStr name = entry.path().filename().string();
                if (!fs::is_regular_file(entry.path() / kSettingsFile) || IsReservedName(name)) {
                    continue;
                }
                {
                    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
                    m_mapDomainName[name] = 0;
                }
                CreateDomainObjects(name);
                if (!Registered<domain>(name)) {
                    {
                        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
                        m_mapDomainName.erase(name);
                    }
                    ReleaseDomainObjects(name);
                    continue;
                }
                if (!FileOrBackupExists(entry.path() / kListenerFile)) {
                    ReportMissingListenerFile(name, entry.path() / kListenerFile);
                }
                bool enabled = false;
                {
                    CMultiBase<COptionManager>::PTR options(
                        CMultiBase<COptionManager>::getinstance(name));
                    enabled =
                        options.valid() && options->GetOptionVal(DomainOption::Enable_Domain) == 1;
                }
                if (!enabled) {
                    continue;
                }
                {
                    CMultiBase<domain>::PTR loaded(CMultiBase<domain>::getinstance(name));
                    if (loaded.valid()) {
                        loaded->start();
                    }
                }
                if (moved_key) {
                    CMultiBase<COptionManager>::PTR options(
                        CMultiBase<COptionManager>::getinstance(name));
                    if (options.valid()) {
                        options->SetOption(DomainOption::SSH_Name, CStdStr(kMigratedKeyName));
                    }
                }
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
}

int CDomainManager::CreateDomain(const CStdStr& name, std::vector<CPortListener>& listeners) {
    if (!IsDomainNameValid(name)) {
        return 0;
    }
    const fs::path directory = DomainDirectory(name);
    const fs::path log_directory = DomainLogDirectory(name);
    bool made_directory = false;
    bool made_log_directory = false;
    std::set<std::string> entries_before;
    if (IsListedNoCase(name)) {
        return 2;
    }
    // Looked up without the manager's lock: a registry being released holds its own lock and
    // may ask for the domain list.
    if (AnyDomainObjectExists(name)) {
        return 0;
    }
    {
        // Held from the name check to the entry, so two creations of one name cannot both pass.
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        if (IsListedNoCase(name)) {
            return 2;
        }
        try {
            made_log_directory = !PathExists(log_directory);
            if (PathExists(directory)) {
                if (!fs::is_directory(directory)) {
                    return 0;
                }
                for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
                    entries_before.insert(entry.path().filename().string());
                }
            } else {
                if (!fs::create_directory(directory)) {
                    return 0;
                }
                made_directory = true;
            }
        } catch (const std::exception&) {
            // Without knowing what was there, a failure could not be undone safely.
            return 0;
        }
        m_mapDomainName[name] = 0;
    }

    // A listener file in a folder without a settings file is what a creation or deletion cut
    // off there left: it belongs to no domain, so the new one starts from the listeners it is
    // made with, and a failed attempt puts the file back.
    std::vector<SetAsideFile> set_aside;
    bool failed = !made_directory && !SetAsideListenerFiles(directory, set_aside);

    // A folder with a settings file is a domain at the next start. The listener file is written
    // before the settings file, so that a creation cut off between the two leaves a folder the
    // start passes over, not a domain without its listeners. The domain object heads the order
    // of CreateDomainObjects, which then makes the others and the settings file.
    if (!failed) {
        CMultiBase<domain>::createinstance(name);
        CMultiBase<domain>::PTR created(CMultiBase<domain>::getinstance(name));
        failed = !created.valid();
        for (size_t index = 0; !failed && index < listeners.size(); ++index) {
            failed = created->AddPortListener(listeners[index]) != LISTENER_DONE;
        }
        // Written also without listeners: a domain without its listener file is reported at
        // the start.
        failed = failed || !created->StoreDomPortListener();
    }
    if (!failed) {
        CreateDomainObjects(name);
        CMultiBase<domain>::PTR created(CMultiBase<domain>::getinstance(name));
        // A domain whose settings file could not be written would be gone at the next start.
        if (created.valid() && Registered<COptionManager>(name) &&
            fs::is_regular_file(directory / kSettingsFile)) {
            created->start();
            return 1;
        }
    }

    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        m_mapDomainName.erase(name);
    }
    ReleaseDomainObjects(name);
    // Only what this call made goes: a directory that was there keeps what it held.
    boost::system::error_code ignored;
    if (made_directory) {
        fs::remove_all(directory, ignored);
    } else {
        std::vector<fs::path> added;
        for (fs::directory_iterator entry(directory, ignored), end; !ignored && entry != end;
             entry.increment(ignored)) {
            if (!entries_before.count(entry->path().filename().string())) {
                added.push_back(entry->path());
            }
        }
        for (const fs::path& path : added) {
            fs::remove_all(path, ignored);
        }
    }
    PutBack(set_aside);
    if (made_log_directory && fs::is_empty(log_directory, ignored)) {
        fs::remove(log_directory, ignored);
    }
    return 0;
}

int CDomainManager::DeleteDomain(const CStdStr& name) {
    CStdStr text;
    if (!DomainExist(name)) {
        text.Format("Failed to delete domain \"%s\", maybe the domain is not existed.", name);
        AddToSystemLog(2, text);
        return 0;
    }
    {
        // Unlisted first: nothing of the domain can write its directory again from here on.
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        if (!m_mapDomainName.erase(name)) {
            return 0;
        }
    }
    try {
        fs::remove_all(DomainDirectory(name));
    } catch (const std::exception&) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
            m_mapDomainName[name] = 0;
        }
        text.Format("Failed to delete domain's files when try to delete domain \"%s\"", name);
        AddToSystemLog(2, text);
        return 0;
    }
    KickAllConnections(name);
    {
        CMultiBase<domain>::PTR deleted(CMultiBase<domain>::getinstance(name));
        if (deleted.valid()) {
            deleted->stop(DOMAIN_STOP_KEEP_SESSIONS);
        }
    }
    ReleaseDomainObjects(name);
    text.Format("Delete domain \"%s\" successfully", name);
    AddToSystemLog(1, text);
    return 1;
}

bool CDomainManager::IsListedNoCase(const CStdStr& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    for (const auto& [listed, unused] : m_mapDomainName) {
        if (listed.CompareNoCase(name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool CDomainManager::DomainExist(const CStdStr& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    return m_mapDomainName.count(name) > 0;
}

void CDomainManager::GetDomainList(std::map<CStdStr, int>& names) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    names = m_mapDomainName;
}

CStdStr CDomainManager::GetDomainList() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    CStdStr list;
    for (const auto& [name, unused] : m_mapDomainName) {
        list += name + ",";
    }
    list.TrimRight(',');
    return list;
}

std::vector<CStdStr> CDomainManager::LoadedDomainNames() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    std::vector<CStdStr> names;
    names.reserve(m_mapDomainName.size());
    for (const auto& [name, unused] : m_mapDomainName) {
        names.push_back(name);
    }
    return names;
}

void CDomainManager::Close() {
    std::vector<CStdStr> names;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        m_timerAdminStart.cancel();
        names = LoadedDomainNames();
    }
    for (const CStdStr& name : names) {
        try {
            KickAllConnections(name);
            {
                CMultiBase<domain>::PTR closing(CMultiBase<domain>::getinstance(name));
                if (closing.valid()) {
                    closing->stop(DOMAIN_STOP_KEEP_SESSIONS);
                }
            }
            ReleaseDomainObjects(name);
        } catch (const std::exception&) {
        }
    }
    std::shared_ptr<Server_Listener> admin_listener;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        m_mapDomainName.clear();
        admin_listener = std::move(m_pAdminListener);
    }
    // The administration port is closed too, so nothing of the manager outlives it.
    if (admin_listener) {
        admin_listener->stop();
    }
    CMultiBase<domain>::uninstance(g_AdminDomainName);
    if (CSingletonBase<CAdminOptionManager>::exists()) {
        CSingletonBase<CAdminOptionManager>::instance()->SetListenerRestarter(nullptr);
    }
    if (g_GetDomainNames() == this) {
        g_SetDomainNames(nullptr);
    }
    // The sessions kicked above have left the tables by now.
    UnregisterServerTables();
    std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
    m_timerClose.expires_after(kClosePoll);
    m_timerClose.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

void CDomainManager::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexManager);
        if (m_nPendingHandlers != 0) {
            m_timerAdminStart.cancel();
            m_timerClose.expires_after(kClosePoll);
            m_timerClose.async_wait(boost::asio::bind_executor(
                m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
            return;
        }
    }
    delete this;  // uninstance handed ownership over with Close
}
