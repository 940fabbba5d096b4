#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/account_rules.h"
#include "config/ip_rule.h"
#include "config/option_file.h"
#include "config/option_table.h"
#include "config/periodic_timer.h"
#include "config/server_records.h"
#include "core/registry.h"
#include "core/std_string.h"

class TiXmlElement;

// The named records and lists kept beside the server-wide options. Maps are keyed by the
// record's Name (Host for gateways), compared byte by byte; that is also the file order.
struct CGlobalRecords {
    std::map<std::string, CSSLCertificate> SslCertificates;
    std::map<std::string, CSSHKey> SshKeys;
    std::map<std::string, CGateway> Gateways;
    std::map<std::string, CSMTPServer> SmtpServers;
    std::vector<CBlockedIp> BlockedIps;
    std::vector<CFileMask> FileMasks;
};

// The process-wide store of the server-wide options and records, kept in "Data/settings.xml".
// Every change rewrites the file; a file changed from outside is read again by a periodic check.
class CGlobalOptionManager : public CSingletonBase<CGlobalOptionManager> {
public:
    static constexpr const char* kDefaultSslName = "tulf_default_ssl";
    static constexpr const char* kDefaultSshName = "tulf_default_ssh";

    CGlobalOptionManager();
    ~CGlobalOptionManager() override;

    // Writes the settings file, then deletes the store.
    void Close() override;

    // Integer options to 0, text options to "", records and lists emptied except the gateways
    // (their records own the running links).
    void ResetOpt();
    // ResetOpt, then the table defaults and the two default records.
    void SetDefaultOption();

    // Reads the settings file into a fresh store and puts it in place only when the file could be
    // read; otherwise the values held stay, the answer is false and the file is not written over
    // until a later load reads it. Values clamped or refused are named in the system log.
    bool LoadOptXML();
    // Writes the whole settings file; the answer is the save's. False without writing while the
    // file on disk could not be read.
    bool UpdateOptXML();
    // True when the store holds what the settings file says (or the defaults of a new
    // installation), so domains may serve on it. A store that never read its file tries again.
    bool EnsureLoaded();
    // Why the last load failed, with the file, line and column; "" after a good load.
    CStdStr LoadError();

    int32_t GetOptionVal(int index);
    CStdStr GetOptionStr(int index);
    // Stores the value and writes the file unless it equals the value held (or an integer option
    // is given a text that is no number). False only when the file could not be written; the
    // option then keeps the value it held.
    bool SetOption(int index, OptionValue value);
    void CheckValue(int index, int32_t& value);

    void AddToSysLog(const CStdStr& text, int category);

    // Runs work(records) under the store lock; the record list operations go through here.
    template <typename Work>
    auto WithRecords(Work&& work) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return std::forward<Work>(work)(m_Records);
    }
    std::recursive_mutex& GetMutex() { return m_mutex; }

    // The change check runs 1 second after construction and then once per interval.
    void SetReloadInterval(std::chrono::milliseconds interval);

    // g_GetAppPath() + "Data/settings.xml" (the installation path ends in a slash).
    static CStdStr SettingsPath();

private:
    void handle_timer_reload();
    // moved gets a line for each file that is read from where the installation now stands
    // (follow_moved_installation).
    bool read_settings(COptionValues& options, CGlobalRecords& records,
                       std::vector<COptionLoadNote>& notes, std::vector<CStdStr>& moved,
                       CStdStr& problem);
    static void add_default_records(CGlobalRecords& records);
    static void read_records(const TiXmlElement& root, CGlobalRecords& records);
    // An installation copied to another place has a settings file of an older release that
    // names its own certificate and key files where it stood before. Where the default files
    // show such a place, each certificate or key file under it that is gone is read from the
    // same place in this installation when the file is there; moved names each.
    static void follow_moved_installation(CGlobalRecords& records, std::vector<CStdStr>& moved);
    void write_records(TiXmlElement& root) const;

    std::recursive_mutex m_mutex;
    COptionFileTime m_FileTime;
    COptionValues m_varOptions;
    CGlobalRecords m_Records;
    CPeriodicTimer m_timer_reload;
    std::atomic<bool> m_bLoaded{false};
    // The file on disk is the operator's to mend: no save replaces it while this is set.
    std::atomic<bool> m_bFileUnreadable{false};
    // Set by Close: the last write's line then makes no closed log anew.
    std::atomic<bool> m_bClosing{false};
    CStdStr m_strLoadError;
};
