#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"

// What users booked that their account store has not taken, kept on the installation's own disk
// (Data/<domain>/kName, mode 0600, replaced whole and synced at each save) so that a stop while
// the store is down or hanging loses none of it, and applied once the store answers.
//
// An entry holds the counters the store should hold (Value) and every record it may hold now
// (Bases: the one it last gave or took, and those of writes whose outcome it could not tell).
// Applying is idempotent: a store already holding Value takes nothing; a store holding one of the
// bases takes Value; a record another writer changed since (a second node on the same database)
// gets the difference between Value and the latest base on top. Before a write of a user with an
// entry, the entry is saved with that write's counters as Value (see SetValue), so that a kill
// between the store's commit and the entry's removal leaves an entry whose Value the store holds.
class CBookingSpool {
public:
    static constexpr char kName[] = "bookings-kept.xml";

    struct Entry {
        CBookedCounters Value;
        std::vector<CBookedCounters> Bases;
        // When the entry was first kept, seconds since 1970.
        std::time_t Since = 0;
    };

    // The spool of the domain's folder; nothing is read until Load.
    explicit CBookingSpool(CStdStr path);

    // Reads the file; false when it exists and cannot be read (its entries are then unknown, and
    // the file is left as it is: a save would lose them).
    bool Load();
    // Writes every entry, or removes the file when there is none; true once that reached the
    // disk. Skipped when nothing changed since the last save that went through.
    bool Save();
    bool Readable() const { return m_bReadable; }
    const CStdStr& Path() const { return m_strPath; }
    // The store the entries were kept for, for a person; written with the file.
    void SetStoreDescription(const CStdStr& description) { m_strStore = description; }

    bool Empty() const { return m_entries.empty(); }
    std::vector<CStdStr> Names() const;
    const Entry* Find(const CStdStr& user_name) const;
    // Keeps what the user holds beyond `bases` (the records the store may hold).
    void Keep(const CStdStr& user_name, const CBookedCounters& value,
              std::vector<CBookedCounters> bases, std::time_t now);
    // The value the next write of the user carries; false when it has no entry.
    bool SetValue(const CStdStr& user_name, const CBookedCounters& value);
    // A write of `value` whose outcome the store could not tell: the store may hold it now.
    void AddBase(const CStdStr& user_name, const CBookedCounters& value);
    // The store holds `held` now (it was read): it becomes the entry's only base.
    void Rebase(const CStdStr& user_name, const CBookedCounters& held);
    void Remove(const CStdStr& user_name);

    // What the store should hold given `held`, what it holds now; nullopt when it holds the
    // entry's value already.
    static std::optional<CBookedCounters> Merge(const Entry& entry, const CBookedCounters& held);

private:
    CStdStr m_strPath;
    CStdStr m_strStore;
    std::map<std::string, Entry> m_entries;
    bool m_bReadable = true;
    // The entries differ from what the file holds.
    bool m_bDirty = false;
};

// The counters of the record, and the record with the counters put in.
CBookedCounters g_BookedCounters(const CUser& user);
void g_ApplyBookedCounters(const CBookedCounters& counters, CUser& user);
