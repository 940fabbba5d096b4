#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "config/account_rules.h"
#include "config/ip_rule.h"
#include "config/option_file.h"
#include "config/option_table.h"
#include "config/transfer_limit.h"
#include "core/registry.h"
#include "core/std_string.h"

class TiXmlElement;

// The options of one domain with its transfer limit and its block list, white list, file masks
// and SFV-checked directories. All of it lives in Data/<domain>/settings.xml, which is rewritten
// after every change and read again when it was changed from outside.
class COptionManager : public CMultiBase<COptionManager> {
public:
    // The periods of the reload check and of the close poll; tests shorten them.
    struct Timing {
        std::chrono::milliseconds FirstCheck{1000};
        std::chrono::milliseconds CheckPeriod{300000};
        std::chrono::milliseconds ClosePoll{100};
    };

    explicit COptionManager(const CStdStr& domain);
    COptionManager(const CStdStr& domain, const Timing& timing);
    ~COptionManager() override;

    // Saves the store when something is not on disk yet (the accounting's running record, a
    // change whose save failed), stops the reload check and deletes the manager once no reload
    // handler is pending. The caller does not use the manager afterwards.
    void Close() override;

    void handle_close(const boost::system::error_code& error);
    void handle_timer_reload(const boost::system::error_code& error);

    // Loads the file when its modification time is later than the one recorded at the last save.
    // True when it was loaded.
    bool ReloadIfChanged();

    int32_t GetOptionVal(int index);
    CStdStr GetOptionStr(int index);
    // Stores the value (integers clamped to the option's range) and rewrites the file, unless
    // the value is already held or refused. False only when the file could not be written; the
    // option then keeps its old value.
    bool SetOption(int index, OptionValue value);
    void CheckValue(int index, int32_t& value);
    // Options to 0 or "" and the four lists emptied; the transfer limit stays.
    void ResetOpt();
    // Options to the table defaults and the four lists emptied; the transfer limit stays.
    void SetDefaultOption();

    // Reads the settings file. The store changes only when the whole file was read: a file that
    // is missing, does not parse or lacks its root leaves every value as it was, and is not
    // written over until a later load reads it. Values that had to be clamped or refused are
    // named in the system log.
    bool LoadOptXML();
    // Writes the whole store to the settings file. False, and logged, when it did not reach the
    // disk or when the file on disk could not be read at its last load. The file is written from
    // a copy, without the store's lock, so the accounting does not wait for the disk.
    bool UpdateOptXML();
    // True when the store holds what its settings file says (or the defaults of a new domain),
    // so the domain may serve on it. A store that never read its file tries once more first.
    bool EnsureLoaded();
    // Why the last load failed, with the file, line and column; "" after a good load.
    CStdStr LoadError();

    // forAdmin also keeps the copy as the snapshot that a later administration edit is compared
    // with.
    void GetTransferLimit(CTransferLimit& limit, bool forAdmin);
    // Without fromAdmin: the accounting's running record, kept in memory until the next save.
    // With fromAdmin: an edit of the administration pages, which replaces a counter only when the
    // page changed it, so bytes counted since the page was read are not lost; the file is saved.
    // Pages see counters in whole units of counterUnit bytes, so a counter counts as unchanged
    // when it names the same whole unit as the snapshot. False when the file could not be
    // written; the limit then stays as it was.
    bool UpdateTransferLimit(CTransferLimit& limit, bool fromAdmin, int64_t counterUnit = 1);
    // The server's own counting: only the counters and the reset time of limit are taken, so
    // switches and maxima an administrator saved since limit was read stay as saved.
    void UpdateTransferCounters(const CTransferLimit& limit);
    // Writes the file when the accounting's running record is not on disk yet (the periodic
    // saver's step). True when the file holds the record now. A failed write holds the record as
    // unstored (TransferCountersUnstored) until a write of the file succeeds.
    bool StoreTransferCounters();
    bool TransferCountersUnstored();
    // The running record of the counters is not on disk yet.
    bool TransferCountersUnsaved();
    // The record as the settings file holds it: as last read or written.
    void GetStoredTransferLimit(CTransferLimit& limit);

    // The list changes answer false when the file could not be written; the list then stays as
    // it was.
    void GetBlockIpList(std::vector<CBlockedIp>& list);
    bool UpdateBlockIpList(const std::vector<CBlockedIp>& list);
    bool AddBlockIp(const CBlockedIp& entry);
    void GetWhiteList(std::vector<CWhitelistIp>& list);
    bool UpdateWhiteList(const std::vector<CWhitelistIp>& list);
    void GetFileMaskList(std::vector<CFileMask>& list);
    bool UpdateFileMaskList(const std::vector<CFileMask>& list);
    bool AddFileMask(const CFileMask& entry);
    void GetSfvDirList(std::vector<CStdStr>& list);
    bool UpdateSfvDirList(const std::vector<CStdStr>& list);
    bool AddSfvDir(const CStdStr& directory);

    // The passive ports in turn from Min_Passive_Port to Max_Passive_Port, then from the minimum
    // again; whether a port is free is not tested.
    int32_t GetPassivePort();

    // Writes a failure to the domain's log. Call it without holding m_mutex.
    void AddToDomainLog(const CStdStr& text, int category);

    // Data/<domain>/settings.xml under the installation directory.
    CStdStr GetSettingsPath() const;

private:
    // What one settings file holds besides the transfer limit, read while the store stays
    // untouched.
    struct SettingsContent {
        COptionValues Options{OptionTable::Domain};
        std::vector<CBlockedIp> BlockedIp;
        std::vector<CWhitelistIp> WhiteList;
        std::vector<CFileMask> FileMask;
        std::vector<CStdStr> SfvDir;
    };

    static void ReadSettings(const TiXmlElement& root, SettingsContent& content,
                             std::vector<COptionLoadNote>& notes);
    // Only the fields present in the block change.
    static void ReadTransferLimit(const TiXmlElement& block, CTransferLimit& limit);
    static void WriteSettings(TiXmlElement& root, const SettingsContent& content,
                              const CTransferLimit& limit);
    // Expects m_mutex held.
    SettingsContent CurrentContent() const;
    // Writes the content to the settings file; expects m_writeMutex held.
    bool WriteSettingsFile(const SettingsContent& content, const CTransferLimit& limit);
    // The log line of a write of the settings file that just failed, with its cause.
    CStdStr WriteFailureText() const;
    // After a write that carried limit: the file holds it. Expects m_mutex held.
    void NoteWritten(const CTransferLimit& limit);
    // Makes a change of the store under its lock and writes the file. When the write fails the
    // store goes back to what it held before, so the domain never runs on a value its file
    // lacks. change answers whether it changed anything; no change writes nothing. An exception
    // from change is logged with failure_text.
    bool SaveChange(const std::function<bool()>& change, const CStdStr& failure_text);
    void RepairPassivePorts(bool maximum_refused);
    // Holds a value the load repaired and writes it into the operator's file alone.
    void StoreRepairedValue(int index, int32_t value);
    void AddToSystemLog(const CStdStr& text);
    void ArmReloadTimer(std::chrono::milliseconds delay);
    void ArmCloseTimer();

    // Orders the writes (and loads) of the settings file; taken before m_mutex, so that a write
    // made from a copy outside m_mutex is never overtaken by the write of an older copy.
    std::recursive_mutex m_writeMutex;
    std::recursive_mutex m_mutex;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer_reload;
    boost::asio::steady_timer m_timer_close;
    int32_t m_nPendingHandler = 0;
    COptionFileTime m_FileTime;
    CTransferLimit m_AdminTransferLimit;
    COptionValues m_varOptions{OptionTable::Domain};
    CTransferLimit m_TransferLimit;
    CTransferLimit m_StoredTransferLimit;
    // A write of the accounting's running record failed and no write succeeded since.
    bool m_bCountersUnstored = false;
    std::vector<CBlockedIp> m_vecBlockedIp;
    std::vector<CWhitelistIp> m_vecWhiteList;
    std::vector<CFileMask> m_vecFileMask;
    std::vector<CStdStr> m_vecSfvDir;
    int32_t m_nPassivePort = 0;
    Timing m_timing;
    bool m_bConstructing = true;
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bLoaded{false};
    // The file on disk is the operator's to mend: no save replaces it while this is set.
    std::atomic<bool> m_bFileUnreadable{false};
    CStdStr m_strLoadError;
    // The accounting's running record changed, or a save failed, since the last good save.
    bool m_bUnsaved = false;
    std::vector<std::pair<int, CStdStr>> m_vecDeferredLog;
};
