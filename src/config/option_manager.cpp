/*
 * Keeps one domain's options, address lists, file masks, SFV directories and transfer limits in
 * memory and in step with its settings.xml. The constructor loads that file or writes defaults,
 * and a timer on the strand then reloads it when its modification time is later than the recorded
 * one. Setters go through SaveChange, which writes at once and undoes the change if the write
 * fails, while transfer counters change in memory and are written later. m_writeMutex guards file
 * work and m_mutex the data; where both are needed, m_writeMutex comes first. After a failed load
 * the file is not written until a load succeeds. Close ends the object, which deletes itself.
 */
#include "config/option_manager.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include <tinyxml.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "config/domain_log.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/name_validation.h"
#include "core/xml_file.h"

namespace fs = boost::filesystem;

namespace {

// Loading refuses a file whose root element has another name, and saving writes this one, so a
// changed name would make the existing files unreadable.
const char kRootName[] = "DOMAIN_OPTION";
const char kDescription[] = "Tulm FTP Server Domain settings";
const char kTransferLimitName[] = "Transfer_Limit";

// Category of the domain log for settings-file failures and for the other failures.
constexpr int kFileErrorCategory = 13;
constexpr int kOtherErrorCategory = 14;

// A missing child and a child without text both give an empty string. Callers that must tell them
// apart ask for the child element first.
CStdStr child_text(const TiXmlElement& parent, const char* name) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    const char* text = child ? child->GetText() : nullptr;
    return text ? CStdStr(text) : CStdStr();
}

// InsertEndChild copies its argument, so the local element may go out of scope, but it has to be
// complete before it is inserted.
void add_text_element(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement element(name);
    element.InsertEndChild(TiXmlText(text.c_str()));
    parent.InsertEndChild(element);
}

const char* bool_text(bool value) { return value ? "1" : "0"; }

CStdStr option_name(int index) {
    const t_Option* entry = g_FindOption(OptionTable::Domain, index);
    return entry ? CStdStr(entry->Name) : CStdStr();
}

}  // namespace

COptionManager::COptionManager(const CStdStr& domain) : COptionManager(domain, Timing()) {}

COptionManager::COptionManager(const CStdStr& domain, const Timing& timing)
    : CMultiBase<COptionManager>(domain),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timer_reload(g_io_service()),
      m_timer_close(g_io_service()),
      m_timing(timing) {
    ResetOpt();
    try {
        // With an invalid domain name no file is examined or created; the options stay as ResetOpt
        // left them, and the timer is still armed below.
        if (g_DirValid(m_strDomain, "")) {
            const CStdStr path = GetSettingsPath();
            // A save that never completed may have left the settings only in the backup; the
            // load restores them from there.
            if (fs::exists(path.c_str()) || fs::exists((path + ".bakfile").c_str())) {
                const bool loaded = LoadOptXML();
                // Recorded after the load, which may have restored the file from its backup.
                m_FileTime.Record(path);
                // Defaults would lift whatever the operator restricted: the domain stays stopped
                // and its file untouched until it reads.
                if (!loaded) {
                    AddToSystemLog("Domain \"" + m_strDomain + "\" stays stopped: " + LoadError() +
                                   " The file is left as it is until it is mended.");
                }
            } else {
                // A new domain counts as loaded even if this first write fails, because
                // UpdateOptXML then sets m_bUnsaved and the write is tried again later.
                SetDefaultOption();
                m_bLoaded = true;
                UpdateOptXML();
            }
        }
    } catch (const std::exception&) {
        // The file could not even be examined: leave it alone for this manager's life.
        m_bFileUnreadable = true;
        // Returning here skips ArmReloadTimer, so no periodic check follows for this manager.
        m_bConstructing = false;
        return;
    }
    // Has to be cleared before the timer is armed. The handler walks m_vecDeferredLog and passes
    // the entries to AddToDomainLog, which would append to that same vector while this flag is
    // set.
    m_bConstructing = false;
    ArmReloadTimer(m_timing.FirstCheck);
}

COptionManager::~COptionManager() = default;

// No separator is added after the application path, so g_GetAppPath has to end with one. A domain
// named demo gives Data/demo/settings.xml below it.
CStdStr COptionManager::GetSettingsPath() const {
    return g_GetAppPath() + "Data/" + m_strDomain + "/settings.xml";
}

void COptionManager::ArmReloadTimer(std::chrono::milliseconds delay) {
    // Counted before the wait starts: on a running service the handler may come at once.
    ++m_nPendingHandler;
    m_timer_reload.expires_after(delay);
    // The handler holds a bare this pointer, so the object must outlive the wait;
    // m_nPendingHandler is what handle_close checks before it deletes. Binding to the strand keeps
    // the handler from running at the same time as the cancellation in Close.
    m_timer_reload.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_timer_reload(error); }));
}

// This wait is not counted in m_nPendingHandler: its own handler waits for that count to reach
// zero, so counting it would put off the deletion for ever.
void COptionManager::ArmCloseTimer() {
    m_timer_close.expires_after(m_timing.ClosePoll);
    m_timer_close.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

// Returns before the object is gone; the deletion follows from handle_close on the strand, so the
// caller must not use the pointer afterwards.
void COptionManager::Close() {
    // Set before the save below, so that a failure there does not make AddToDomainLog look up the
    // domain log.
    m_bClosing = true;
    // Only what is not on disk yet is written: an operator's file is not rewritten for nothing.
    bool unsaved = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        unsaved = m_bUnsaved;
    }
    // Called after m_mutex is released: UpdateOptXML takes m_writeMutex first, and holding m_mutex
    // here would reverse the lock order.
    if (unsaved) {
        UpdateOptXML();
    }
    // Timers are not safe against the reload handler re-arming at the same moment, so the
    // cancellation runs on the strand too.
    boost::asio::post(m_strand, [this] {
        m_timer_reload.cancel();
        ArmCloseTimer();
    });
}

void COptionManager::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // A reload handler that was already queued when the timer was cancelled still runs without an
    // error and arms a new wait. So the timer is cancelled again and the count looked at after
    // another ClosePoll, until it is zero.
    if (m_nPendingHandler != 0) {
        m_timer_reload.cancel();
        ArmCloseTimer();
        return;
    }
    delete this;  // the registry handed ownership over with Close
}

void COptionManager::handle_timer_reload(const boost::system::error_code& error) {
    // Counted down before the error check, because a cancelled wait also ends here and
    // handle_close would otherwise wait for it without end.
    --m_nPendingHandler;
    // A cancelled wait is not armed again, which is what ends the chain of checks.
    if (error) {
        return;
    }
    try {
        for (const auto& [category, text] : m_vecDeferredLog) {
            AddToDomainLog(text, category);
        }
        m_vecDeferredLog.clear();
        ReloadIfChanged();
    } catch (const std::exception&) {
        // The next check tries again.
    }
    // Armed after the work is done, so two checks do not overlap and the period runs from the end
    // of this one.
    ArmReloadTimer(m_timing.CheckPeriod);
}

// True when the file was changed and has been read again. The lock spans the comparison and the
// load, because a save writes the file first and records its time afterwards; between those two
// steps the manager's own write would look like an outside edit.
bool COptionManager::ReloadIfChanged() {
    std::lock_guard<std::recursive_mutex> write(m_writeMutex);
    return m_FileTime.ChangedSinceRecorded(GetSettingsPath()) && LoadOptXML();
}

int32_t COptionManager::GetOptionVal(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionVal(index);
    } catch (const std::exception&) {
        AddToDomainLog(CStdStr("Failed to get domain option: ") + option_name(index) + ".",
                       kOtherErrorCategory);
        // The caller cannot tell this 0 from a stored 0; the failure shows in the log.
        return 0;
    }
}

CStdStr COptionManager::GetOptionStr(int index) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_varOptions.GetOptionStr(index);
    } catch (const std::exception&) {
        AddToDomainLog(CStdStr("Failed to get domain option: ") + option_name(index) + ".",
                       kOtherErrorCategory);
        return CStdStr();
    }
}

// Also true when m_varOptions.SetOption returns false: SaveChange then has nothing to write and
// counts that as success.
bool COptionManager::SetOption(int index, OptionValue value) {
    return SaveChange([&] { return m_varOptions.SetOption(index, std::move(value)); },
                      CStdStr("Failed to set domain option: ") + option_name(index) + ".");
}

void COptionManager::CheckValue(int index, int32_t& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_varOptions.CheckValue(index, value);
}

// Clears options and lists but leaves the transfer limits and counters as they are.
void COptionManager::ResetOpt() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_varOptions.ResetOpt();
        m_vecBlockedIp.clear();
        m_vecWhiteList.clear();
        m_vecFileMask.clear();
        m_vecSfvDir.clear();
    } catch (const std::exception&) {
    }
}

// Holds m_mutex over both steps, so other threads do not see the cleared options before the
// defaults are in. ResetOpt locks it again, which works because the mutex is recursive.
void COptionManager::SetDefaultOption() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ResetOpt();
        m_varOptions.SetDefaultOption();
    } catch (const std::exception&) {
    }
}

// Fills just the content and notes it is given and touches no member, so LoadOptXML can drop a
// half-read result when an exception comes.
void COptionManager::ReadSettings(const TiXmlElement& root, SettingsContent& content,
                                  std::vector<COptionLoadNote>& notes) {
    // The defaults come first, so an option that LoadOptions does not set ends at its default and
    // not at the value in memory.
    content.Options.SetDefaultOption();
    content.Options.LoadOptions(root, &notes);
    for (const TiXmlElement* element = root.FirstChildElement("Blocked_Ip"); element;
         element = element->NextSiblingElement("Blocked_Ip")) {
        CBlockedIp entry;
        entry.Ip = child_text(*element, "Ip");
        // Without a Refuse element the entry keeps the default of CBlockedIp. An element that is
        // present but empty goes through g_StrToBool with false as the fallback.
        if (element->FirstChildElement("Refuse")) {
            entry.Refuse = g_StrToBool(child_text(*element, "Refuse"), false);
        }
        entry.Comment = child_text(*element, "Comment");
        content.BlockedIp.push_back(entry);
    }
    for (const TiXmlElement* element = root.FirstChildElement("Whitelist_Ip"); element;
         element = element->NextSiblingElement("Whitelist_Ip")) {
        CWhitelistIp entry;
        entry.Ip = child_text(*element, "Ip");
        entry.Comment = child_text(*element, "Comment");
        content.WhiteList.push_back(entry);
    }
    for (const TiXmlElement* element = root.FirstChildElement("File_Mask"); element;
         element = element->NextSiblingElement("File_Mask")) {
        CFileMask entry;
        entry.Mask = child_text(*element, "Mask");
        if (element->FirstChildElement("Refuse")) {
            entry.Refuse = g_StrToBool(child_text(*element, "Refuse"), false);
        }
        content.FileMask.push_back(entry);
    }
    for (const TiXmlElement* element = root.FirstChildElement("Sfv_Check"); element;
         element = element->NextSiblingElement("Sfv_Check")) {
        // Normalised as in UpdateSfvDirList and AddSfvDir, so directories have the same form
        // whether they come from the file or from a caller.
        CStdStr directory = child_text(*element, "Directory");
        g_NormalizeDir(directory);
        content.SfvDir.push_back(directory);
    }
}

// A field missing from the block keeps the value that limit came in with, so the caller has to
// fill limit beforehand.
void COptionManager::ReadTransferLimit(const TiXmlElement& block, CTransferLimit& limit) {
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        if (!block.FirstChildElement(field.Name)) {
            continue;
        }
        const CStdStr text = child_text(block, field.Name);
        // A table entry with a FlagMember is a flag; otherwise its NumberMember is used. The two
        // are member pointers, so this one loop serves the whole table.
        if (field.FlagMember) {
            limit.*field.FlagMember = g_StrToBool(text, false);
        } else {
            limit.*field.NumberMember = g_StrToInt64(text, 0);
        }
    }
}

// Replaces options and lists with what the file says and returns false, with the old ones still in
// place, when it cannot be read or has the wrong root. Messages are collected under m_mutex and
// logged after its release, and the passive ports are repaired last.
bool COptionManager::LoadOptXML() {
    if (!g_DirValid(m_strDomain, "")) {
        return false;
    }
    const CStdStr path = GetSettingsPath();
    // A write in flight would otherwise be read back as an edit from outside.
    std::lock_guard<std::recursive_mutex> write(m_writeMutex);
    bool loaded = false;
    CStdStr problem;
    std::vector<COptionLoadNote> notes;
    try {
        // Held from the read to the swap: a save made meanwhile would otherwise be undone by
        // the older text this load read.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        TiXmlDocument doc;
        const TiXmlElement* root = nullptr;
        if (g_LoadXmlFile(doc, path)) {
            root = doc.RootElement();
            if (!root || root->ValueStr() != kRootName) {
                problem = path + " has no " + kRootName + " root element.";
            }
        } else {
            problem = path + " cannot be read (" + g_XmlErrorText(doc) + ").";
        }
        // Checked again because a root with the wrong name is still a non-null pointer at this
        // point.
        if (root && root->ValueStr() == kRootName) {
            // Everything is read aside and swapped in at once, so readers never meet the
            // defaults or half-filled lists of a load in progress, and a broken file changes
            // nothing.
            SettingsContent content;
            ReadSettings(*root, content, notes);
            m_varOptions = std::move(content.Options);
            m_vecBlockedIp = std::move(content.BlockedIp);
            m_vecWhiteList = std::move(content.WhiteList);
            m_vecFileMask = std::move(content.FileMask);
            m_vecSfvDir = std::move(content.SfvDir);
            // A file without this block changes neither the limits nor the counters in memory.
            if (const TiXmlElement* block = root->FirstChildElement(kTransferLimitName)) {
                CTransferLimit from_file = m_TransferLimit;
                ReadTransferLimit(*block, from_file);
                // A counter the file holds as it was last stored has counted on in memory
                // since; only one the operator changed in the file replaces it.
                const CTransferLimit counted = m_TransferLimit;
                const CTransferLimit stored = m_StoredTransferLimit;
                // Taken before the counters are merged below: this member has to show what the
                // file holds, not what memory has counted since.
                m_StoredTransferLimit = from_file;
                for (const t_TransferLimitField& field : g_TransferLimitFields) {
                    // With 100 stored and 150 counted in memory, a file that still says 100 keeps
                    // 150, while a file edited to 0 resets the counter to 0. Fields of other kinds
                    // come from the file in both cases.
                    if (field.FieldKind == t_TransferLimitField::Counter &&
                        from_file.*field.NumberMember == stored.*field.NumberMember) {
                        from_file.*field.NumberMember = counted.*field.NumberMember;
                    }
                }
                m_TransferLimit = from_file;
            }
            m_strLoadError.clear();
            loaded = true;
        }
    } catch (const std::exception&) {
        loaded = false;
        problem = path + " cannot be read.";
    }
    if (!loaded) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_strLoadError = problem;
        }
        // Blocks the later saves from overwriting the file. m_bLoaded is left as it is, so a
        // manager that read the file earlier goes on with those settings.
        m_bFileUnreadable = true;
        AddToDomainLog("Failed to load domain options.", kFileErrorCategory);
        return false;
    }
    // Must be cleared before RepairPassivePorts runs, because StoreRepairedValue does not write
    // while it is set.
    m_bFileUnreadable = false;
    m_bLoaded = true;
    bool maximum_refused = false;
    for (const COptionLoadNote& note : notes) {
        AddToSystemLog(g_OptionLoadNoteText(OptionTable::Domain, path, note));
        // Remembers that the file's maximum was refused, so the value now in memory did not come
        // from the file.
        maximum_refused |= note.Refused && note.Index == DomainOption::Max_Passive_Port;
    }
    RepairPassivePorts(maximum_refused);
    return true;
}

// LoadOptXML sets m_bLoaded itself, so after one success later calls return without touching the
// file.
bool COptionManager::EnsureLoaded() {
    return g_EnsureOptionFileLoaded(m_bLoaded, GetSettingsPath(), m_FileTime,
                                    [this] { return LoadOptXML(); });
}

CStdStr COptionManager::LoadError() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Covers failures that left no text, such as the exception path of the constructor, which sets
    // just m_bFileUnreadable. Without any failure the result is empty.
    if (m_strLoadError.empty() && (m_bFileUnreadable || !m_bLoaded)) {
        return GetSettingsPath() + " cannot be read.";
    }
    return m_strLoadError;
}

// Unlike AddToDomainLog, this writes at once even during construction.
void COptionManager::AddToSystemLog(const CStdStr& text) {
    CSingletonBase<CSystemLog>::instance()->AddLog(2, text);
}

// Called after a successful load to bring the port range in order. With a minimum of 5000 and a
// maximum of 4000 from the file, the minimum becomes 4000; if the file's maximum was refused and
// 4000 is just what memory holds, the maximum becomes 5000.
void COptionManager::RepairPassivePorts(bool maximum_refused) {
    const int32_t min_port = GetOptionVal(DomainOption::Min_Passive_Port);
    const int32_t max_port = GetOptionVal(DomainOption::Max_Passive_Port);
    if (max_port < min_port) {
        // The value the file really gave wins over one it did not.
        const int changed =
            maximum_refused ? DomainOption::Max_Passive_Port : DomainOption::Min_Passive_Port;
        const int32_t port = maximum_refused ? min_port : max_port;
        CStdStr line;
        line.Format("%s: Min_Passive_Port %d is above Max_Passive_Port %d; both are now %d.",
                    GetSettingsPath().c_str(), min_port, max_port, port);
        AddToSystemLog(line);
        StoreRepairedValue(changed, port);
        return;
    }
    // Port forwarding opens ten ports from the minimum.
    if (GetOptionVal(DomainOption::Enable_UPnP_For_Passive_Ports) == 1 &&
        GetOptionVal(DomainOption::Passive_Type) != 0) {
        // Nine above the minimum makes ten ports: 50000 gives 50009. Near the top the range is
        // cut, so 65530 gives 65535 and six ports. The sum is done in 64 bits so that it cannot
        // overflow.
        const int64_t last = static_cast<int64_t>(min_port) + 9;
        StoreRepairedValue(DomainOption::Max_Passive_Port,
                           static_cast<int32_t>(last > 65535 ? 65535 : last));
    }
}

// Changes one option in memory and patches just that element in the file, which spares the
// operator's layout. Unlike SaveChange it keeps the new value in memory when the write fails.
void COptionManager::StoreRepairedValue(int index, int32_t value) {
    bool saved = true;
    {
        std::lock_guard<std::recursive_mutex> write(m_writeMutex);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // False from SetOption ends the repair without a write or a message.
        if (!m_varOptions.SetOption(index, value)) {
            return;
        }
        // The value is read back from m_varOptions, so the file gets what the option really holds
        // after SetOption.
        saved = !m_bFileUnreadable &&
                g_SaveOptionValues(GetSettingsPath(), kRootName,
                                   {{std::string(option_name(index)),
                                     std::to_string(m_varOptions.GetOptionVal(index))}},
                                   m_FileTime);
    }
    // The repair holds either way; the next load makes it again.
    if (!saved) {
        AddToDomainLog("The repaired " + option_name(index) + " could not be written to " +
                           GetSettingsPath() + ".",
                       kFileErrorCategory);
    }
}

// Takes no lock itself: the caller must hold m_mutex for the copy to be consistent. The transfer
// limit is not part of it and has to be copied under the same lock.
COptionManager::SettingsContent COptionManager::CurrentContent() const {
    SettingsContent content;
    content.Options = m_varOptions;
    content.BlockedIp = m_vecBlockedIp;
    content.WhiteList = m_vecWhiteList;
    content.FileMask = m_vecFileMask;
    content.SfvDir = m_vecSfvDir;
    return content;
}

// Works from the copies it is given and not from the members, so UpdateOptXML can call it without
// holding m_mutex. Element names have to match those in ReadSettings, or a saved entry is lost at
// the next load.
void COptionManager::WriteSettings(TiXmlElement& root, const SettingsContent& content,
                                   const CTransferLimit& limit) {
    content.Options.StoreOptions(root);

    TiXmlElement block(kTransferLimitName);
    // Uses the same table as ReadTransferLimit, so a field added there is both written and read.
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        if (field.FlagMember) {
            add_text_element(block, field.Name, bool_text(limit.*field.FlagMember));
        } else {
            add_text_element(block, field.Name, g_Int64ToStr(limit.*field.NumberMember, "0"));
        }
    }
    // The root takes a copy, so a field added to block after this line would not reach the file.
    root.InsertEndChild(block);

    // One element per entry in list order; ReadSettings appends them in that order, so the order
    // survives a reload.
    for (const CBlockedIp& entry : content.BlockedIp) {
        TiXmlElement element("Blocked_Ip");
        add_text_element(element, "Ip", entry.Ip);
        add_text_element(element, "Refuse", bool_text(entry.Refuse));
        add_text_element(element, "Comment", entry.Comment);
        root.InsertEndChild(element);
    }
    for (const CWhitelistIp& entry : content.WhiteList) {
        TiXmlElement element("Whitelist_Ip");
        add_text_element(element, "Ip", entry.Ip);
        add_text_element(element, "Comment", entry.Comment);
        root.InsertEndChild(element);
    }
    for (const CFileMask& entry : content.FileMask) {
        TiXmlElement element("File_Mask");
        add_text_element(element, "Mask", entry.Mask);
        add_text_element(element, "Refuse", bool_text(entry.Refuse));
        root.InsertEndChild(element);
    }
    for (const CStdStr& directory : content.SfvDir) {
        TiXmlElement element("Sfv_Check");
        add_text_element(element, "Directory", directory);
        root.InsertEndChild(element);
    }
}

// Both callers hold m_writeMutex, which makes the write and the recording of its time in
// m_FileTime one step for ReloadIfChanged.
bool COptionManager::WriteSettingsFile(const SettingsContent& content,
                                       const CTransferLimit& limit) {
    return g_SaveOptionFile(
        GetSettingsPath(), kRootName, kDescription,
        [&](TiXmlElement& root) { WriteSettings(root, content, limit); }, m_FileTime);
}

// Needs m_mutex held and the limit that went into the file, not the present one. If 500 was
// written and memory has reached 520 by then, 500 is noted as stored and m_bUnsaved stays true, so
// the rest is written later.
void COptionManager::NoteWritten(const CTransferLimit& limit) {
    m_StoredTransferLimit = limit;
    m_bCountersUnstored = false;
    // The accounting may have counted on while the copy was written.
    m_bUnsaved = m_TransferLimit != limit;
}

// Copies the settings under m_mutex and writes them after releasing it, so readers and the traffic
// accounting do not wait for the disk. m_writeMutex is held throughout and keeps other saves and
// loads out.
bool COptionManager::UpdateOptXML() {
    if (!g_DirValid(m_strDomain, "")) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> write(m_writeMutex);
    // Memory may hold defaults or older settings here, and writing them would replace the text the
    // operator still has to mend.
    if (m_bFileUnreadable) {
        AddToDomainLog(
            "The domain option file cannot be read; it is not written over until it "
            "is mended.",
            kFileErrorCategory);
        return false;
    }
    SettingsContent content;
    CTransferLimit limit;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        content = CurrentContent();
        limit = m_TransferLimit;
    }
    const bool saved = WriteSettingsFile(content, limit);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (saved) {
            NoteWritten(limit);
        } else {
            // Tried again by the saver and at the close.
            m_bUnsaved = true;
        }
    }
    if (!saved) {
        AddToDomainLog(WriteFailureText(), kFileErrorCategory);
    }
    return saved;
}

// Has to be called on the thread that made the failed save and before it saves again, since the
// error is kept per thread.
CStdStr COptionManager::WriteFailureText() const {
    // A failed save always leaves its cause as the thread's last save error.
    return "The domain option file " + GetSettingsPath() +
           " could not be written: " + g_SaveErrorText(g_XmlSaveError()) + ".";
}

// Runs change, writes the file and restores the earlier state if the write fails. Both locks are
// held from the copy to the end of the write, so no other thread reads a value that is then taken
// back. A false result means that the change was not saved.
bool COptionManager::SaveChange(const std::function<bool()>& change, const CStdStr& failure_text) {
    bool saved = true;
    try {
        std::lock_guard<std::recursive_mutex> write(m_writeMutex);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        SettingsContent before = CurrentContent();
        const CTransferLimit limit_before = m_TransferLimit;
        // Nothing changed, so there is nothing to write, and the caller gets success.
        if (!change()) {
            return true;
        }
        // Memory already holds the change here, so CurrentContent gives the new state. An
        // unreadable file or an invalid domain name counts as a failed write and leads to the same
        // restore.
        saved = !m_bFileUnreadable && g_DirValid(m_strDomain, "") &&
                WriteSettingsFile(CurrentContent(), m_TransferLimit);
        if (!saved) {
            m_varOptions = std::move(before.Options);
            m_vecBlockedIp = std::move(before.BlockedIp);
            m_vecWhiteList = std::move(before.WhiteList);
            m_vecFileMask = std::move(before.FileMask);
            m_vecSfvDir = std::move(before.SfvDir);
            m_TransferLimit = limit_before;
        } else {
            // The limits were written along with the rest, so counters waiting for the saver are
            // stored now too.
            NoteWritten(m_TransferLimit);
        }
    } catch (const std::exception&) {
        AddToDomainLog(failure_text, kOtherErrorCategory);
        return false;
    }
    if (!saved && m_bFileUnreadable) {
        // No write was tried in this case, so the cause is noted by hand; a failed save is
        // expected to leave one for the thread.
        g_NoteXmlSaveError(EBADMSG);
        AddToDomainLog(
            "The domain option file cannot be read; it is not written over until it "
            "is mended.",
            kFileErrorCategory);
    } else if (!saved) {
        AddToDomainLog(WriteFailureText(), kFileErrorCategory);
    }
    return saved;
}

void COptionManager::GetTransferLimit(CTransferLimit& limit, bool forAdmin) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    limit = m_TransferLimit;
    // Remembers what the administrator was shown. UpdateTransferLimit compares the returned
    // counters with this copy to see which ones were edited.
    if (forAdmin) {
        m_AdminTransferLimit = m_TransferLimit;
    }
}

bool COptionManager::UpdateTransferLimit(CTransferLimit& limit, bool fromAdmin,
                                         int64_t counterUnit) {
    // The unit is a divisor below, so zero must not get through.
    if (counterUnit < 1) {
        counterUnit = 1;
    }
    // This caller's whole limit replaces the one in memory. It is marked as unsaved and not
    // written here, so the call cannot report a failed write.
    if (!fromAdmin) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_TransferLimit = limit;
        m_bUnsaved = true;
        return true;
    }
    return SaveChange(
        [&] {
            for (const t_TransferLimitField& field : g_TransferLimitFields) {
                if (field.FlagMember) {
                    m_TransferLimit.*field.FlagMember = limit.*field.FlagMember;
                } else if (field.FieldKind != t_TransferLimitField::Counter ||
                           limit.*field.NumberMember / counterUnit !=
                               m_AdminTransferLimit.*field.NumberMember / counterUnit) {
                    m_TransferLimit.*field.NumberMember = limit.*field.NumberMember;
                }
            }
            // The page's save is written even when it changed nothing, as it always was.
            return true;
        },
        "Failed to update domain transfer limit.");
}

// Copies counters and the reset time but no limits or flags, so an administrator's change made in
// the meantime is not undone by the older copy the accounting holds.
void COptionManager::UpdateTransferCounters(const CTransferLimit& limit) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const t_TransferLimitField& field : g_TransferLimitFields) {
        if (field.FieldKind == t_TransferLimitField::Counter) {
            m_TransferLimit.*field.NumberMember = limit.*field.NumberMember;
        }
    }
    m_TransferLimit.Transfer_Limit_Reset_Time = limit.Transfer_Limit_Reset_Time;
    m_bUnsaved = true;
}

// Holds m_writeMutex from the check to the end of the save, so another save cannot come in
// between. m_mutex is released before UpdateOptXML, which writes to disk without it. True also
// when nothing was waiting.
bool COptionManager::StoreTransferCounters() {
    std::lock_guard<std::recursive_mutex> write(m_writeMutex);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_bUnsaved) {
            return true;
        }
    }
    const bool saved = UpdateOptXML();
    if (!saved) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Set by a failed store here and cleared by NoteWritten after a successful write of any
        // kind.
        m_bCountersUnstored = true;
    }
    return saved;
}

// True as soon as memory is ahead of the file, which is normal between two stores.
bool COptionManager::TransferCountersUnsaved() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bUnsaved;
}

// True after a store was tried and failed, unlike TransferCountersUnsaved, which also covers
// counters not yet tried.
bool COptionManager::TransferCountersUnstored() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bCountersUnstored;
}

// Gives the limits as last read from or written to the file, which may be behind the counters in
// memory.
void COptionManager::GetStoredTransferLimit(CTransferLimit& limit) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    limit = m_StoredTransferLimit;
}

// Hands out a copy made under the lock, so the caller can walk it freely and its changes reach the
// settings just through UpdateBlockIpList.
void COptionManager::GetBlockIpList(std::vector<CBlockedIp>& list) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        list = m_vecBlockedIp;
    } catch (const std::exception&) {
        AddToDomainLog("Failed to get domain blockip option.", kOtherErrorCategory);
    }
}

bool COptionManager::UpdateBlockIpList(const std::vector<CBlockedIp>& list) {
    return SaveChange(
        [&] {
            m_vecBlockedIp = list;
            return true;
        },
        "Failed to update domain blockip option.");
}

// Appends without looking for an equal entry, so adding the same address twice stores it twice.
// The whole file is written for the one entry.
bool COptionManager::AddBlockIp(const CBlockedIp& entry) {
    return SaveChange(
        [&] {
            m_vecBlockedIp.push_back(entry);
            return true;
        },
        "Failed to add domain blockip option.");
}

void COptionManager::GetWhiteList(std::vector<CWhitelistIp>& list) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        list = m_vecWhiteList;
    } catch (const std::exception&) {
        AddToDomainLog("Failed to get domain whitelist option.", kOtherErrorCategory);
    }
}

bool COptionManager::UpdateWhiteList(const std::vector<CWhitelistIp>& list) {
    return SaveChange(
        [&] {
            m_vecWhiteList = list;
            return true;
        },
        "Failed to update domain whitelist option.");
}

void COptionManager::GetFileMaskList(std::vector<CFileMask>& list) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        list = m_vecFileMask;
    } catch (const std::exception&) {
        AddToDomainLog("Failed to get domain filemask option.", kOtherErrorCategory);
    }
}

bool COptionManager::UpdateFileMaskList(const std::vector<CFileMask>& list) {
    return SaveChange(
        [&] {
            m_vecFileMask = list;
            return true;
        },
        "Failed to update domain filemask option.");
}

// As with AddBlockIp, a mask that is already listed is added again.
bool COptionManager::AddFileMask(const CFileMask& entry) {
    return SaveChange(
        [&] {
            m_vecFileMask.push_back(entry);
            return true;
        },
        "Failed to add domain filemask option.");
}

void COptionManager::GetSfvDirList(std::vector<CStdStr>& list) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        list = m_vecSfvDir;
    } catch (const std::exception&) {
        AddToDomainLog("Failed to get domain SFV directory option.", kOtherErrorCategory);
    }
}

bool COptionManager::UpdateSfvDirList(const std::vector<CStdStr>& list) {
    return SaveChange(
        [&] {
            // Normalises a copy first, so an exception from g_NormalizeDir leaves m_vecSfvDir
            // unchanged.
            std::vector<CStdStr> normalised(list);
            for (CStdStr& directory : normalised) {
                g_NormalizeDir(directory);
            }
            m_vecSfvDir = std::move(normalised);
            return true;
        },
        "Failed to update domain SFV directory option.");
}

bool COptionManager::AddSfvDir(const CStdStr& directory) {
    return SaveChange(
        [&] {
            CStdStr normalised(directory);
            g_NormalizeDir(normalised);
            m_vecSfvDir.push_back(normalised);
            return true;
        },
        "Failed to add domain SFV directory option.");
}

// Hands out the ports of the range in turn: with 5000 to 5002 the results run 5000, 5001, 5002,
// 5000. The lock covers the whole step, so two threads do not get the same turn; GetOptionVal
// locks it again, which the recursive mutex allows.
int32_t COptionManager::GetPassivePort() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_nPassivePort;
    const int32_t min_port = GetOptionVal(DomainOption::Min_Passive_Port);
    // Also catches a range that moved since the last call, for example through a reload: the count
    // then starts again at the new minimum.
    if (m_nPassivePort < min_port ||
        m_nPassivePort > GetOptionVal(DomainOption::Max_Passive_Port)) {
        m_nPassivePort = min_port;
    }
    return m_nPassivePort;
}

void COptionManager::AddToDomainLog(const CStdStr& text, int category) {
    // Construction and Close run under the registry's lock, where looking up the domain log
    // could deadlock against a domain log whose release waits for this manager. Failures met
    // while constructing are written by the first reload check; at Close the domain log has
    // already been released.
    if (m_bClosing) {
        return;
    }
    if (m_bConstructing) {
        m_vecDeferredLog.emplace_back(category, text);
        return;
    }
    // A log that is missing or fails must not break the caller, which is often already handling a
    // failure, so the message is dropped.
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(*this, category, text);
        }
    } catch (const std::exception&) {
    }
}
