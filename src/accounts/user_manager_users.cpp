/*
 * Looks up, edits and deletes the accounts of one domain, with m_mapUser as the cache in front of
 * the store. A lookup goes from the cache to the store, and GetUserCopy then tries the directory:
 * a mapped local account, one mapped through a group, or one built from the LDAP options. Edits
 * are made on a copy and handed to the store while the record is marked. m_mutex guards the cache
 * and is taken again by nested calls; a store read can let it go, so a pointer into the cache has
 * to be looked up again afterwards.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "accounts/auth_openldap.h"
#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/name_validation.h"

namespace {

// The position of an option here is its index in LdapSettings::Rights, and BuildVirtualLdapUser
// pairs that index with a folder right. Index 4 is the directory rename in both lists, so
// reordering one alone would hand out wrong rights.
const DomainOption::Index kLdapRightOptions[11] = {
    DomainOption::LDAP_Enable_FileRead,   DomainOption::LDAP_Enable_FileWrite,
    DomainOption::LDAP_Enable_FileAppend, DomainOption::LDAP_Enable_FileDelete,
    DomainOption::LDAP_Enable_DirRename,  DomainOption::LDAP_Enable_DirList,
    DomainOption::LDAP_Enable_DirCreate,  DomainOption::LDAP_Enable_DirDelete,
    DomainOption::LDAP_Enable_FileRename, DomainOption::LDAP_Enable_ZipFile,
    DomainOption::LDAP_Enable_UnzipFile,
};

// The text of a mapping line behind "\n<key>:" up to the line's end, trimmed; empty when the
// key has no line.
CStdStr MappedName(const CStdStr& mapping, const CStdStr& key) {
    // The newline in front ties the key to the start of a line, so "bob" is not found inside
    // "jimbob:x". The callers put a newline before the whole mapping for this reason, or its first
    // line would never match.
    const CStdStr needle = "\n" + key + ":";
    const int found = mapping.Find(needle.c_str());
    if (found < 0) {
        return CStdStr();
    }
    // With the mapping "\nann:x\nbob: staff" and the key "bob" the needle is found at 6 and is 5
    // long, so the name starts at 11 and is trimmed to "staff".
    const int start = found + needle.GetLength();
    const int end = mapping.Find('\n', start);
    CStdStr local = end < 0 ? mapping.Mid(start) : mapping.Mid(start, end - start);
    local.Trim();
    return local;
}

// The local name of the first wildcard line ("pattern:local", the pattern holding "*") whose
// pattern matches the whole name; the local name is not trimmed. Lines whose "*" stands only
// behind their ":" map nobody.
CStdStr WildcardMappedName(CStdStr mapping, const CStdStr& name) {
    mapping += "\n";
    size_t position = 0;
    while (true) {
        const size_t star = mapping.find('*', position);
        if (star == std::string::npos) {
            return CStdStr();
        }
        const size_t line_end = mapping.find('\n', star);
        if (line_end == std::string::npos) {
            return CStdStr();
        }
        const size_t line_start = mapping.rfind('\n', star) + 1;
        // Searched from the star on, so a line such as "bob:a*" finds no colon before its end and
        // is passed over.
        const size_t colon = mapping.find(':', star);
        if (colon != std::string::npos && colon < line_end) {
            CStdStr pattern = mapping.substr(line_start, colon - line_start);
            // The dots are escaped before the stars are widened, or the dot of each ".*" would be
            // escaped as well. "*.sales" becomes ".*\.sales".
            pattern.Replace(".", "\\.");
            pattern.Replace("*", ".*");
            if (g_CheckRegex(name, pattern)) {
                return mapping.substr(colon + 1, line_end - colon - 1);
            }
        }
        position = line_end + 1;
    }
}

bool EqualsNoCase(const CStdStr& a, const CStdStr& b) { return a.CompareNoCase(b.c_str()) == 0; }

}  // namespace

// A name can become the last part of a directory path in BuildVirtualLdapUser. There "." would
// stand for the shared directory itself and ".." for the one above it, so both are refused along
// with empty names and control bytes.
bool CUserManager::AccountNameUsable(const CStdStr& name) {
    return !name.empty() && name != "." && name != ".." && g_UserNameValid(name) &&
           !g_HasControlBytes(name);
}

bool CUserManager::ReadLdapSettings(LdapSettings& settings) const {
    OptionsPtr options = Options();
    if (!options.valid()) {
        return false;
    }
    settings.Enabled = options->GetOptionVal(DomainOption::LDAP_Enable) == 1;
    settings.UserMapping = options->GetOptionStr(DomainOption::LDAP_User_Mapping);
    settings.GroupMapping = options->GetOptionStr(DomainOption::LDAP_Group_Mapping);
    settings.Directory = options->GetOptionStr(DomainOption::LDAP_Directory);
    settings.OwnDir = options->GetOptionVal(DomainOption::LDAP_Enable_OwnDir) == 1;
    settings.DirLowercase = options->GetOptionVal(DomainOption::LDAP_Dir_Lowercase) == 1;
    for (size_t index = 0; index < std::size(kLdapRightOptions); ++index) {
        settings.Rights[index] = options->GetOptionVal(kLdapRightOptions[index]) != 0;
    }
    settings.Weblink = options->GetOptionVal(DomainOption::Enable_WebLink) != 0;
    settings.Uplink = options->GetOptionVal(DomainOption::Enable_UploadLink) != 0;
    return true;
}

// Looks in the cache only and never reads the store. The pointer belongs to m_mapUser, so a caller
// that goes on using it has to hold the lock itself.
CUser* CUserManager::GetUserExist(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto found = m_mapUser.find(user_name);
    return found == m_mapUser.end() ? nullptr : found->second.get();
}

// Finds an account in the cache or loads it from the store. With a login name given, the record of
// user_name is loaded but cached under the login name: GetUser("staff", "guest7") reads "staff"
// and keeps it as "guest7", marked as a directory account. Null can mean a missing user, a refused
// name or a store that did not answer.
CUser* CUserManager::GetUser(const CStdStr& user_name, const CStdStr& ldap_login_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CStdStr& key = ldap_login_name.empty() ? user_name : ldap_login_name;
    // The lock goes while the store is read: a user dropped from the cache meanwhile is read
    // again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CUser* cached = GetUserExist(key)) {
            return cached;
        }
        m_bStoreUnreachable = false;
        if (!g_UserNameValid(user_name) || !g_UserNameValid(ldap_login_name) || !m_pAccessData) {
            return nullptr;
        }
        {
            // Marked while it is read, so that no write of it comes between the read and the
            // cache.
            RecordMarks marks(*this);
            if (!marks.User(key)) {
                m_bStoreUnreachable = true;
                return nullptr;
            }
            if (CUser* cached = GetUserExist(key)) {
                return cached;
            }
            auto user = std::make_unique<CUser>();
            bool loaded = false;
            bool unreachable = false;
            {
                StoreAccess store = Store();
                loaded = store->LoadUser(m_strDomain, user_name, "", *user, false);
                unreachable = !loaded && store->Unreachable();
            }
            m_bStoreUnreachable = unreachable;
            if (!loaded) {
                return nullptr;
            }
            TakeStoredCounters(*user, *user);
            NormalizeUserDirPath(*user);
            if (!ldap_login_name.empty()) {
                user->LDAPUser = true;
                user->CanChangePassword = false;
                user->UserName = ldap_login_name;
            }
            const bool kept_bookings = MergeKeptBookings(key, *user);
            // An entry that is already there may be in use through a pointer, so it is not
            // replaced by the freshly loaded one.
            if (!GetUserExist(key)) {
                m_mapUser[key] = std::move(user);
                if (kept_bookings) {
                    QueueBookingWrite(key, false);
                }
            }
        }
        // Its groups are read one at a time, holding no mark.
        const CUser* result = GetUserExist(key);
        // Copied, because a group lookup can let the lock go, and the account with its group list
        // could then leave the cache.
        const std::vector<CStdStr> groups = result ? result->Group : std::vector<CStdStr>();
        for (const CStdStr& group_name : groups) {
            FindGroup(group_name, false);
        }
        if (CUser* cached = GetUserExist(key)) {
            return cached;
        }
    }
    return nullptr;
}

// Tells a missing user from a store that did not answer. GetUser leaves the flag alone when it
// finds the account in the cache, so ask only after a lookup that came back empty.
bool CUserManager::StoreUnreachable() {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    return m_bStoreUnreachable;
}

// Hands out a copy that stays usable after the lock is gone. An account found by GetUser wins over
// the mappings, a user mapping over a group mapping, and the account built from the options comes
// last.
bool CUserManager::GetUserCopy(const CStdStr& user_name, CUser& user, bool local_only) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (const CUser* found = GetUser(user_name, "")) {
        user = *found;
        return true;
    }
    if (local_only) {
        return false;
    }
    LdapSettings settings;
    if (!ReadLdapSettings(settings) || !settings.Enabled || !AccountNameUsable(user_name)) {
        return false;
    }
    if (MapLdapUser(user_name, settings, user) || MapLdapGroup(user_name, settings, user)) {
        return true;
    }
    BuildVirtualLdapUser(user_name, settings, user);
    return true;
}

bool CUserManager::CopyMappedUser(const CStdStr& user_name, const CStdStr& local_name,
                                  CUser& user) {
    const CUser* found = GetUserExist(user_name);
    if (!found) {
        found = GetUser(local_name, user_name);
    }
    if (!found) {
        return false;
    }
    user = *found;
    return true;
}

// Takes the exact line of a name before any wildcard line, wherever the two stand in the mapping:
// with "*:guests" first and "ann:staff" second, ann still gets staff.
bool CUserManager::MapLdapUser(const CStdStr& user_name, const LdapSettings& settings,
                               CUser& user) {
    CStdStr mapping = settings.UserMapping;
    // The option's default text counts as no mapping. A name with a newline is refused because the
    // search goes by lines, and such a name could match text running over two of them.
    if (mapping.empty() || mapping == m_Domain_Options[DomainOption::LDAP_User_Mapping].Default ||
        user_name.Find('\n') >= 0) {
        return false;
    }
    // Done before the lines are split, as a wildcard line's local name is used untrimmed and would
    // keep the carriage return.
    mapping.Replace("\r\n", "\n");
    mapping = "\n" + mapping;
    CStdStr local_name = MappedName(mapping, user_name);
    if (local_name.empty()) {
        local_name = WildcardMappedName(mapping, user_name);
    }
    return !local_name.empty() && CopyMappedUser(user_name, local_name, user);
}

// Walks the user's directory groups in the order they are returned and takes the first one that
// has a mapping line and whose local account can be loaded. A mapped account that fails to load
// does not end the search. Wildcards are not tried here.
bool CUserManager::MapLdapGroup(const CStdStr& user_name, const LdapSettings& settings,
                                CUser& user) {
    CStdStr mapping = settings.GroupMapping;
    if (mapping.empty() || mapping == m_Domain_Options[DomainOption::LDAP_Group_Mapping].Default ||
        user_name.Find('\n') >= 0) {
        return false;
    }
    const CStdStr entries = m_ldap.GetGroups ? m_ldap.GetGroups(m_strDomain, user_name)
                                             : g_GetLDAPGroup(m_strDomain, user_name);
    mapping = "\n" + mapping;
    size_t start = 0;
    while (start < entries.size()) {
        size_t end = entries.find('\n', start);
        if (end == std::string::npos) {
            end = entries.size();
        }
        const CStdStr entry = entries.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        const CStdStr local_name = MappedName(mapping, entry);
        if (!local_name.empty() && CopyMappedUser(user_name, local_name, user)) {
            return true;
        }
    }
    return false;
}

// Builds an account from the LDAP options alone. The caller's record gets the shared settings; a
// second record, which also carries the name and the directory mark, goes into the cache, where
// the next GetUser finds it.
void CUserManager::BuildVirtualLdapUser(const CStdStr& user_name, const LdapSettings& settings,
                                        CUser& user) {
    CStdStr directory = settings.Directory;
    if (settings.OwnDir) {
        // Only the directory part is lowered; the cached account keeps the name as given. With
        // /data/ldap as directory, Ann gets /data/ldap/ann when the lowercase option is on.
        CStdStr directory_name = user_name;
        if (settings.DirLowercase) {
            directory_name.MakeLower();
        }
        directory += "/" + directory_name;
        CreateLdapOwnDirectory(directory);
    }
    g_NormalizeDir(directory);

    CDirectory folder;
    folder.Path = directory;
    folder.Alias = "/";
    folder.Home_Dir = true;
    bool* const rights[11] = {
        &folder.File_Read,      &folder.File_Write,       &folder.File_Append,
        &folder.File_Delete,    &folder.Directory_Rename, &folder.Directory_List,
        &folder.Directory_Make, &folder.Directory_Delete, &folder.File_Rename,
        &folder.Zip_File,       &folder.Unzip_File,
    };
    for (size_t index = 0; index < std::size(rights); ++index) {
        *rights[index] = settings.Rights[index];
    }

    auto apply = [&](CUser& record) {
        record.Folder.push_back(folder);
        record.EnableAccount = true;
        record.EnablePassword = true;
        record.ProtocolType = 63;
        record.SessionNoCommandTimeOut = 5;
        record.SessionNoTransferTimeOut = 5;
        record.EnableWeblink = settings.Weblink;
        record.EnableUplink = settings.Uplink;
    };
    apply(user);
    auto cached = std::make_unique<CUser>();
    apply(*cached);
    cached->UserName = user_name;
    cached->LDAPUser = true;
    cached->CanChangePassword = false;
    // A non-empty last address keeps the first-logon password rule away from it.
    cached->LastLoginIp = "127.0.0.1";
    m_mapUser[user_name] = std::move(cached);
}

// Only sees directory accounts that are in the cache already. A directory name that has not been
// looked up through GetUserCopy gives false, since GetUser itself asks just the store.
bool CUserManager::IsADUser(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUser(user_name, "");
    return user && user->LDAPUser;
}

// Adds an account or updates the one of the same name. It stores the user record, moves the
// session counts between the old and new groups, then brings the groups' member lists up to date;
// if that last step fails, the stored change is taken back. The merge callback gets the existing
// account, or null for a new one, and can change the incoming record or refuse it.
bool CUserManager::AddUser(CUser& user, const UserMerge& merge) {
    const CStdStr name = user.UserName;
    if (name.size() > kAccountNameMaxBytes || name.find_first_not_of(' ') == CStdStr::npos ||
        !AccountNameUsable(name)) {
        return false;
    }
    // Taken before the lock: the session registry is never called under it.
    const std::vector<CAccountSession> sessions = SessionSnapshot();
    bool hidden_changed = false;
    bool closed = false;
    {
        WriterTurn turn(*this);
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (!m_pAccessData) {
            return false;
        }
        RecordMarks marks(*this);
        if (!marks.User(name)) {
            NoteRecordBusy();
            return false;
        }
        const CUser* existing = GetUser(name, "");
        if (existing && existing->LDAPUser) {
            return false;
        }
        if (merge && !merge(existing, user)) {
            return false;
        }
        const bool existed = existing != nullptr;
        AccountChange change;
        CUser before;
        if (existed) {
            before = *existing;
            CUser updated = before;
            // No sessions are passed, so nothing is counted for the new groups until the store has
            // taken the record.
            AddUpdateUser(&updated, user, {});
            if (!StoreUserStep(change, name, updated, before, true)) {
                return false;
            }
            // The live sessions count for the groups the stored record names.
            MoveGroupSessions(name, before.Group, updated.Group, sessions);
            hidden_changed = before.ShowHiddenFile != updated.ShowHiddenFile;
            closed = !updated.EnableAccount || IsExpired(updated, name);
        } else {
            CUser made;
            AddUpdateUser(&made, user, {});
            if (!StoreUserStep(change, name, made, CUser(), false)) {
                return false;
            }
        }
        if (!AddGroupUserList(user)) {
            // The user file would name groups whose member lists do not name the user.
            TakeBack(change);
            const CUser* now = GetUserExist(name);
            // The counts go back only if the cached record really has its former groups again;
            // otherwise they stay with the groups it was given.
            if (existed && now && now->Group == before.Group) {
                MoveGroupSessions(name, user.Group, before.Group, sessions);
            }
            return false;
        }
    }
    if (hidden_changed) {
        ResetListCache();
    }
    // A disabled or expired account keeps no live session, on any protocol.
    if (closed) {
        CSessionCounterHold counter = g_GetSessionCounter(m_strDomain);
        if (counter) {
            counter->KickUserName(name);
        }
    }
    return true;
}

// Copies the configurable fields from source and leaves the transfer statistics, the login count
// and the directory mark of target alone, so an edit does not wipe them. The used quota, credit
// and limit counters do come from source, so the caller has to put current values there. A new
// account setting has to be added to this list, or edits drop it.
void CUserManager::AddUpdateUser(CUser* target, CUser& source,
                                 const std::vector<CAccountSession>& sessions) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser& user = *target;
    user.UserName = source.UserName;
    user.EnableAccount = source.EnableAccount;
    user.EnablePassword = source.EnablePassword;
    user.Password = source.Password;
    user.ProtocolType = source.ProtocolType;
    user.EnableExpire = source.EnableExpire;
    user.ExpireTime = source.ExpireTime;
    // Needs the old group list, so it has to run before the next line overwrites it.
    MoveGroupSessions(user.UserName, user.Group, source.Group, sessions);
    user.Group = source.Group;
    user.MaxDownloadSpeedPerSession = source.MaxDownloadSpeedPerSession;
    user.MaxUploadSpeedPerSession = source.MaxUploadSpeedPerSession;
    user.MaxDownloadSpeedPerUser = source.MaxDownloadSpeedPerUser;
    user.MaxUploadSpeedPerUser = source.MaxUploadSpeedPerUser;
    user.SessionNoCommandTimeOut = source.SessionNoCommandTimeOut;
    user.SessionNoTransferTimeOut = source.SessionNoTransferTimeOut;
    user.MaxConnection = source.MaxConnection;
    user.ConnectionPerIp = source.ConnectionPerIp;
    user.PasswordLength = source.PasswordLength;
    user.ShowHiddenFile = source.ShowHiddenFile;
    user.CanChangePassword = source.CanChangePassword;
    user.CanSendMessageToServer = source.CanSendMessageToServer;
    if (user.LastLoginTime.empty()) {
        user.LastLoginTime = source.LastLoginTime;
    }
    user.CurrentCredit = source.CurrentCredit;
    user.RatioDownload = source.RatioDownload;
    user.RatioUpload = source.RatioUpload;
    user.RatioCountMethod = source.RatioCountMethod;
    user.EnableRatio = source.EnableRatio;
    user.RatioUnlimitFile = source.RatioUnlimitFile;
    user.CurrentQuota = source.CurrentQuota;
    user.MaxQuota = source.MaxQuota;
    user.EnableQuota = source.EnableQuota;
    user.NotesName = source.NotesName;
    user.NotesAddress = source.NotesAddress;
    user.NotesZipCode = source.NotesZipCode;
    user.NotesPhone = source.NotesPhone;
    user.NotesFax = source.NotesFax;
    user.NotesEmail = source.NotesEmail;
    user.NotesMemo = source.NotesMemo;
    user.EnableUploadLimit = source.EnableUploadLimit;
    user.CurLimitUploadSize = source.CurLimitUploadSize;
    user.MaxLimitUploadSize = source.MaxLimitUploadSize;
    user.EnableDownloadLimit = source.EnableDownloadLimit;
    user.CurLimitDownloadLimit = source.CurLimitDownloadLimit;
    user.MaxLimitDownloadLimit = source.MaxLimitDownloadLimit;
    user.LimitResetType = source.LimitResetType;
    user.LimitResetTime = source.LimitResetTime;
    user.SSHPublicKeyPath = source.SSHPublicKeyPath;
    user.EnableSSHPublicKeyAuth = source.EnableSSHPublicKeyAuth;
    user.SSHAuthMethod = source.SSHAuthMethod;
    user.EnableWeblink = source.EnableWeblink;
    user.EnableUplink = source.EnableUplink;
    user.Folder = source.Folder;
    user.Blocked_Ip = source.Blocked_Ip;
    user.File_Mask = source.File_Mask;
    user.EnableSchedule = source.EnableSchedule;
    user.Access_Schedule = source.Access_Schedule;
    NormalizeUserDirPath(user);
}

// Clears the traffic, login and file counts with the last address, while quota, credit,
// volume-limit counters and the last login time stay. True only when the write is reported as
// stored.
bool CUserManager::ResetUserStatistic(const CStdStr& user_name) {
    if (!g_UserNameValid(user_name)) {
        return false;
    }
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        NoteRecordBusy();
        return false;
    }
    CUser* user = GetUser(user_name, "");
    if (!user) {
        return false;
    }
    CUser reset = *user;
    reset.TotalReceivedBytes = 0;
    reset.TotalSentBytes = 0;
    reset.LoginCount = 0;
    reset.FileDownload = 0;
    reset.FileUpload = 0;
    reset.FailedDownload = 0;
    reset.FailedUpload = 0;
    reset.LastLoginIp.clear();
    return WriteUserFirst(user_name, *user, reset) == WriteOutcome::Stored;
}

// Takes the user out of each group's member list, deletes the stored record, drops the cached one
// and then ends the live sessions. For a user that cannot be loaded the record is still deleted,
// but no member list is changed because its groups are unknown.
bool CUserManager::DeleteUser(const CStdStr& user_name) {
    if (!g_UserNameValid(user_name)) {
        return false;
    }
    {
        WriterTurn turn(*this);
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (!m_pAccessData) {
            return false;
        }
        RecordMarks marks(*this);
        if (!marks.User(user_name)) {
            NoteRecordBusy();
            return false;
        }
        const CUser* user = GetUser(user_name, "");
        if (user && user->LDAPUser) {
            return false;
        }
        // The groups' member lists go first, so that a refusal leaves the user as it was.
        AccountChange change;
        const std::vector<CStdStr> group_names = user ? user->Group : std::vector<CStdStr>();
        for (const CStdStr& group_name : group_names) {
            if (!marks.Group(group_name)) {
                NoteRecordBusy();
                TakeBack(change);
                return false;
            }
            const CGroup* group = GetGroup(group_name);
            if (!group) {
                // A group the store did not answer for may list the user still.
                if (MemberUnanswered(change)) {
                    return false;
                }
                continue;
            }
            CGroup updated = *group;
            const auto member =
                std::find_if(updated.User.begin(), updated.User.end(),
                             [&](const CStdStr& name) { return EqualsNoCase(name, user_name); });
            if (member == updated.User.end()) {
                continue;
            }
            updated.User.erase(member);
            if (!StoreGroupStep(change, group_name, updated, *group, true, STORE_GROUP_MEMBER_LEFT,
                                user_name)) {
                return false;
            }
        }
        const WriteOutcome outcome = DeleteRecord(true, user_name);
        if (outcome != WriteOutcome::Stored) {
            // An unknown outcome means the record may be gone or still there, so it is noted as
            // unsettled before the group changes are taken back.
            if (outcome == WriteOutcome::Unknown) {
                MarkUnsettled(true, user_name);
            }
            TakeBack(change);
            return false;
        }
        m_mapUser.erase(user_name);
    }
    CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
    if (sessions) {
        sessions->KickUserName(user_name);
    }
    return true;
}

// Reads, changes and stores one account under a single mark. The callback works on a copy and runs
// with the lock held, so it must not wait for a thread that needs the lock.
bool CUserManager::ChangeUser(const CStdStr& user_name,
                              const std::function<void(CUser&)>& change_user) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        NoteRecordBusy();
        return false;
    }
    const CUser* user = GetUser(user_name, "");
    if (!user) {
        return false;
    }
    CUser updated = *user;
    change_user(updated);
    AccountChange change;
    return StoreUserStep(change, user_name, updated, *user, true);
}

bool CUserManager::AddUserDirectory(const CStdStr& user_name, const CDirectory& directory) {
    return ChangeUser(user_name, [&](CUser& user) { user.Folder.push_back(directory); });
}

bool CUserManager::AddUserIPMask(const CStdStr& user_name, const CBlockedIp& mask) {
    return ChangeUser(user_name, [&](CUser& user) { user.Blocked_Ip.push_back(mask); });
}

bool CUserManager::AddUserFileMask(const CStdStr& user_name, const CFileMask& mask) {
    return ChangeUser(user_name, [&](CUser& user) { user.File_Mask.push_back(mask); });
}

// Reads the list from the store and not from the cache. A count of 0 can mean an empty domain or a
// store that did not answer, which StoreUnreachable tells apart.
int CUserManager::GetUserList(CStdStr& list) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    list.clear();
    if (!m_pAccessData) {
        return 0;
    }
    int count = 0;
    bool unreachable = false;
    {
        StoreAccess store = Store();
        count = store->GetUserList(m_strDomain, list);
        unreachable = store->Unreachable();
    }
    m_bStoreUnreachable = unreachable;
    return count;
}

int CUserManager::GetUserListPage(CStdStr& list, int page, const CStdStr& sort_field,
                                  const CStdStr& sort_order) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    list.clear();
    return m_pAccessData ? Store()->GetUserListPage(m_strDomain, list, page, sort_field, sort_order)
                         : 0;
}

void CUserManager::GetPageCount(int& count, int& pages) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (m_pAccessData) {
        Store()->GetPageCount(count, pages, m_strDomain);
    } else {
        count = 0;
        pages = 0;
    }
}

// Goes through the full lookup including the directory, so asking for the variables of a directory
// user can also create its cached account. On false user is unchanged.
bool CUserManager::GetVariableUser(const CStdStr& user_name, CVariableUser& user) {
    CUser copy;
    if (!GetUserCopy(user_name, copy, false)) {
        return false;
    }
    user.NotesName = copy.NotesName;
    user.NotesEmail = copy.NotesEmail;
    user.NotesMemo = copy.NotesMemo;
    user.MaxQuota = copy.MaxQuota;
    user.CurrentQuota = copy.CurrentQuota;
    return true;
}
