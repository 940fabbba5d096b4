#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "config/ip_rule.h"
#include "config/option_file.h"
#include "config/option_table.h"
#include "config/periodic_timer.h"
#include "core/registry.h"
#include "core/std_string.h"

// The process-wide store of the administration site's options and block list, kept in
// "Data/_ADMINISTRATOR/settings.xml". A file changed from outside is read again by a periodic
// check, which moves the administration listener when its port, TLS switch or address changed.
class CAdminOptionManager : public CSingletonBase<CAdminOptionManager> {
public:
    // Restarts the administration listener (port, secure, listening address; "" for every
    // address); true when the listener now runs with these values. Installed by the domain
    // manager, which the configuration layer cannot call itself.
    using ListenerRestarter = std::function<bool(int port, bool secure, const CStdStr& address)>;

    CAdminOptionManager();
    ~CAdminOptionManager() override;

    // Writes the settings file, then deletes the store.
    void Close() override;

    // Integer options to 0, text options to "", block list emptied.
    void ResetOpt();
    // ResetOpt, then every option to its table default.
    void SetDefaultOption();

    int32_t GetOptionVal(int index);
    CStdStr GetOptionStr(int index);
    // Stores the value and writes the file unless it equals the value held (or an integer option
    // is given a text that is no number). False only when the file could not be written.
    bool SetOption(int index, OptionValue value);
    void CheckValue(int index, int32_t& value);

    void GetBlockIpList(std::vector<CBlockedIp>& list);
    bool UpdateBlockIpList(const std::vector<CBlockedIp>& list);
    bool AddBlockIp(const CBlockedIp& entry);

    // Reads the settings file into a fresh store and puts it in place only when the file could be
    // read; otherwise the values held stay, the answer is false and the file is not written over
    // until a later load reads it. Values clamped or refused are named in the system log.
    bool LoadOptXML();
    // Writes the whole settings file; the answer is the save's. False without writing while the
    // file on disk could not be read.
    bool UpdateOptXML();
    // True when the store holds what the settings file says (or the defaults of a new
    // installation), so the site may open on it. A store that never read its file tries again.
    bool EnsureLoaded();
    // Why the last load failed, with the file, line and column; "" after a good load.
    CStdStr LoadError();

    void AddToAdminLog(const CStdStr& text, int category);

    void SetListenerRestarter(ListenerRestarter restarter);
    // The change check runs 1 second after construction and then once per interval.
    void SetReloadInterval(std::chrono::milliseconds interval);

    // g_GetAppPath() + "Data/_ADMINISTRATOR/settings.xml".
    static CStdStr SettingsPath();

private:
    void handle_timer_reload();

    std::recursive_mutex m_mutex;
    COptionFileTime m_FileTime;
    COptionValues m_varOptions;
    std::vector<CBlockedIp> m_vecBlockedIp;
    ListenerRestarter m_restarter;
    CPeriodicTimer m_timer_reload;
    std::atomic<bool> m_bLoaded{false};
    // The file on disk is the operator's to mend: no save replaces it while this is set.
    std::atomic<bool> m_bFileUnreadable{false};
    // Set by Close: the last write's line then makes no closed log anew.
    std::atomic<bool> m_bClosing{false};
    CStdStr m_strLoadError;
};
