#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "accounts/access_data_interface.h"
#include "core/std_string.h"

class TiXmlDocument;
class TiXmlElement;

// The account store on XML files: Data/<domain>/users/<user>.xml and
// Data/<domain>/groups/<group>.xml below the installation directory, one file per account, each
// read and written whole through the crash-safe load and save. Nothing is cached. Names that
// cannot be file names in those directories (see g_AccountFileNameValid) are refused by every
// operation. A file of kReserveBytes beside the user files (kReserveName) keeps room aside on
// their disk for the server's own writes: it lends the room a counters write lacks and takes it
// back (WriteWithReserve), and the last flush gets all of it with ReleaseReserve.
class CAccess_XML_Data : public CAccess_Data_Interface {
public:
    // Finishes or drops the backups that interrupted saves left in the users and groups
    // directories, and names in the domain log the users that are in another user's file.
    explicit CAccess_XML_Data(const CStdStr& domain);
    ~CAccess_XML_Data() override;

    static constexpr long kReserveBytes = 64 * 1024;
    static constexpr char kReserveName[] = ".store-reserve";
    // Free room on the disk, beyond what one save needs, that spares the next writes of the
    // next second a look at the disk.
    static constexpr uint64_t kAmpleRoom = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kRoomCheckLife{1};

    // Deletes the reserve; the store makes none again while it lives.
    bool ReleaseReserve() override;
    // The first refusal for lack of room since a write went through is named in the domain log.
    bool WriteWithReserve(const CStdStr& path, const std::function<bool()>& write) override;

    // Makes each group file list exactly the users whose files name the group, as a change cut
    // short may have left them apart: the user files decide, since the rights are read from
    // them. Names without a readable user file stay as listed. One line in the domain log names
    // what changed.
    bool InitDatabase() override;

    int GetUserList(const CStdStr& domain, CStdStr& list) override;
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int page, const CStdStr& sort_field,
                        const CStdStr& sort_order) override;
    void GetPageCount(int& count, int& pages, const CStdStr& domain) override;
    bool LoadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password,
                  CUser& user, bool check_password) override;
    bool StoreUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override;
    bool DeleteUser(const CStdStr& domain, const CStdStr& user_name) override;
    bool UpdateUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override;

    int GetGroupList(const CStdStr& domain, CStdStr& list) override;
    int GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) override;
    void GetGroupPageCount(int& count, int& pages, const CStdStr& domain) override;
    bool LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) override;
    bool StoreGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                    int operation, const CStdStr& member) override;
    bool DeleteGroup(const CStdStr& domain, const CStdStr& group_name) override;
    bool UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                     const CGroup& group) override;
    // Reads every user file: the names of those that name the group, sorted.
    std::vector<CStdStr> UsersNamingGroup(const CStdStr& domain,
                                          const CStdStr& group_name) override;

    // Writes to the domain log of the store's own domain, when that log exists.
    void AddToDomainLog(const CStdStr& message, int category);

private:
    // Reads every user file and logs those with users that no login reads.
    void ReportUnreadUsers();
    // Makes the reserve in the users folder when the folder is there and the reserve is not,
    // or fills up what it lent; a disk without room for any reserve is named in the domain log
    // once.
    void KeepReserve();
    // Shrinks the reserve by what the disk lacks for a save of the file at path. A look at the
    // disk that found ample room holds for kRoomCheckLife, so that writes coming together (a
    // saver round, many sessions ending) ask the disk once: false when it was skipped so.
    bool LendReserve(const std::function<CStdStr()>& path);
    // WriteWithReserve with the file's path made only when the disk is looked at. A write
    // refused for lack of room after a skipped look is tried once more after a look.
    bool WriteWithReserve(const std::function<CStdStr()>& path, const std::function<bool()>& write);
    CStdStr ReservePath() const;
    // The group names of the user's file, without the log lines of LoadUser; false when the
    // file does not read as that user's.
    bool ReadUserGroups(const CStdStr& domain, const CStdStr& user_name,
                        std::vector<CStdStr>& groups);
    // Where the files of one kind of account live and how their documents are named.
    struct AccountFile {
        const char* folder;
        const char* root;
        const char* description;
        const char* element;
        // The line that a write after failed ones writes, with the name.
        const char* stored_again;
    };
    static const AccountFile kUserFile;
    static const AccountFile kGroupFile;

    // The account's element of its file, read into doc; null when the name cannot be a file's,
    // or the file is absent, does not parse or holds no such element. Throws what the reading
    // throws.
    static const TiXmlElement* ReadAccountFile(TiXmlDocument& doc, const CStdStr& domain,
                                               const AccountFile& kind, const CStdStr& name);
    // Writes the account's file whole, its one element filled by fill; a failed write is logged
    // with failure_format, once until a write of the file succeeds, which is logged then.
    bool StoreAccountFile(const CStdStr& domain, const AccountFile& kind, const CStdStr& name,
                          const std::function<void(TiXmlElement& element)>& fill,
                          const char* failure_format);
    bool DeleteAccountFile(const CStdStr& domain, const AccountFile& kind, const CStdStr& name,
                           const char* failure_format);

    // One line in the domain log naming the users of the file that no login reads: those of
    // the USER blocks after the first, or all of them when the first is not the file's user.
    void ReportIgnoredUserBlocks(const TiXmlElement& first, const CStdStr& user_name,
                                 bool first_is_read);

    CStdStr m_strDomain;
    bool m_bReserveKept = false;
    bool m_bReserveGiven = false;
    bool m_bReserveMissingLogged = false;
    // The reserve lent room that it could not take back yet.
    bool m_bReserveShort = false;
    bool m_bNoRoomLogged = false;
    // The last look at the disk of the reserve, and whether it found ample room.
    std::chrono::steady_clock::time_point m_roomSeenAt;
    bool m_bRoomAmple = false;
    // Failure lines logged for files whose writes fail, by domain and line.
    std::set<std::string> m_failingWrites;
};
