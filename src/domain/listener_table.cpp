/*
 * Keeps a domain's table of port listeners in step with the XML file behind it. Adding, updating
 * and deleting check the input, write a changed copy of the table to the file, and only then alter
 * the live table, start or stop listeners and ask for a gateway pass. The file is read on first
 * use through EnsureTableRead. Two flags govern writing: m_bTableRead says the load came to an
 * end, and m_bListenerFileUnreadable blocks writes over a file that exists but could not be
 * understood. Two further checks report ports claimed twice, within the domain or by another one.
 */
#include "domain/listener_table.h"

#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <tinyxml.h>
#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>

#include "config/domain_log.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/name_validation.h"
#include "core/xml_file.h"
#include "domain/domain.h"
#include "domain/gateway_registration.h"
#include "domain/port_listener.h"

namespace {

constexpr const char* kRootName = "PORT_LISTENER";
constexpr const char* kDescription = "Tulm FTP Server Domain Port Listener List";
constexpr const char* kItemName = "Port_Listener_List";

// The child's text; "" when the child has none. False when there is no such child.
bool ChildText(const TiXmlElement& parent, const char* name, CStdStr& text) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    if (!child) {
        return false;
    }
    // GetText returns null for an element without text, and that must not reach the string
    // assignment.
    const char* value = child->GetText();
    text = value ? value : "";
    return true;
}

int ChildInt(const TiXmlElement& parent, const char* name, int fallback) {
    CStdStr text;
    if (!ChildText(parent, name, text)) {
        return fallback;
    }
    return g_StrToInt(text, fallback);
}

void AddChild(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement child(name);
    child.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(child);
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// Whether two listeners on one port would contend for it: the same address, or one on every
// interface.
bool AddressesOverlap(const CStdStr& first, const CStdStr& second) {
    const auto every = [](const CStdStr& address) {
        return address.empty() || address == "*" || address.Find("All IPv") >= 0;
    };
    return every(first) || every(second) || first.CompareNoCase(second.c_str()) == 0;
}

void AddToSystemLog(const CStdStr& text) {
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(2, text);
    }
}

}  // namespace

// Accepts the wording for every interface or a literal IP address; a host name is refused, as
// nothing is resolved. Empty text is refused too, unlike in the file, where an empty address is
// read as "*".
bool g_IsListenerAddress(const CStdStr& text) {
    if (text == "*" || text.Find("All IPv4 addresses") >= 0 ||
        text.Find("All IPv6 addresses") >= 0) {
        return true;
    }
    boost::system::error_code error;
    boost::asio::ip::make_address(text.c_str(), error);
    return !error;
}

CStdStr domain::GetListenerFilePath() const {
    return g_GetAppPath() + "Data/" + m_strDomain + "/portlistener.xml";
}

// Once the table is read, later calls return at once. After an exception in the load m_bTableRead
// is still false, so the next call starts over with fresh IDs. The caller holds m_mutexListener,
// since table and IDs are reset here.
void domain::EnsureTableRead() {
    if (m_bTableRead) {
        return;
    }
    // Whatever an interrupted read left goes, so the records are not doubled.
    StopListeners();
    m_mapPortListener.clear();
    m_nListenerID = 0;
    m_stackFreeID = std::stack<int>();
    LoadDomPortListener();
}

int domain::AddPortListener(CPortListener& record) {
    record.m_strIpAddress.Trim();
    if (!g_IsListenerAddress(record.m_strIpAddress)) {
        return LISTENER_BAD_IP;
    }
    if (!ValidPort(record.m_nPort)) {
        return LISTENER_BAD_PORT;
    }
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            EnsureTableRead();
            for (const auto& [id, existing] : m_mapPortListener) {
                // Type, port and address decide; the gateway fields do not, so a second entry that
                // differs only in its gateway is refused. FTP and HTTP on one port pass here and
                // are caught by CheckOwnListenerPorts.
                if (existing.m_nType == record.m_nType && existing.m_nPort == record.m_nPort &&
                    existing.m_strIpAddress.CompareNoCase(record.m_strIpAddress.c_str()) == 0) {
                    return LISTENER_EXISTS;
                }
            }
            // The file is written first: a listener it lacks would be gone at the next start.
            const int id = CreateID();
            CPortListener stored = record;
            // The caller's record may be a copy from GetPortListenerList that still points to a
            // running listener; the new entry must not share it.
            stored.m_nIsListening = 0;
            stored.m_pServerListener.reset();
            // The change is made on a copy, so a failed write leaves the live table as it was.
            std::map<int, CPortListener> table = m_mapPortListener;
            table[id] = stored;
            if (!WriteListenerTable(table)) {
                m_stackFreeID.push(id);
                return LISTENER_NOT_STORED;
            }
            if (m_bRunning) {
                stored.m_pServerListener = std::make_shared<Server_Listener>(
                    m_strDomain, stored.m_nType, stored.m_strIpAddress, stored.m_nPort,
                    stored.m_strGatewayHost, stored.m_nGatewayPort);
            }
            m_mapPortListener[id] = stored;
            // A port that cannot be opened now does not fail the call: the listener is already
            // stored, and the start timer is armed instead.
            if (m_bRunning && !OpenListeners()) {
                ArmStartTimer();
            }
        }
        g_GatewayListenersChanged(m_strDomain);
        return LISTENER_DONE;
    } catch (const std::exception&) {
        return LISTENER_EXCEPTION;
    }
}

// The file is written without the entry first, so on LISTENER_NOT_STORED the listener is still in
// the table and has not been stopped.
int domain::DeletePortListener(int id) {
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            EnsureTableRead();
            const auto found = m_mapPortListener.find(id);
            if (found == m_mapPortListener.end()) {
                return LISTENER_UNKNOWN_ID;
            }
            std::map<int, CPortListener> table = m_mapPortListener;
            table.erase(id);
            if (!WriteListenerTable(table)) {
                return LISTENER_NOT_STORED;
            }
            if (found->second.m_pServerListener) {
                found->second.m_pServerListener->stop();
            }
            // The ID is free for another listener from now on, which is why SetMark compares an
            // entry's settings and does not rely on the ID.
            m_stackFreeID.push(id);
            m_mapPortListener.erase(found);
        }
        g_GatewayListenersChanged(m_strDomain);
        return LISTENER_DONE;
    } catch (const std::exception&) {
        return LISTENER_EXCEPTION;
    }
}

int domain::UpdatePortListener(int id, CPortListener& record) {
    record.m_strIpAddress.Trim();
    if (!g_IsListenerAddress(record.m_strIpAddress)) {
        return LISTENER_BAD_IP;
    }
    if (!ValidPort(record.m_nPort)) {
        return LISTENER_BAD_PORT;
    }
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            EnsureTableRead();
            for (const auto& [other_id, existing] : m_mapPortListener) {
                // Here the gateway fields count as well, as the listener's own entry is among
                // those compared: a record that changes only the gateway host differs from its own
                // entry and goes through.
                if (existing.m_nType == record.m_nType && existing.m_nPort == record.m_nPort &&
                    existing.m_strIpAddress.CompareNoCase(record.m_strIpAddress.c_str()) == 0 &&
                    existing.m_strGatewayHost.CompareNoCase(record.m_strGatewayHost.c_str()) == 0 &&
                    existing.m_nGatewayPort == record.m_nGatewayPort) {
                    return LISTENER_EXISTS;
                }
            }
            const auto found = m_mapPortListener.find(id);
            if (found == m_mapPortListener.end()) {
                return LISTENER_UNKNOWN_ID;
            }
            CPortListener stored = record;
            stored.m_nIsListening = 0;
            stored.m_pServerListener.reset();
            std::map<int, CPortListener> table = m_mapPortListener;
            table[id] = stored;
            if (!WriteListenerTable(table)) {
                return LISTENER_NOT_STORED;
            }
            // The old listener is stopped before its successor is opened, as both may want the
            // same address and port.
            if (found->second.m_pServerListener) {
                found->second.m_pServerListener->stop();
            }
            if (m_bRunning) {
                stored.m_pServerListener = std::make_shared<Server_Listener>(
                    m_strDomain, stored.m_nType, stored.m_strIpAddress, stored.m_nPort,
                    stored.m_strGatewayHost, stored.m_nGatewayPort);
            }
            found->second = stored;
            if (m_bRunning && !OpenListeners()) {
                ArmStartTimer();
            }
        }
        g_GatewayListenersChanged(m_strDomain);
        return LISTENER_DONE;
    } catch (const std::exception&) {
        return LISTENER_EXCEPTION;
    }
}

// Hands out a copy, so the caller can walk it without the lock and changes to it do not reach the
// domain. The copied entries still point to the live listener objects.
void domain::GetPortListenerList(std::map<int, CPortListener>& table) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    EnsureTableRead();
    table = m_mapPortListener;
}

// A missing file and an unusable one both return false but count as read, with an empty table;
// only the unusable one blocks later writes. An exception leaves the table unread, which makes the
// next EnsureTableRead try again.
bool domain::LoadDomPortListener() {
    if (!g_DirValid(m_strDomain, "")) {
        return false;
    }
    try {
        TiXmlDocument document;
        const CStdStr path = GetListenerFilePath();
        boost::system::error_code ignored;
        // Tells a missing file from a damaged one, for neither yields a root element. The overload
        // with an error code keeps a failed lookup from throwing.
        const bool present = boost::filesystem::exists(path.c_str(), ignored);
        const bool parsed = g_LoadXmlFile(document, path);
        const TiXmlElement* root = parsed ? document.FirstChildElement(kRootName) : nullptr;
        if (!root) {
            // An empty table written over an operator's damaged file would lose its listeners.
            m_bListenerFileUnreadable = present;
            if (present) {
                const CStdStr text =
                    path +
                    (parsed ? CStdStr(" has no PORT_LISTENER root element")
                            : " cannot be read (" + g_XmlErrorText(document) + ")") +
                    "; the domain opens no listener and the file is left as it is until it is "
                    "mended.";
                AddToSystemLog(text);
                AddToDomainLog(text, DOMAIN_LOG_FILE_ERROR);
            }
            // Counted as read so that later calls neither repeat the load nor log the same lines
            // again.
            m_bTableRead = true;
            return false;
        }
        m_bListenerFileUnreadable = false;
        for (const TiXmlElement* item = root->FirstChildElement(kItemName); item;
             item = item->NextSiblingElement(kItemName)) {
            CPortListener record;
            record.m_nType = ChildInt(*item, "Type", LISTENER_FTP);
            // A blank element means every interface; a missing one leaves the record's own default
            // address.
            if (ChildText(*item, "Ip_Address", record.m_strIpAddress)) {
                record.m_strIpAddress.Trim();
                if (record.m_strIpAddress.empty()) {
                    record.m_strIpAddress = "*";
                }
            }
            // The range is not tested here: an entry with port 70000 is kept in the table, and
            // CheckOwnListenerPorts later names it as one to skip.
            record.m_nPort = ChildInt(*item, "Port", 21);
            ChildText(*item, "GatewayHost", record.m_strGatewayHost);
            record.m_nGatewayPort = ChildInt(*item, "GatewayPort", 0);
            std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
            // IDs are not in the file; they are handed out in file order at each load.
            m_mapPortListener[CreateID()] = record;
        }
        m_bTableRead = true;
        return true;
    } catch (const std::exception&) {
        // What was read stays, but a partial table must not replace the file.
        AddToDomainLog("Failed to load listener config file.", DOMAIN_LOG_FILE_ERROR);
        return false;
    }
}

bool domain::StoreDomPortListener() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    EnsureTableRead();
    // Still false when the load broke off, and then the table may hold only part of the file.
    if (!m_bTableRead) {
        return false;
    }
    return WriteListenerTable(m_mapPortListener);
}

// Writes the table it is given, not the domain's own, so that a change can be stored before it
// takes effect. Listening state and registered mark exist only in memory and are left out.
bool domain::WriteListenerTable(const std::map<int, CPortListener>& table) {
    if (!g_DirValid(m_strDomain, "")) {
        return false;
    }
    if (m_bListenerFileUnreadable) {
        return false;
    }
    try {
        TiXmlDocument document;
        document.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
        TiXmlElement root(kRootName);
        root.SetAttribute("Description", kDescription);
        for (const auto& [id, record] : table) {
            TiXmlElement item(kItemName);
            AddChild(item, "Type", g_IntToStr(record.m_nType, "1"));
            AddChild(item, "Ip_Address", record.m_strIpAddress);
            AddChild(item, "Port", g_IntToStr(record.m_nPort, "21"));
            AddChild(item, "GatewayHost", record.m_strGatewayHost);
            AddChild(item, "GatewayPort", g_IntToStr(record.m_nGatewayPort, "0"));
            root.InsertEndChild(item);
        }
        document.InsertEndChild(root);
        if (g_SaveXmlFile(document, GetListenerFilePath())) {
            return true;
        }
    } catch (const std::exception&) {
    }
    AddToDomainLog("Failed to store listener config file.", DOMAIN_LOG_FILE_ERROR);
    return false;
}

// Returns the IDs that must not be opened and logs the reason for each. It reads the table without
// locking, so the caller has to hold m_mutexListener.
std::set<int> domain::CheckOwnListenerPorts() {
    std::set<int> skipped;
    const CStdStr path = GetListenerFilePath();
    for (const auto& [id, record] : m_mapPortListener) {
        CStdStr text;
        if (!ValidPort(record.m_nPort)) {
            text.Format("%s: listener port %d is out of range 1 to 65535; it is not opened.",
                        path.c_str(), record.m_nPort);
        } else {
            for (const auto& [other_id, other] : m_mapPortListener) {
                if (other_id < id && other.m_nPort == record.m_nPort &&
                    AddressesOverlap(other.m_strIpAddress, record.m_strIpAddress)) {
                    text.Format("%s: port %d is named twice; only the first listener opens it.",
                                path.c_str(), record.m_nPort);
                    break;
                }
            }
        }
        if (!text.empty()) {
            skipped.insert(id);
            AddToSystemLog(text);
            AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
        }
    }
    return skipped;
}

// Only reports; it changes no listener. Both sides' ports are copied and compared after the locks
// are released. The caller must not hold m_mutexListener: the mutex is recursive, so leaving the
// block below would not free it before another domain's lock is taken.
void domain::ReportPortsOfOtherDomains() {
    std::vector<std::pair<int, CStdStr>> ports;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
        for (const auto& [id, record] : m_mapPortListener) {
            if (record.m_pServerListener) {
                ports.emplace_back(record.m_nPort, record.m_strIpAddress);
            }
        }
    }
    // One domain's lock at a time: two domains starting at once must not wait for each other.
    for (const CStdStr& name : CMultiBase<domain>::names()) {
        if (name == m_strDomain || name == g_AdminDomainName) {
            continue;
        }
        CMultiBase<domain>::PTR other(CMultiBase<domain>::getinstance(name));
        if (!other.valid() || !other->GetDomainStatus()) {
            continue;
        }
        std::vector<std::pair<int, CStdStr>> held;
        {
            std::lock_guard<std::recursive_mutex> lock(other->m_mutexListener);
            for (const auto& [id, record] : other->m_mapPortListener) {
                if (record.m_pServerListener) {
                    held.emplace_back(record.m_nPort, record.m_strIpAddress);
                }
            }
        }
        for (const auto& [port, address] : ports) {
            for (const auto& [other_port, other_address] : held) {
                if (port != other_port || !AddressesOverlap(address, other_address)) {
                    continue;
                }
                CStdStr text;
                text.Format(
                    "Port %d of domain \"%s\" (%s) is held by domain \"%s\" (%s); the "
                    "listener of \"%s\" cannot open it and its users reach \"%s\" there.",
                    port, m_strDomain.c_str(), GetListenerFilePath().c_str(), name.c_str(),
                    other->GetListenerFilePath().c_str(), m_strDomain.c_str(), name.c_str());
                AddToSystemLog(text);
                AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
                break;
            }
        }
    }
}

// Replaces the table in memory and stops what was running. Nothing is opened or written here; the
// new entries have no listener object yet.
void domain::SetDefaultPortListener() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexListener);
    for (auto& [id, record] : m_mapPortListener) {
        if (record.m_pServerListener) {
            record.m_pServerListener->stop();
        }
    }
    m_mapPortListener.clear();
    const int defaults[][2] = {{LISTENER_FTP, 21},
                               {LISTENER_FTPS_IMPLICIT, 990},
                               {LISTENER_HTTP, 81},
                               {LISTENER_HTTPS, 82},
                               {LISTENER_SFTP, 22}};
    for (const auto& [type, port] : defaults) {
        CPortListener record;
        record.m_nType = type;
        record.m_strIpAddress = "*";
        record.m_nPort = port;
        m_mapPortListener[CreateID()] = record;
    }
    // Without this the next EnsureTableRead would clear the defaults and load the file in their
    // place.
    m_bTableRead = true;
}
