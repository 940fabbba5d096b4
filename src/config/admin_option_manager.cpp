#include "config/admin_option_manager.h"

#include <exception>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/admin_log.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/name_validation.h"
#include "core/xml_file.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kRootName = "Administrator";
constexpr const char* kDescription = "Tulm FTP Server Administrator Options";
constexpr std::chrono::seconds kFirstCheck{1};
constexpr std::chrono::seconds kCheckInterval{500};

bool file_exists(const CStdStr& path) {
    boost::system::error_code error;
    return fs::exists(path.c_str(), error);
}

void add_child(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement child(name);
    child.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(child);
}

CStdStr option_message(const char* format, int index) {
    const t_Option* entry = g_FindOption(OptionTable::Admin, index);
    CStdStr message;
    message.Format(format, entry ? entry->Name : "");
    return message;
}

}  // namespace

CAdminOptionManager::CAdminOptionManager()
    : m_varOptions(OptionTable::Admin),
      m_timer_reload(g_io_service(), [this] { handle_timer_reload(); }) {
    ResetOpt();
    try {
        if (g_AdminDirValid()) {
            const CStdStr path = SettingsPath();
            // A save that never completed may have left the settings only in the backup; the
            // load restores them from there.
            if (file_exists(path) || file_exists(path + ".bakfile")) {
                const bool loaded = LoadOptXML();
                // Recorded after the load, which may have restored the file from its backup.
                m_FileTime.Record(path);
                // Defaults would open the site on every interface without its address rules:
                // it stays closed and the file as it is until it reads.
                if (!loaded) {
                    CSingletonBase<CSystemLog>::instance()->AddLog(
                        2, "The administration site is not started: " + LoadError() +
                               " The file is left as it is until it is mended.");
                }
            } else {
                SetDefaultOption();
                m_bLoaded = true;
                UpdateOptXML();
            }
        }
    } catch (const std::exception&) {
        m_bFileUnreadable = true;
        return;
    }
    m_timer_reload.Start(kFirstCheck, kCheckInterval);
}

CAdminOptionManager::~CAdminOptionManager() { m_timer_reload.Stop(); }

void CAdminOptionManager::Close() {
    m_timer_reload.Stop();
    m_bClosing = true;
    UpdateOptXML();
    delete this;
}

CStdStr CAdminOptionManager::SettingsPath() {
    return g_GetAppPath() + "Data/_ADMINISTRATOR/settings.xml";
}

void CAdminOptionManager::ResetOpt() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_varOptions.ResetOpt();
        m_vecBlockedIp.clear();
    } catch (const std::exception&) {
    }
}

void CAdminOptionManager::SetDefaultOption() {
    ResetOpt();
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_varOptions.SetDefaultOption();
    } catch (const std::exception&) {
    }
}

int32_t CAdminOptionManager::GetOptionVal(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionVal(index);
    } catch (const std::exception&) {
    }
    AddToAdminLog(option_message("Failed to get administrator option: %s.", index), 2);
    return 0;
}

CStdStr CAdminOptionManager::GetOptionStr(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionStr(index);
    } catch (const std::exception&) {
    }
    AddToAdminLog(option_message("Failed to get administrator option: %s.", index), 2);
    return CStdStr();
}

bool CAdminOptionManager::SetOption(int index, OptionValue value) {
    // Held across the write, so that a failed write can put the old value back before anyone
    // reads the new one.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        const COptionValues before = m_varOptions;
        if (!m_varOptions.SetOption(index, std::move(value))) {
            return true;
        }
        if (UpdateOptXML()) {
            return true;
        }
        m_varOptions = before;
        return false;
    } catch (const std::exception&) {
        AddToAdminLog(option_message("Failed to set administrator option: %s.", index), 2);
        return false;
    }
}

void CAdminOptionManager::CheckValue(int index, int32_t& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_varOptions.CheckValue(index, value);
}

void CAdminOptionManager::GetBlockIpList(std::vector<CBlockedIp>& list) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        list = m_vecBlockedIp;
    } catch (const std::exception&) {
        AddToAdminLog("Failed to get administrator blockip option.", 2);
    }
}

bool CAdminOptionManager::UpdateBlockIpList(const std::vector<CBlockedIp>& list) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        std::vector<CBlockedIp> before = m_vecBlockedIp;
        m_vecBlockedIp = list;
        if (UpdateOptXML()) {
            return true;
        }
        // The running site keeps the rules its file holds.
        m_vecBlockedIp = std::move(before);
    } catch (const std::exception&) {
        AddToAdminLog("Failed to update administrator blockip option.", 2);
    }
    return false;
}

bool CAdminOptionManager::AddBlockIp(const CBlockedIp& entry) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_vecBlockedIp.push_back(entry);
    } catch (const std::exception&) {
        AddToAdminLog("Failed to add administrator blockip option.", 2);
        return false;
    }
    return UpdateOptXML();
}

bool CAdminOptionManager::EnsureLoaded() {
    // A file the constructor could not read is read again only once it has changed: the system
    // log holds the reason already, and a second read would write it again.
    if (m_bFileUnreadable && !m_bLoaded && !m_FileTime.ChangedSinceRecorded(SettingsPath())) {
        return false;
    }
    return g_EnsureOptionFileLoaded(m_bLoaded, SettingsPath(), m_FileTime,
                                    [this] { return LoadOptXML(); });
}

CStdStr CAdminOptionManager::LoadError() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_strLoadError.empty() && !m_bLoaded) {
        return SettingsPath() + " cannot be read.";
    }
    return m_strLoadError;
}

bool CAdminOptionManager::LoadOptXML() {
    bool loaded = false;
    bool failed = false;
    std::vector<COptionLoadNote> notes;
    try {
        if (!g_AdminDirValid()) {
            return false;
        }
        // Held for the whole load, so that no reader sees a store that is only partly read.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        TiXmlDocument document;
        const TiXmlElement* root = nullptr;
        const CStdStr path = SettingsPath();
        if (g_LoadXmlFile(document, path)) {
            root = document.FirstChildElement(kRootName);
            if (!root) {
                m_strLoadError = path + " has no " + kRootName + " root element.";
            }
        } else {
            m_strLoadError = path + " cannot be read (" + g_XmlErrorText(document) + ").";
        }
        if (root) {
            COptionValues options(OptionTable::Admin);
            options.SetDefaultOption();
            options.LoadOptions(*root, &notes);
            std::vector<CBlockedIp> blocked;
            for (const TiXmlElement* element = root->FirstChildElement("Blocked_Ip"); element;
                 element = element->NextSiblingElement("Blocked_Ip")) {
                CBlockedIp rule;
                if (const TiXmlElement* ip = element->FirstChildElement("Ip")) {
                    rule.Ip = ip->GetText() ? ip->GetText() : "";
                }
                if (const TiXmlElement* refuse = element->FirstChildElement("Refuse")) {
                    rule.Refuse = g_StrToBool(refuse->GetText() ? refuse->GetText() : "", false);
                }
                blocked.push_back(rule);
            }
            m_varOptions = std::move(options);
            m_vecBlockedIp = std::move(blocked);
            m_strLoadError.clear();
            loaded = true;
        }
    } catch (const std::exception&) {
        loaded = false;
        failed = true;
    }
    m_bFileUnreadable = !loaded;
    if (loaded) {
        m_bLoaded = true;
        for (const COptionLoadNote& note : notes) {
            CSingletonBase<CSystemLog>::instance()->AddLog(
                2, g_OptionLoadNoteText(OptionTable::Admin, SettingsPath(), note));
        }
    }
    if (failed) {
        AddToAdminLog("Failed to load administrator options.", 2);
    } else if (!loaded) {
        AddToAdminLog("Failed to read the administrator settings file; the options held are kept.",
                      2);
    }
    return loaded;
}

bool CAdminOptionManager::UpdateOptXML() {
    if (m_bFileUnreadable) {
        AddToAdminLog(
            SettingsPath() + " cannot be read; it is not written over until it is mended.", 2);
        return false;
    }
    bool saved = false;
    try {
        if (!g_AdminDirValid()) {
            AddToAdminLog("Failed to store administrator options", 2);
            return false;
        }
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        saved = g_SaveOptionFile(
            SettingsPath(), kRootName, kDescription,
            [this](TiXmlElement& root) {
                m_varOptions.StoreOptions(root);
                for (const CBlockedIp& rule : m_vecBlockedIp) {
                    TiXmlElement element("Blocked_Ip");
                    add_child(element, "Ip", rule.Ip);
                    add_child(element, "Refuse", rule.Refuse ? "1" : "0");
                    root.InsertEndChild(element);
                }
            },
            m_FileTime);
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        AddToAdminLog("Failed to store administrator options", 2);
    }
    return saved;
}

void CAdminOptionManager::AddToAdminLog(const CStdStr& text, int category) {
    // An owner whose service still runs closes the log first, so that its writer never reads a
    // store on its way out; made anew by the store's last write, the log would run its writer
    // with nobody left to stop it. The line goes to the system log then, if that is open.
    if (m_bClosing && !CSingletonBase<CAdminLog>::exists()) {
        if (CSingletonBase<CSystemLog>::exists()) {
            CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
        }
        return;
    }
    CSingletonBase<CAdminLog>::instance()->AddLog(category, text);
}

void CAdminOptionManager::SetListenerRestarter(ListenerRestarter restarter) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_restarter = std::move(restarter);
}

void CAdminOptionManager::SetReloadInterval(std::chrono::milliseconds interval) {
    m_timer_reload.SetPeriod(interval);
}

void CAdminOptionManager::handle_timer_reload() {
    int32_t old_port = 0;
    int32_t old_secure = 0;
    CStdStr old_address;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        old_port = m_varOptions.GetOptionVal(AdminOption::HttpPort);
        old_secure = m_varOptions.GetOptionVal(AdminOption::HttpSecure);
        old_address = m_varOptions.GetOptionStr(AdminOption::ListenerAddress);
    }
    // Only the store's own writes record the time: after an outside edit every check reads the
    // file again until the store next writes it; the listener moves only once per change.
    if (m_FileTime.ChangedSinceRecorded(SettingsPath())) {
        LoadOptXML();
    }

    int32_t port = 0;
    int32_t secure = 0;
    CStdStr address;
    ListenerRestarter restarter;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        port = m_varOptions.GetOptionVal(AdminOption::HttpPort);
        secure = m_varOptions.GetOptionVal(AdminOption::HttpSecure);
        address = m_varOptions.GetOptionStr(AdminOption::ListenerAddress);
        restarter = m_restarter;
    }
    if (port == old_port && secure == old_secure && address == old_address) {
        return;
    }
    // Called without the store lock: the domain manager takes its own.
    if (restarter && !restarter(port, secure != 0, address)) {
        // The running listener stays, so the options go back to what it runs with: a new TLS
        // switch or address left in them would describe a listener that does not exist.
        SetOption(AdminOption::HttpPort, old_port);
        SetOption(AdminOption::HttpSecure, old_secure);
        SetOption(AdminOption::ListenerAddress, old_address);
    }
}
