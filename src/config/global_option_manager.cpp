/*
 * Holds the server-wide options and record lists in memory and keeps them in step with one XML
 * settings file. A load parses into local copies, merges in the running gateway links and then
 * swaps both copies in under m_mutex, so a failed parse leaves the held settings as they were. A
 * save goes the other way, from the option table and the records into a new XML tree that a shared
 * helper writes. A failed load sets m_bFileUnreadable, which blocks saving until a later load
 * succeeds. A timer compares the file's time with the recorded one and loads again after an
 * outside edit; it has to be stopped before the object goes away.
 */
#include "config/global_option_manager.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/name_validation.h"
#include "core/xml_file.h"

namespace fs = boost::filesystem;

namespace {

// The root element written by a save and demanded by a load; a different name here makes existing
// settings files unreadable.
constexpr const char* kRootName = "TulmFtpServer";
constexpr const char* kDescription = "Tulm FTP Server Global Options";
// The first look at the file comes one second after construction, later ones every 300 seconds
// unless SetReloadInterval changes the period.
constexpr std::chrono::seconds kFirstCheck{1};
constexpr std::chrono::seconds kCheckInterval{300};
// Bytes of randomness in the server password of a new installation.
constexpr size_t kServerPasswordBytes = 16;

// The error_code overload does not throw: a path that cannot be examined, for instance for lack of
// rights on a folder, counts as absent.
bool file_exists(const CStdStr& path) {
    boost::system::error_code error;
    return fs::exists(path.c_str(), error);
}

// Sets out to the text of the named child when there is such a child ("" when it has no text).
bool child_text(const TiXmlElement& parent, const char* name, CStdStr& out) {
    // Only the first child of that name is looked at. When there is none, out keeps what it held,
    // which is how a record field missing from the file stays at the default of its struct.
    const TiXmlElement* child = parent.FirstChildElement(name);
    if (!child) {
        return false;
    }
    const char* text = child->GetText();
    out = text ? text : "";
    return true;
}

// The fallback is handed to g_StrToBool and so matters only when the child exists. A missing child
// leaves out alone, so the default for that case is the one in the record's struct, not the
// fallback given here.
void read_flag(const TiXmlElement& parent, const char* name, bool fallback, bool& out) {
    CStdStr text;
    if (child_text(parent, name, text)) {
        out = g_StrToBool(text, fallback);
    }
}

// The installation's own files are named relative to it in the file, so that a copy restored at
// another place finds its own; paths chosen elsewhere stay absolute. In memory every path is
// absolute.
void read_path(const TiXmlElement& parent, const char* name, CStdStr& out) {
    if (child_text(parent, name, out)) {
        // An empty path stays empty instead of turning into the installation folder, so "no file
        // set" survives a load.
        if (!out.empty() && out[0] != '/') {
            out = g_GetAppPath() + out;
        }
        g_NormalizeDir(out);
    }
}

// The reverse of read_path. With the installation at "/srv/ftp/", the path "/srv/ftp/a.key" is
// stored as "a.key", while "/etc/a.key" is stored unchanged. The app path ends in a slash, so a
// neighbour such as "/srv/ftp2/a.key" does not match.
CStdStr stored_path(const CStdStr& path) {
    const CStdStr installation = g_GetAppPath();
    // Strictly longer, so a path equal to the installation folder is stored whole and not as an
    // empty string, which would be read back as no path.
    if (path.size() > installation.size() &&
        path.compare(0, installation.size(), installation) == 0) {
        return path.substr(installation.size());
    }
    return path;
}

bool starts_with(const CStdStr& text, const CStdStr& start) {
    // A text shorter than start compares unequal, so no length check is needed first.
    return text.compare(0, start.size(), start) == 0;
}

// Where this installation stood before it was moved, as files of older releases name it: the
// folder of a default certificate or key file whose absolute path lies outside this
// installation and is gone, while this installation holds the file of that name.
std::vector<CStdStr> old_installation_places(const CGlobalRecords& records) {
    const CStdStr installation = g_GetAppPath();
    const CStdStr certificate_name = CGlobalOptionManager::kDefaultSslName;
    const CStdStr key_name = CGlobalOptionManager::kDefaultSshName;
    // Each path with the name its file has in an installation.
    std::vector<std::pair<CStdStr, CStdStr>> named;
    // Looked up with find, since operator[] would add an empty record to the map; the records are
    // const here as well.
    const auto certificate = records.SslCertificates.find(certificate_name);
    if (certificate != records.SslCertificates.end()) {
        named.emplace_back(certificate->second.CertificatePath, certificate_name + ".crt");
        named.emplace_back(certificate->second.KeyPath, certificate_name + ".key");
    }
    const auto key = records.SshKeys.find(key_name);
    if (key != records.SshKeys.end()) {
        named.emplace_back(key->second.KeyPath, key_name + ".key");
    }
    std::vector<CStdStr> places;
    for (const auto& [path, file] : named) {
        // The length test comes first because the subtraction below is unsigned and would wrap for
        // a shorter path. The "/" put before the file name makes the whole last component match:
        // for "a.key", the path "/old/a.key" passes and "/old/aa.key" does not. The disk is asked
        // last, after the cheap text tests.
        if (path.size() <= file.size() || !starts_with(path, "/") ||
            starts_with(path, installation) ||
            path.compare(path.size() - file.size() - 1, CStdStr::npos, "/" + file) != 0 ||
            file_exists(path) || !file_exists(installation + file)) {
            continue;
        }
        // Cuts off the file name but keeps the slash: "/old/ftp/a.key" gives "/old/ftp/". That
        // slash keeps later prefix tests from matching "/old/ftp2/".
        const CStdStr place = path.Left(path.GetLength() - file.GetLength());
        // A certificate and its key usually lie in one folder, which should be tried once only.
        if (std::find(places.begin(), places.end(), place) == places.end()) {
            places.push_back(place);
        }
    }
    return places;
}

// A path under a place the installation was moved from, gone, is read where the installation
// stands now when the same file is there; the log names both.
void follow_moved_path(const std::vector<CStdStr>& places, const char* what, const CStdStr& name,
                       CStdStr& path, std::vector<CStdStr>& moved) {
    // An empty path fails the first test and is left alone. A file that still exists is never
    // redirected, even when it lies under an old place.
    if (!starts_with(path, "/") || file_exists(path)) {
        return;
    }
    for (const CStdStr& place : places) {
        if (!starts_with(path, place)) {
            continue;
        }
        // The part below the old place is kept, subfolders included: with place "/old/ftp/",
        // "/old/ftp/keys/b.key" is looked for as "keys/b.key" under the present installation. The
        // first place that yields an existing file wins; if none does, the path stays as the file
        // gave it.
        const CStdStr here = g_GetAppPath() + CStdStr(path.substr(place.size()));
        if (file_exists(here)) {
            // Put together before path is overwritten, as it names the old path. The lines are
            // collected, not logged here, because LoadOptXML holds the lock at this point and logs
            // them after releasing it.
            moved.push_back(CGlobalOptionManager::SettingsPath() + " names " + path + " for the " +
                            what + " " + name +
                            ", which is gone; the installation was moved from " + place + ", and " +
                            here + " is read instead.");
            path = here;
            return;
        }
    }
}

void add_child(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement child(name);
    // InsertEndChild stores a copy, so the local elements may go out of scope. TinyXML escapes the
    // text when it writes the document.
    child.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(child);
}

CStdStr flag_text(bool value) { return value ? "1" : "0"; }

}  // namespace

// Either loads an existing file or sets up a new installation. A load that merely returns false
// does not throw, so the timer still starts and can pick the file up once it has been mended; an
// exception leaves the timer stopped.
CGlobalOptionManager::CGlobalOptionManager()
    : m_varOptions(OptionTable::Global),
      m_timer_reload(g_io_service(), [this] { handle_timer_reload(); }) {
    ResetOpt();
    try {
        const CStdStr path = SettingsPath();
        // A save that never completed may have left the settings only in the backup; the load
        // restores them from there.
        if (file_exists(path) || file_exists(path + ".bakfile")) {
            // Defaults would lift the server-wide rules and change the server's identity: a
            // store that could not read its file holds none, and the daemon does not start on it.
            LoadOptXML();
            // Recorded after the load, which may have restored the file from its backup.
            m_FileTime.Record(path);
        } else {
            SetDefaultOption();
            // Set by hand, as this branch never goes through LoadOptXML, which otherwise sets the
            // flag.
            m_bLoaded = true;
            // Web-link ids are digests over this password: a known one makes every link guessable.
            const CStdStr password = g_GetSecureRandomHex(kServerPasswordBytes);
            if (password.empty()) {
                AddToSysLog("Failed to create the server password.", 2);
            } else {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                m_varOptions.SetOption(GlobalOption::ServerPassword, password);
            }
            // Writes the first settings file at once, so that the password made above is the one
            // the next start reads.
            UpdateOptXML();
        }
    } catch (const std::exception&) {
        // Makes UpdateOptXML refuse to write, so that the save in Close() cannot replace the file
        // with the defaults held here.
        m_bFileUnreadable = true;
        return;
    }
    // Started last, since the callback uses the members that are set up above.
    m_timer_reload.Start(kFirstCheck, kCheckInterval);
}

CGlobalOptionManager::~CGlobalOptionManager() { m_timer_reload.Stop(); }

// Ends the object's life with delete this: it must have been created with new, and the caller may
// not touch it afterwards. The timer stops first, so that no reload is started during the last
// save, and m_bClosing is set before the save because a failing save writes to the log.
void CGlobalOptionManager::Close() {
    m_timer_reload.Stop();
    m_bClosing = true;
    UpdateOptXML();
    delete this;
}

CStdStr CGlobalOptionManager::SettingsPath() { return g_GetAppPath() + "Data/settings.xml"; }

void CGlobalOptionManager::ResetOpt() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_varOptions.ResetOpt();
        // Gateways are moved across the reset because their records carry the running link
        // clients; clearing them would drop the store's hold on those links. All other records
        // start empty.
        CGlobalRecords emptied;
        emptied.Gateways = std::move(m_Records.Gateways);
        m_Records = std::move(emptied);
    } catch (const std::exception&) {
    }
}

// Adds the default certificate and host key under their fixed names, replacing records already
// held under those names. It touches only the records passed in, so it serves both the live store
// and the local copy of a load.
void CGlobalOptionManager::add_default_records(CGlobalRecords& records) {
    const CStdStr app_path = g_GetAppPath();
    CSSLCertificate certificate;
    certificate.Name = kDefaultSslName;
    certificate.CertificatePath = app_path + kDefaultSslName + ".crt";
    certificate.KeyPath = app_path + kDefaultSslName + ".key";
    records.SslCertificates[certificate.Name] = certificate;

    CSSHKey key;
    key.Name = kDefaultSshName;
    key.KeyPath = app_path + kDefaultSshName + ".key";
    // The key file is written without a pass phrase: its mode 0600 protects it, and a phrase
    // stored beside it would protect nothing.
    key.PassWord = "";
    records.SshKeys[key.Name] = key;
}

// Resets first, so that records from earlier settings do not mix with the defaults; gateways stay,
// as ResetOpt keeps them. An exception is swallowed and leaves whatever had been set by then.
void CGlobalOptionManager::SetDefaultOption() {
    ResetOpt();
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_varOptions.SetDefaultOption();
        add_default_records(m_Records);
    } catch (const std::exception&) {
    }
}

// Named records go into maps, so a later element with the same name replaces an earlier one, and
// one from the file replaces a default record of that name. Unknown elements are passed over. The
// element names here must match those in write_records, or a saved value is lost at the next load.
void CGlobalOptionManager::read_records(const TiXmlElement& root, CGlobalRecords& records) {
    for (const TiXmlElement* element = root.FirstChildElement("SSL"); element;
         element = element->NextSiblingElement("SSL")) {
        CSSLCertificate certificate;
        child_text(*element, "Name", certificate.Name);
        read_path(*element, "CertificatePath", certificate.CertificatePath);
        read_path(*element, "KeyPath", certificate.KeyPath);
        CStdStr date;
        if (child_text(*element, "ExpirationDate", date)) {
            certificate.ExpirationDate = g_StrToExpirationDate(date.c_str());
        }
        child_text(*element, "PassWord", certificate.PassWord);
        records.SslCertificates[certificate.Name] = certificate;
    }
    for (const TiXmlElement* element = root.FirstChildElement("SSH"); element;
         element = element->NextSiblingElement("SSH")) {
        CSSHKey key;
        child_text(*element, "Name", key.Name);
        read_path(*element, "KeyPath", key.KeyPath);
        child_text(*element, "PassWord", key.PassWord);
        records.SshKeys[key.Name] = key;
    }
    for (const TiXmlElement* element = root.FirstChildElement("Gateway"); element;
         element = element->NextSiblingElement("Gateway")) {
        CGateway gateway;
        child_text(*element, "Host", gateway.Host);
        child_text(*element, "Port", gateway.Port);
        child_text(*element, "PassWord", gateway.PassWord);
        child_text(*element, "Description", gateway.Description);
        read_flag(*element, "EnableGateway", false, gateway.EnableGateway);
        read_flag(*element, "IsFailover", false, gateway.IsFailover);
        read_flag(*element, "ListenOnSingleIP", false, gateway.ListenOnSingleIP);
        child_text(*element, "CertFingerprint", gateway.CertFingerprint);
        // Keyed by host alone: two gateway elements for one host on different ports leave just the
        // second.
        records.Gateways[gateway.Host] = gateway;
    }
    for (const TiXmlElement* element = root.FirstChildElement("SMTP"); element;
         element = element->NextSiblingElement("SMTP")) {
        CSMTPServer server;
        child_text(*element, "Name", server.Name);
        child_text(*element, "SenderName", server.SenderName);
        child_text(*element, "senderEmail", server.senderEmail);
        read_flag(*element, "NeedAuthentication", true, server.NeedAuthentication);
        child_text(*element, "SMTPServer", server.SMTPServer);
        CStdStr port;
        if (child_text(*element, "SMTPServerPort", port)) {
            // The fallback 25 is the standard SMTP port; without the element the port keeps the
            // struct's default.
            server.SMTPServerPort = g_StrToInt(port, 25);
        }
        child_text(*element, "SMTPUserName", server.SMTPUserName);
        child_text(*element, "SMTPPassWord", server.SMTPPassWord);
        read_flag(*element, "SMTPUserSsl", false, server.SMTPUserSsl);
        read_flag(*element, "AllowSelfSigned", false, server.AllowSelfSigned);
        read_flag(*element, "AllowPlainAuth", false, server.AllowPlainAuth);
        records.SmtpServers[server.Name] = server;
    }
    for (const TiXmlElement* element = root.FirstChildElement("Blocked_Ip"); element;
         element = element->NextSiblingElement("Blocked_Ip")) {
        CBlockedIp rule;
        child_text(*element, "Ip", rule.Ip);
        read_flag(*element, "Refuse", false, rule.Refuse);
        child_text(*element, "Comment", rule.Comment);
        // Rules and masks are appended to lists, so unlike the maps above they keep the order of
        // the file and any duplicates.
        records.BlockedIps.push_back(rule);
    }
    for (const TiXmlElement* element = root.FirstChildElement("File_Mask"); element;
         element = element->NextSiblingElement("File_Mask")) {
        CFileMask mask;
        child_text(*element, "Mask", mask.Mask);
        read_flag(*element, "Refuse", false, mask.Refuse);
        records.FileMasks.push_back(mask);
    }
}

// Fills only the objects passed in and leaves the store's own options and records alone, which
// lets the caller drop a half-finished result. On false, problem holds a full sentence for the log
// and for LoadError; notes and moved are meant for logging after success.
bool CGlobalOptionManager::read_settings(COptionValues& options, CGlobalRecords& records,
                                         std::vector<COptionLoadNote>& notes,
                                         std::vector<CStdStr>& moved, CStdStr& problem) {
    TiXmlDocument document;
    const CStdStr path = SettingsPath();
    if (!g_LoadXmlFile(document, path)) {
        problem = path + " cannot be read (" + g_XmlErrorText(document) + ").";
        return false;
    }
    const TiXmlElement* root = document.FirstChildElement(kRootName);
    if (!root) {
        problem = path + " has no " + kRootName + " root element";
        // A declaration or comment left open swallows the root's start tag: say what came first.
        if (const TiXmlElement* first = document.RootElement()) {
            CStdStr where;
            where.Format(" (line %d, column %d: the file starts with <%s>)", first->Row(),
                         first->Column(), first->Value());
            problem += where;
        }
        problem += ".";
        return false;
    }
    // The order counts: defaults go in first and the file's values over them. The default records
    // likewise have to be there before read_records, which may replace them, and moved paths can
    // only be followed once every record is known.
    options.SetDefaultOption();
    options.LoadOptions(*root, &notes);
    add_default_records(records);
    read_records(*root, records);
    follow_moved_installation(records, moved);
    return true;
}

void CGlobalOptionManager::follow_moved_installation(CGlobalRecords& records,
                                                     std::vector<CStdStr>& moved) {
    // Worked out once, before any path is changed: the default records are the evidence of the
    // move, and the loops below rewrite those very paths.
    const std::vector<CStdStr> places = old_installation_places(records);
    if (places.empty()) {
        return;
    }
    for (auto& [name, certificate] : records.SslCertificates) {
        follow_moved_path(places, "certificate", name, certificate.CertificatePath, moved);
        follow_moved_path(places, "key of the certificate", name, certificate.KeyPath, moved);
    }
    for (auto& [name, key] : records.SshKeys) {
        follow_moved_path(places, "SSH host key", name, key.KeyPath, moved);
    }
}

// Replaces the held settings with those of the file, or keeps them when the file cannot be read.
// The result also decides whether saving is allowed. Log lines are written after the lock is
// released.
bool CGlobalOptionManager::LoadOptXML() {
    bool loaded = false;
    bool failed = false;
    std::vector<COptionLoadNote> notes;
    std::vector<CStdStr> moved;
    try {
        // Held for the whole load, so that no reader sees a store that is only partly read.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Everything is read into locals, so an exception during parsing leaves m_varOptions and
        // m_Records untouched.
        COptionValues options(OptionTable::Global);
        CGlobalRecords records;
        std::vector<std::shared_ptr<GatewayClient>> stale_links;
        CStdStr problem;
        loaded = read_settings(options, records, notes, moved, problem);
        m_strLoadError = loaded ? CStdStr() : problem;
        if (loaded) {
            // A record from the file carries no link: a stored link whose settings are unchanged
            // goes on running instead of being orphaned, and one whose settings changed is
            // closed, so the gateway-list check starts a single new one.
            for (auto& [host, gateway] : records.Gateways) {
                // Links are carried over before the swap further down, because m_Records still
                // holds the old records and their clients here. Hosts that are new, or that had no
                // client, need nothing.
                const auto stored = m_Records.Gateways.find(host);
                if (stored == m_Records.Gateways.end() || !stored->second.Client) {
                    continue;
                }
                if (g_SameGatewayLink(stored->second, gateway)) {
                    gateway.Client = stored->second.Client;
                    gateway.RefusedCertificate = stored->second.RefusedCertificate;
                } else {
                    // Only noted for now. The client is stopped after the new records are in
                    // place, so the store no longer lists it when its link closes.
                    stale_links.push_back(stored->second.Client);
                }
            }
            // Gateway records of hosts that are no longer in the file stay.
            for (auto& [host, gateway] : m_Records.Gateways) {
                if (!records.Gateways.count(host)) {
                    records.Gateways[host] = gateway;
                }
            }
            m_varOptions = std::move(options);
            m_Records = std::move(records);
            const std::shared_ptr<IGatewayLinks> links = g_GetGatewayLinks();
            for (const auto& link : stale_links) {
                // The links service may be absent, in which case there is nothing to ask and the
                // loop does nothing.
                if (links) {
                    links->StopLink(link);
                }
            }
        }
    } catch (const std::exception&) {
        loaded = false;
        failed = true;
    }
    // An exception and a file that cannot be parsed get different messages; for the second,
    // LoadError() supplies the reason kept by this load.
    if (failed) {
        AddToSysLog("Failed to load global options.", 2);
    } else if (!loaded) {
        AddToSysLog(
            "Failed to read the global settings file; the options held are kept. " + LoadError(),
            2);
    }
    // Cleared again by the next load that succeeds, which is what lets saving resume after the
    // file has been mended. m_bLoaded, in contrast, stays true once set, as the earlier settings
    // are still held.
    m_bFileUnreadable = !loaded;
    if (loaded) {
        m_bLoaded = true;
        for (const COptionLoadNote& note : notes) {
            AddToSysLog(g_OptionLoadNoteText(OptionTable::Global, SettingsPath(), note), 2);
        }
        for (const CStdStr& line : moved) {
            AddToSysLog(line, 1);
        }
    }
    return loaded;
}

// Passes the loaded flag, the path and the recorded file time to the shared helper, with
// LoadOptXML as the way to load.
bool CGlobalOptionManager::EnsureLoaded() {
    return g_EnsureOptionFileLoaded(m_bLoaded, SettingsPath(), m_FileTime,
                                    [this] { return LoadOptXML(); });
}

CStdStr CGlobalOptionManager::LoadError() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A load that ended in an exception may leave no text behind, so a general sentence stands in
    // and the caller still gets a reason.
    if (m_strLoadError.empty() && m_bFileUnreadable) {
        return SettingsPath() + " cannot be read.";
    }
    return m_strLoadError;
}

// Takes no lock itself: the caller must hold m_mutex, as UpdateOptXML does. The link client and
// the refused certificate of a gateway are run-time state and are not written.
void CGlobalOptionManager::write_records(TiXmlElement& root) const {
    for (const auto& entry : m_Records.SslCertificates) {
        const CSSLCertificate& certificate = entry.second;
        TiXmlElement element("SSL");
        add_child(element, "Name", certificate.Name);
        add_child(element, "CertificatePath", stored_path(certificate.CertificatePath));
        add_child(element, "KeyPath", stored_path(certificate.KeyPath));
        add_child(element, "ExpirationDate", g_ExpirationDateToStr(certificate.ExpirationDate));
        add_child(element, "PassWord", certificate.PassWord);
        root.InsertEndChild(element);
    }
    for (const auto& entry : m_Records.SshKeys) {
        const CSSHKey& key = entry.second;
        TiXmlElement element("SSH");
        add_child(element, "Name", key.Name);
        add_child(element, "KeyPath", stored_path(key.KeyPath));
        add_child(element, "PassWord", key.PassWord);
        root.InsertEndChild(element);
    }
    for (const auto& entry : m_Records.Gateways) {
        const CGateway& gateway = entry.second;
        TiXmlElement element("Gateway");
        add_child(element, "Host", gateway.Host);
        add_child(element, "Port", gateway.Port);
        add_child(element, "PassWord", gateway.PassWord);
        add_child(element, "Description", gateway.Description);
        add_child(element, "EnableGateway", flag_text(gateway.EnableGateway));
        add_child(element, "IsFailover", flag_text(gateway.IsFailover));
        add_child(element, "ListenOnSingleIP", flag_text(gateway.ListenOnSingleIP));
        // Left out when empty; on reading, a missing element leaves the field at its default.
        if (!gateway.CertFingerprint.empty()) {
            add_child(element, "CertFingerprint", gateway.CertFingerprint);
        }
        root.InsertEndChild(element);
    }
    for (const auto& entry : m_Records.SmtpServers) {
        const CSMTPServer& server = entry.second;
        TiXmlElement element("SMTP");
        add_child(element, "Name", server.Name);
        add_child(element, "SenderName", server.SenderName);
        add_child(element, "senderEmail", server.senderEmail);
        add_child(element, "NeedAuthentication", flag_text(server.NeedAuthentication));
        add_child(element, "SMTPServer", server.SMTPServer);
        CStdStr port;
        port.Format("%d", server.SMTPServerPort);
        add_child(element, "SMTPServerPort", port);
        add_child(element, "SMTPUserName", server.SMTPUserName);
        add_child(element, "SMTPPassWord", server.SMTPPassWord);
        add_child(element, "SMTPUserSsl", flag_text(server.SMTPUserSsl));
        add_child(element, "AllowSelfSigned", flag_text(server.AllowSelfSigned));
        add_child(element, "AllowPlainAuth", flag_text(server.AllowPlainAuth));
        root.InsertEndChild(element);
    }
    for (const CBlockedIp& rule : m_Records.BlockedIps) {
        TiXmlElement element("Blocked_Ip");
        add_child(element, "Ip", rule.Ip);
        add_child(element, "Refuse", flag_text(rule.Refuse));
        add_child(element, "Comment", rule.Comment);
        root.InsertEndChild(element);
    }
    for (const CFileMask& mask : m_Records.FileMasks) {
        TiXmlElement element("File_Mask");
        add_child(element, "Mask", mask.Mask);
        add_child(element, "Refuse", flag_text(mask.Refuse));
        root.InsertEndChild(element);
    }
}

// Writes options and records together as one file. False means that nothing can be relied on to be
// on disk, and SetOption uses it to undo its change.
bool CGlobalOptionManager::UpdateOptXML() {
    if (m_bFileUnreadable) {
        AddToSysLog(SettingsPath() + " cannot be read; it is not written over until it is mended.",
                    2);
        return false;
    }
    bool saved = false;
    {
        // Held while the callback runs, so that the options and the records in the file belong to
        // the same moment. m_FileTime is handed over so that the store's own write is not taken
        // for an outside edit by the timer.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        saved = g_SaveOptionFile(
            SettingsPath(), kRootName, kDescription,
            [this](TiXmlElement& root) {
                m_varOptions.StoreOptions(root);
                write_records(root);
            },
            m_FileTime);
    }
    if (!saved) {
        AddToSysLog("Failed to store global options.", 2);
    }
    return saved;
}

// On an exception the failure is logged and 0 returned, which a caller cannot tell from a stored
// 0. The lock ends with the try block, so the log is written without it.
int32_t CGlobalOptionManager::GetOptionVal(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionVal(index);
    } catch (const std::exception&) {
    }
    // The lookup may find no entry for the index; the message then carries an empty name.
    const t_Option* entry = g_FindOption(OptionTable::Global, index);
    CStdStr message;
    message.Format("Failed to get global options: %s.", entry ? entry->Name : "");
    AddToSysLog(message, 2);
    return 0;
}

// Works like GetOptionVal, with an empty string as the value after a failure.
CStdStr CGlobalOptionManager::GetOptionStr(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionStr(index);
    } catch (const std::exception&) {
    }
    const t_Option* entry = g_FindOption(OptionTable::Global, index);
    CStdStr message;
    message.Format("Failed to get global options: %s.", entry ? entry->Name : "");
    AddToSysLog(message, 2);
    return CStdStr();
}

// Changes one option and saves the whole file. While the file is marked unreadable the save is
// refused, so the change is undone and false returned. The mutex must be recursive, as
// UpdateOptXML locks it again on the same thread.
bool CGlobalOptionManager::SetOption(int index, OptionValue value) {
    // Held across the write, so that a failed write can put the old value back before anyone
    // reads the new one.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        // A copy of the whole table, so that undoing does not depend on what the call below
        // changed.
        const COptionValues before = m_varOptions;
        // False from the table ends the call as a success without writing the file.
        if (!m_varOptions.SetOption(index, std::move(value))) {
            return true;
        }
        if (UpdateOptXML()) {
            return true;
        }
        m_varOptions = before;
        return false;
    } catch (const std::exception&) {
        const t_Option* entry = g_FindOption(OptionTable::Global, index);
        CStdStr message;
        message.Format("Failed to set global options: %s.", entry ? entry->Name : "");
        AddToSysLog(message, 2);
        return false;
    }
}

// The value is passed by reference, so the table's check can adjust it in place; nothing is stored
// or saved.
void CGlobalOptionManager::CheckValue(int index, int32_t& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_varOptions.CheckValue(index, value);
}

void CGlobalOptionManager::AddToSysLog(const CStdStr& text, int category) {
    // As for the administration store: the last write at the close makes no closed log anew.
    if (m_bClosing && !CSingletonBase<CSystemLog>::exists()) {
        return;
    }
    CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
}

// Replaces the period given at construction; what a check does stays the same.
void CGlobalOptionManager::SetReloadInterval(std::chrono::milliseconds interval) {
    m_timer_reload.SetPeriod(interval);
}

void CGlobalOptionManager::handle_timer_reload() {
    // Only the store's own writes record the time: after an outside edit every check reads the
    // file again until the store next writes it.
    if (m_FileTime.ChangedSinceRecorded(SettingsPath())) {
        // The result can be ignored here: a failed load keeps the held settings, logs the reason
        // and blocks saving by itself.
        LoadOptXML();
    }
}
