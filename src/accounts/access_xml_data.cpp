/*
 * Keeps each account as an XML file of its own in the domain's folders and writes a whole new
 * document at each save instead of editing the old one. Construction first puts back backups, then
 * reports users who cannot log in, then sets aside a reserve file on the disk of the user files.
 * UpdateUser sends its save through WriteWithReserve, which frees part of the reserve when room is
 * short and refills it afterwards. The reserve flags, the last reading of the disk and the set of
 * failing writes are changed here without a lock, so calls on one object must not overlap.
 */
#include "accounts/access_xml_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "accounts/account_file_blocks.h"
#include "config/domain_log.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "core/xml_file.h"

namespace fs = boost::filesystem;

namespace {

// The user file below USER after UserName, in file order; the four blocks follow them.
const std::vector<CAccountField<CUser>>& UserFields() {
    // LoadUser and StoreUser share this table, so renaming an element here changes both directions
    // at once and files already written no longer match. A save builds the file anew, so an
    // element that has neither a row here nor a writer in StoreUser is gone after the next save.
    static const std::vector<CAccountField<CUser>> fields = {
        {"EnableAccount", &CUser::EnableAccount, 1, nullptr},
        {"EnablePassword", &CUser::EnablePassword, 1, nullptr},
        {"Password", &CUser::Password, 0, nullptr},
        {"ProtocolType", &CUser::ProtocolType, 63, nullptr},
        {"EnableExpire", &CUser::EnableExpire, 0, nullptr},
        {"ExpireTime", &CUser::ExpireTime, 0, nullptr},
        {"Group", &CUser::Group, 0, "Group_Name"},
        {"MaxDownloadSpeedPerSession", &CUser::MaxDownloadSpeedPerSession, 0, nullptr},
        {"MaxUploadSpeedPerSession", &CUser::MaxUploadSpeedPerSession, 0, nullptr},
        {"MaxDownloadSpeedPerUser", &CUser::MaxDownloadSpeedPerUser, 0, nullptr},
        {"MaxUploadSpeedPerUser", &CUser::MaxUploadSpeedPerUser, 0, nullptr},
        {"SessionNoCommandTimeOut", &CUser::SessionNoCommandTimeOut, 0, nullptr},
        {"SessionNoTransferTimeOut", &CUser::SessionNoTransferTimeOut, 0, nullptr},
        {"MaxConnection", &CUser::MaxConnection, 0, nullptr},
        {"ConnectionPerIp", &CUser::ConnectionPerIp, 0, nullptr},
        {"PasswordLength", &CUser::PasswordLength, 0, nullptr},
        {"ShowHiddenFile", &CUser::ShowHiddenFile, 0, nullptr},
        {"CanChangePassword", &CUser::CanChangePassword, 0, nullptr},
        {"CanSendMessageToServer", &CUser::CanSendMessageToServer, 0, nullptr},
        {"EnableSSHPublicKeyAuth", &CUser::EnableSSHPublicKeyAuth, 0, nullptr},
        {"SSHPublicKeyPath", &CUser::SSHPublicKeyPath, 0, nullptr},
        {"SSHAuthMethod", &CUser::SSHAuthMethod, 0, nullptr},
        {"EnableWeblink", &CUser::EnableWeblink, 0, nullptr},
        {"EnableUplink", &CUser::EnableUplink, 0, nullptr},
        {"CurrentCredit", &CUser::CurrentCredit, 0, nullptr},
        {"RatioDownload", &CUser::RatioDownload, 0, nullptr},
        {"RatioUpload", &CUser::RatioUpload, 0, nullptr},
        {"RatioCountMethod", &CUser::RatioCountMethod, 0, nullptr},
        {"EnableRatio", &CUser::EnableRatio, 0, nullptr},
        {"RatioUnlimitFile", &CUser::RatioUnlimitFile, 0, "FileName"},
        {"MaxQuota", &CUser::MaxQuota, 0, nullptr},
        {"CurrentQuota", &CUser::CurrentQuota, 0, nullptr},
        {"EnableQuota", &CUser::EnableQuota, 0, nullptr},
        {"NotesName", &CUser::NotesName, 0, nullptr},
        {"NotesAddress", &CUser::NotesAddress, 0, nullptr},
        {"NotesZipCode", &CUser::NotesZipCode, 0, nullptr},
        {"NotesPhone", &CUser::NotesPhone, 0, nullptr},
        {"NotesFax", &CUser::NotesFax, 0, nullptr},
        {"NotesEmail", &CUser::NotesEmail, 0, nullptr},
        {"NotesMemo", &CUser::NotesMemo, 0, nullptr},
        {"EnableUploadLimit", &CUser::EnableUploadLimit, 0, nullptr},
        {"CurLimitUploadSize", &CUser::CurLimitUploadSize, 0, nullptr},
        {"MaxLimitUploadSize", &CUser::MaxLimitUploadSize, 0, nullptr},
        {"EnableDownloadLimit", &CUser::EnableDownloadLimit, 0, nullptr},
        {"CurLimitDownloadLimit", &CUser::CurLimitDownloadLimit, 0, nullptr},
        {"MaxLimitDownloadLimit", &CUser::MaxLimitDownloadLimit, 0, nullptr},
        {"LimitResetType", &CUser::LimitResetType, 0, nullptr},
        {"LimitResetTime", &CUser::LimitResetTime, 0, nullptr},
        {"TotalReceivedBytes", &CUser::TotalReceivedBytes, 0, nullptr},
        {"TotalSentBytes", &CUser::TotalSentBytes, 0, nullptr},
        {"LoginCount", &CUser::LoginCount, 0, nullptr},
        {"FileDownload", &CUser::FileDownload, 0, nullptr},
        {"FileUpload", &CUser::FileUpload, 0, nullptr},
        {"FailedDownload", &CUser::FailedDownload, 0, nullptr},
        {"FailedUpload", &CUser::FailedUpload, 0, nullptr},
        {"LastLoginIp", &CUser::LastLoginIp, 0, nullptr},
        {"LastLoginTime", &CUser::LastLoginTime, 0, nullptr},
        {"EnableSchedule", &CUser::EnableSchedule, 0, nullptr},
    };
    return fields;
}

// Switches that files written before they existed lack take values of their own.
void ApplyAbsentSwitches(const TiXmlElement& element, CUser& user) {
    // An element that is present is left alone, whatever its value. The key switch depends on a
    // second element: a file without it whose SSHPublicKeyPath holds "/keys/a.pub" gets true,
    // while one with an empty or absent path keeps what the table's pass gave it.
    if (!element.FirstChildElement("EnableSSHPublicKeyAuth")) {
        CStdStr key_path;
        if (g_ReadTextElement(element, "SSHPublicKeyPath", key_path) && !key_path.empty()) {
            user.EnableSSHPublicKeyAuth = true;
        }
    }
    if (!element.FirstChildElement("EnableWeblink")) {
        user.EnableWeblink = true;
    }
    if (!element.FirstChildElement("EnableUplink")) {
        user.EnableUplink = true;
    }
}

// The list of users and the check at the start share this filter, which is the same name test that
// reading and storing apply, so neither offers a name that LoadUser would refuse.
bool UserListed(const CStdStr& name) { return g_AccountFileNameValid(name); }

// A backup beside an empty account file is the last complete save and goes back in place; any
// other backup is a leftover. An empty backup is left alone.
void RecoverBackups(const CStdStr& folder_path) {
    try {
        // The paths are collected before anything is renamed or removed, because changing a folder
        // while iterating over it leaves open which entries the iterator still returns.
        std::vector<fs::path> backups;
        for (const auto& entry : fs::directory_iterator(folder_path.c_str())) {
            if (entry.path().extension() == ".bakfile") {
                backups.push_back(entry.path());
            }
        }
        for (const fs::path& backup : backups) {
            if (!fs::exists(backup)) {
                continue;
            }
            const uintmax_t size = fs::file_size(backup);
            if (size > static_cast<uintmax_t>(INT32_MAX)) {
                return;
            }
            if (size == 0) {
                continue;
            }
            fs::path account_file = backup;
            // Drops just the last extension, so "bob.xml.bakfile" leads to "bob.xml".
            account_file.replace_extension();
            if (fs::exists(account_file) && fs::file_size(account_file) == 0) {
                // One rename: a start cut short leaves the empty file beside its backup or the
                // restored file, never a part of a copy that the next start takes as whole.
                fs::rename(backup, account_file);
                continue;
            }
            fs::remove(backup);
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

// What sets one kind of account apart from the other: its folder, the root element, the
// description, the element of the account itself, and the log line for a save that works again,
// whose %s takes the account's name. Reading, storing and deleting take it as a parameter.
const CAccess_XML_Data::AccountFile CAccess_XML_Data::kUserFile = {
    ACCOUNT_USERS_FOLDER, "USER_ACCOUNTS", "Tulm FTP Server User Accounts", "USER",
    "Stored user: %s, whose earlier writes had failed."};
const CAccess_XML_Data::AccountFile CAccess_XML_Data::kGroupFile = {
    ACCOUNT_GROUPS_FOLDER, "GROUP_ACCOUNTS", "Tulm FTP Server Group Accounts", "GROUP",
    "Stored group: %s, whose earlier writes had failed."};

// The element returned points into doc, so the caller has to keep doc alive and unchanged while
// using it. A null result covers an unusable name or folder, a missing file, a failed load and a
// document without the expected elements; the caller cannot tell these apart.
const TiXmlElement* CAccess_XML_Data::ReadAccountFile(TiXmlDocument& doc, const CStdStr& domain,
                                                      const AccountFile& kind,
                                                      const CStdStr& name) {
    if (!g_AccountFileNameValid(name) || !g_DirValid(domain, kind.folder)) {
        return nullptr;
    }
    const CStdStr path = g_AccountFilePath(domain, kind.folder, name);
    // A name too long for a file name is no account, not a failed read.
    boost::system::error_code missing;
    if (!fs::exists(path.c_str(), missing) || !g_LoadXmlFile(doc, path, TIXML_ENCODING_UNKNOWN)) {
        return nullptr;
    }
    const TiXmlElement* root = doc.FirstChildElement(kind.root);
    return root ? root->FirstChildElement(kind.element) : nullptr;
}

// The new document holds the one account that fill writes, so further account blocks that stood in
// the old file are not carried over. An unusable name or folder answers false before the logging
// below, so the caller gets no log line for it.
bool CAccess_XML_Data::StoreAccountFile(const CStdStr& domain, const AccountFile& kind,
                                        const CStdStr& name,
                                        const std::function<void(TiXmlElement& element)>& fill,
                                        const char* failure_format) {
    if (!g_AccountFileNameValid(name)) {
        return false;
    }
    bool saved = false;
    try {
        if (!g_DirValid(domain, kind.folder)) {
            return false;
        }
        TiXmlDocument doc;
        TiXmlElement* root = g_NewAccountDocument(doc, kind.root, kind.description);
        TiXmlElement element(kind.element);
        fill(element);
        // TinyXML inserts a copy of the element, so fill has to run before this; later changes to
        // the local element would not reach the document.
        root->InsertEndChild(element);
        saved = g_ReplaceXmlFile(doc, g_AccountFilePath(domain, kind.folder, name));
    } catch (const std::exception&) {
        saved = false;
    }
    // A write the server retries while the disk stays full would say so at every round.
    const CStdStr failed = g_AccountMessage(failure_format, name);
    // The key holds the domain and the finished failure text, which includes the account's name,
    // so each account is tracked apart. It stays in the set until a save succeeds: three failed
    // saves followed by a good one give two lines, one for the first failure and one for the
    // recovery.
    const std::string key = domain + "\n" + failed;
    if (!saved) {
        if (m_failingWrites.insert(key).second) {
            AddToDomainLog(failed, DOMAIN_LOG_FILE_ERROR);
        }
    } else if (m_failingWrites.erase(key) != 0) {
        AddToDomainLog(g_AccountMessage(kind.stored_again, name), DOMAIN_LOG_FILE_ERROR);
    }
    return saved;
}

bool CAccess_XML_Data::DeleteAccountFile(const CStdStr& domain, const AccountFile& kind,
                                         const CStdStr& name, const char* failure_format) {
    if (!g_AccountFileNameValid(name)) {
        return false;
    }
    try {
        if (!g_DirValid(domain, kind.folder)) {
            return false;
        }
        const CStdStr path = g_AccountFilePath(domain, kind.folder, name);
        // A file that is not there counts as a failure: control falls through to the log line and
        // false, as it does after a removal that threw.
        if (fs::exists(path.c_str())) {
            fs::remove(path.c_str());
            return true;
        }
    } catch (const fs::filesystem_error& error) {
        // The page that asked says why, as for a write.
        g_NoteXmlSaveError(error.code().value());
    } catch (const std::exception&) {
    }
    AddToDomainLog(g_AccountMessage(failure_format, name), DOMAIN_LOG_FILE_ERROR);
    return false;
}

CAccess_XML_Data::CAccess_XML_Data(const CStdStr& domain) : m_strDomain(domain) {
    try {
        // Recovery comes before the report so that the report reads restored files rather than the
        // empty ones they replace.
        RecoverBackups(g_AccountFolderPath(domain, ACCOUNT_USERS_FOLDER));
        RecoverBackups(g_AccountFolderPath(domain, ACCOUNT_GROUPS_FOLDER));
    } catch (const std::exception&) {
    }
    ReportUnreadUsers();
    KeepReserve();
}

CStdStr CAccess_XML_Data::ReservePath() const {
    // The reserve lies in the users folder so that the bytes it gives up become free on the same
    // disk the user files are saved to.
    return g_AccountFolderPath(m_strDomain, ACCOUNT_USERS_FOLDER) + "/" + kReserveName;
}

void CAccess_XML_Data::KeepReserve() {
    // Once the reserve has been given back for a stop it must not be made again, since it would
    // take the room the last writes need. A whole reserve needs nothing; a missing or shortened
    // one goes on to be allocated up to its full size.
    if (m_bReserveGiven || (m_bReserveKept && !m_bReserveShort)) {
        return;
    }
    const CStdStr path = ReservePath();
    // Without a users folder there is nothing to keep room for yet; none is made here.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return;
    }
    // Allocates real blocks; merely setting the file's length could leave a sparse file that holds
    // no room at all. The function returns its error number instead of setting errno, and on a
    // shortened reserve it fills in what is missing.
    const int error = ::posix_fallocate(file, 0, kReserveBytes);
    struct stat held {};
    const bool holds_room = ::fstat(file, &held) == 0 && held.st_size > 0;
    ::close(file);
    if (error == 0) {
        m_bReserveKept = true;
        m_bReserveShort = false;
        return;
    }
    // A reserve that lent room it could not take back still holds the rest.
    if (holds_room) {
        m_bReserveKept = true;
        m_bReserveShort = true;
        return;
    }
    ::unlink(path.c_str());
    // StoreUser comes back here after each successful save in this domain, so without the flag a
    // disk that stays full would repeat the line each time.
    if (!m_bReserveMissingLogged) {
        m_bReserveMissingLogged = true;
        AddToDomainLog(
            "The disk of the user files has no room for the account store's reserve, "
            "which keeps the last writes of a stop from a full disk; it is made once "
            "a user file is written with room to spare.",
            DOMAIN_LOG_FILE_ERROR);
    }
}

// Makes room for a save of the file at path by shortening the reserve. False means that the disk
// was not looked at because a recent reading showed ample room; WriteWithReserve takes that as its
// cue to try again if the save then fails for lack of room. True covers the other outcomes, even
// when nothing could be lent.
bool CAccess_XML_Data::LendReserve(const std::function<CStdStr()>& path) {
    if (!m_bReserveKept) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_bRoomAmple && now - m_roomSeenAt < kRoomCheckLife) {
        return false;
    }
    // Cleared before the disk is asked, so that a failing statvfs leaves no old reading to rely
    // on.
    m_bRoomAmple = false;
    const CStdStr reserve = ReservePath();
    struct statvfs disk {};
    if (::statvfs(reserve.c_str(), &disk) != 0) {
        return true;
    }
    // f_bavail below is counted in units of f_frsize, so both sums use the same block size; the
    // fallback keeps the division from meeting a zero.
    const uint64_t block = disk.f_frsize != 0 ? disk.f_frsize : 4096;
    // Rounds up to whole blocks, as a file occupies them: with blocks of 4096 bytes, 5000 bytes
    // count as 8192.
    const auto blocks = [block](uint64_t bytes) { return (bytes + block - 1) / block * block; };
    struct stat file {};
    // A file that does not exist yet counts as 0 bytes, which leaves the two extra blocks as the
    // room needed.
    const uint64_t size =
        ::stat(path().c_str(), &file) == 0 ? static_cast<uint64_t>(file.st_size) : 0;
    // A save keeps a backup of the old text and the new text beside the file at once; the new
    // text may take a block more, and the folder a block for their names.
    const uint64_t needed = blocks(size) + blocks(size) + 2 * block;
    const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * block;
    m_roomSeenAt = now;
    // Room for this one save is not enough to skip later looks: the extra margin has to be there
    // too, since the next writes may be for other and larger files.
    m_bRoomAmple = available >= needed + kAmpleRoom;
    if (available >= needed) {
        return true;
    }
    const int fd = ::open(reserve.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct stat held {};
    if (::fstat(fd, &held) == 0 && held.st_size > 0) {
        // Lends just the shortfall, or all that is left if that is less. With blocks of 4096
        // bytes, a file of 5000 bytes needs 8192 + 8192 + 8192 = 24576; if 12288 are available,
        // the reserve gives up 12288.
        const auto lent =
            std::min<uint64_t>(static_cast<uint64_t>(held.st_size), needed - available);
        // Cutting off the end of the file frees its blocks for the save that follows. The reserve
        // is marked short only if the cut worked, and that mark is what makes KeepReserve refill
        // it.
        if (::ftruncate(fd, held.st_size - static_cast<off_t>(lent)) == 0) {
            m_bReserveShort = true;
        }
    }
    ::close(fd);
    return true;
}

bool CAccess_XML_Data::WriteWithReserve(const CStdStr& path, const std::function<bool()>& write) {
    return WriteWithReserve([&path] { return path; }, write);
}

// The path comes as a function so that it is built only when LendReserve really looks at the disk.
// The write may run twice, so it has to be one that can be repeated from the start.
bool CAccess_XML_Data::WriteWithReserve(const std::function<CStdStr()>& path,
                                        const std::function<bool()>& write) {
    // The thread's record of failed saves is read for this write alone and left as it was for a
    // caller that reads it after several saves.
    const int earlier = g_XmlSaveError();
    g_ClearXmlSaveError();
    const bool looked = LendReserve(path);
    bool written = write();
    int error = written ? 0 : g_XmlSaveError();
    // A second try is made only if the first relied on an older reading. Where the disk was looked
    // at just before, the reserve has already lent what it could.
    if (!looked && (error == ENOSPC || error == EDQUOT)) {
        // The disk filled since it was last looked at.
        g_ClearXmlSaveError();
        // Without this the second LendReserve could trust the same old reading and return without
        // lending anything.
        m_bRoomAmple = false;
        LendReserve(path);
        written = write();
        error = written ? 0 : g_XmlSaveError();
    }
    // Runs whether or not the write worked. If the disk is still too full, the reserve stays
    // marked as short and a later write tries to refill it.
    if (m_bReserveShort) {
        KeepReserve();
    }
    // The record is rebuilt in the order of events: the error from before this call first, then
    // the one this write ended with. An error of the first try that the second try overcame is
    // dropped.
    g_ClearXmlSaveError();
    if (earlier != 0) {
        g_NoteXmlSaveError(earlier);
    }
    if (error != 0) {
        g_NoteXmlSaveError(error);
    }
    // A full disk gives one line until a write succeeds, after which a new shortage is logged
    // again. Once the reserve has been given back for a stop, no line is written.
    if (written) {
        m_bNoRoomLogged = false;
    } else if ((error == ENOSPC || error == EDQUOT) && !m_bNoRoomLogged && !m_bReserveGiven) {
        m_bNoRoomLogged = true;
        AddToDomainLog(
            CStdStr("The disk of the account files is full, and the room the account store "
                    "keeps aside for the server's own writes ") +
                (m_bReserveKept ? "is used up" : "could not be made") +
                ": until there is room again, counts it cannot write hold the transfers they "
                "could let pass a limit, and only those.",
            DOMAIN_LOG_FILE_ERROR);
    }
    return written;
}

bool CAccess_XML_Data::ReleaseReserve() {
    // Set even when there is no reserve to give back, so that a successful save during the stop
    // does not make KeepReserve create one and take the room again. With the kept flag cleared as
    // well, LendReserve returns at once from then on, and a second call here answers false.
    m_bReserveGiven = true;
    if (!m_bReserveKept) {
        return false;
    }
    m_bReserveKept = false;
    return ::unlink(ReservePath().c_str()) == 0;
}

void CAccess_XML_Data::ReportUnreadUsers() {
    // A login looks for the file named after the user, so the users of another user's file
    // meet a bare "password error" that no line would explain. The files are only read here:
    // a start neither makes the folder nor puts back a backup.
    try {
        const fs::path folder(g_AccountFolderPath(m_strDomain, ACCOUNT_USERS_FOLDER).c_str());
        boost::system::error_code missing;
        // With an error code passed in, a folder that is missing or cannot be examined gives false
        // instead of an exception, and there is nothing to report.
        if (!fs::is_directory(folder, missing)) {
            return;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            CStdStr extension = entry.path().extension().string();
            extension.MakeLower();
            const CStdStr name = entry.path().stem().string();
            if (extension != ".xml" || !UserListed(name)) {
                continue;
            }
            std::ifstream file(entry.path().string(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
            TiXmlDocument doc;
            doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
            const TiXmlElement* root = doc.FirstChildElement("USER_ACCOUNTS");
            const TiXmlElement* first = root ? root->FirstChildElement("USER") : nullptr;
            // A file that does not parse or holds no user is passed over without a line; this
            // check is about users who stand in the wrong file.
            if (doc.Error() || !first) {
                continue;
            }
            CStdStr first_name;
            g_ReadTextElement(*first, "UserName", first_name);
            // The same comparison without regard to case that LoadUser makes, so the report at the
            // start agrees with what a login will meet.
            ReportIgnoredUserBlocks(*first, name, first_name.CompareNoCase(name) == 0);
        }
    } catch (const std::exception&) {
    }
}

CAccess_XML_Data::~CAccess_XML_Data() = default;

int CAccess_XML_Data::GetUserList(const CStdStr& domain, CStdStr& list) {
    // Cleared first so that an unusable folder does not leave the caller's old lines in place. The
    // result 0 stands for a folder without users and for a failure alike.
    list.clear();
    try {
        if (!g_DirValid(domain, ACCOUNT_USERS_FOLDER)) {
            return 0;
        }
        return g_ListAccountFiles(g_AccountFolderPath(domain, ACCOUNT_USERS_FOLDER), list,
                                  UserListed);
    } catch (const std::exception&) {
        return 0;
    }
}

int CAccess_XML_Data::GetUserListPage(const CStdStr& domain, CStdStr& list, int /*page*/,
                                      const CStdStr& /*sort_field*/,
                                      const CStdStr& /*sort_order*/) {
    // The whole list comes back for any page number, so a caller that added up pages would get
    // each user several times.
    return GetUserList(domain, list);
}

void CAccess_XML_Data::GetPageCount(int& count, int& pages, const CStdStr& /*domain*/) {
    // The zeros say that this store has no pages, not that it has no users; the count of users
    // comes from GetUserList.
    count = 0;
    pages = 0;
}

// The password is not looked at here, so true means that the record was read, not that a login is
// allowed. On false the caller's user may already be changed: the name is filled in before it is
// checked, and an exception can leave part of the record. Use it only after true.
bool CAccess_XML_Data::LoadUser(const CStdStr& domain, const CStdStr& user_name,
                                const CStdStr& /*password*/, CUser& user, bool /*check_password*/) {
    try {
        TiXmlDocument doc;
        const TiXmlElement* element = ReadAccountFile(doc, domain, kUserFile, user_name);
        if (!element) {
            return false;
        }
        if (!g_ReadTextElement(*element, "UserName", user.UserName)) {
            user.UserName.clear();
        }
        // A file that says "Bob" answers a request for "bob", and the record keeps the spelling of
        // the file.
        const bool named_after_first = user.UserName.CompareNoCase(user_name) == 0;
        // Has to come before the return below, or a file that names another user would fail to
        // load without a word.
        ReportIgnoredUserBlocks(*element, user_name, named_after_first);
        if (!named_after_first) {
            return false;
        }
        g_ReadAccountFields(*element, user, UserFields());
        // Has to follow the table's pass, which covers the same switches and would otherwise have
        // the last word on elements the file lacks.
        ApplyAbsentSwitches(*element, user);
        g_ReadScheduleBlocks(*element, user.Access_Schedule);
        g_ReadDirectoryBlocks(*element, user.Folder, false);
        g_ReadAddressRuleBlocks(*element, user.Blocked_Ip);
        g_ReadFileMaskBlocks(*element, user.File_Mask);
        return true;
    } catch (const std::exception&) {
        AddToDomainLog(g_AccountMessage("Failed to load user: %s", user_name),
                       DOMAIN_LOG_FILE_ERROR);
        return false;
    }
}

void CAccess_XML_Data::ReportIgnoredUserBlocks(const TiXmlElement& first, const CStdStr& user_name,
                                               bool first_is_read) {
    CStdStr ignored;
    // Starts after the first block if that one is read, and at the first block itself if not, so
    // the list holds just the users who cannot log in. In bob.xml with the users bob, amy and joe
    // it becomes "'amy', 'joe'"; if the first were amy, with joe after her, both would be listed
    // under the other message.
    for (const TiXmlElement* other = first_is_read ? first.NextSiblingElement("USER") : &first;
         other; other = other->NextSiblingElement("USER")) {
        CStdStr name;
        g_ReadTextElement(*other, "UserName", name);
        ignored += (ignored.empty() ? "'" : ", '") + name + "'";
    }
    if (!first_is_read) {
        // Otherwise the file's user and the users in it all meet a bare "password error".
        AddToDomainLog(CStdStr("The user file ") + ACCOUNT_USERS_FOLDER + "/" + user_name +
                           ".xml holds no user named '" + user_name + "', so none is read, and " +
                           ignored + " in it cannot log in. Name each file after its user.",
                       DOMAIN_LOG_FILE_ERROR);
        return;
    }
    if (!ignored.empty()) {
        // A user added to another user's file cannot log in; without this line the only trace
        // would be that user's "password error".
        AddToDomainLog("The user file of '" + user_name +
                           "' holds more than one user; only its first is read, and " + ignored +
                           " in it cannot log in. Give each user a file of its own.",
                       DOMAIN_LOG_FILE_ERROR);
    }
}

bool CAccess_XML_Data::StoreUser(const CStdStr& domain, const CStdStr& user_name,
                                 const CUser& user) {
    const bool stored = StoreAccountFile(
        domain, kUserFile, user_name,
        [&user](TiXmlElement& element) {
            // The name inside comes from the record while the file is named after user_name. The
            // two must agree apart from case, or LoadUser will refuse the file that was just
            // written.
            g_AppendTextElement(element, "UserName", user.UserName);
            g_WriteAccountFields(element, user, UserFields());
            g_WriteScheduleBlocks(element, user.Access_Schedule);
            g_WriteSharedBlocks(element, user);
        },
        "Failed to store user: %s");
    // A store started on a full disk keeps room aside once there is some again.
    if (stored && domain == m_strDomain) {
        KeepReserve();
    }
    return stored;
}

bool CAccess_XML_Data::DeleteUser(const CStdStr& domain, const CStdStr& user_name) {
    return DeleteAccountFile(domain, kUserFile, user_name, "Failed to delete user: %s");
}

bool CAccess_XML_Data::UpdateUser(const CStdStr& domain, const CStdStr& user_name,
                                  const CUser& user) {
    // The server's own counting goes on when others filled the disk.
    if (domain != m_strDomain || !g_AccountFileNameValid(user_name)) {
        return StoreUser(domain, user_name, user);
    }
    // The save is the same whole-record write that StoreUser makes, not a change to single fields,
    // so the user passed in must be complete.
    return WriteWithReserve(
        [&] { return g_AccountFilePath(domain, ACCOUNT_USERS_FOLDER, user_name); },
        [&] { return StoreUser(domain, user_name, user); });
}

void CAccess_XML_Data::AddToDomainLog(const CStdStr& message, int category) {
    // Messages go to the log of the domain this object was made for, even when the failed call
    // named another domain. If that log is not available, the message is dropped and the store's
    // result is unaffected.
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, message);
    }
}
