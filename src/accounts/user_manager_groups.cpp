/*
 * Looks up, creates, changes and deletes groups, and keeps two views of membership in step: the
 * member list in the group record and the group list in each user record. Lookups go to the cache
 * first and load from the store on a miss. Changes work on a copy, mark the records they touch,
 * and write through StoreGroupStep and StoreUserStep, so a refusal part way undoes the earlier
 * writes. Methods that write several records take the writer's turn first, then the mutex, then
 * the marks. The mutex is taken again by nested calls, so it has to remain recursive.
 */
#include <algorithm>
#include <utility>

#include "accounts/user_manager.h"

namespace {

// Member and group names are compared ignoring case; the caches are keyed exactly.
std::vector<CStdStr>::iterator FindNoCase(std::vector<CStdStr>& names, const CStdStr& name) {
    return std::find_if(names.begin(), names.end(), [&](const CStdStr& candidate) {
        return candidate.CompareNoCase(name.c_str()) == 0;
    });
}

bool ListsNoCase(const std::vector<CStdStr>& names, const CStdStr& name) {
    return std::any_of(names.begin(), names.end(), [&](const CStdStr& candidate) {
        return candidate.CompareNoCase(name.c_str()) == 0;
    });
}

}  // namespace

// Tells a record that does not exist from one the store could not answer for, using the flag left
// by the lookup. Call it directly after a lookup that returned null, before another lookup
// overwrites the flag. On true the change is already taken back and the caller must give up; on
// false it may skip the record.
bool CUserManager::MemberUnanswered(AccountChange& change) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_bStoreUnreachable) {
        return false;
    }
    g_NoteStoreRefusal("the account store cannot be reached");
    TakeBack(change);
    return true;
}

// Looks only in the cache and by exact name. The cache owns the group, so the pointer is good only
// until the entry is erased or replaced.
CGroup* CUserManager::GetGroupExist(const CStdStr& group_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto found = m_mapGroup.find(group_name);
    return found == m_mapGroup.end() ? nullptr : found->second.get();
}

CGroup* CUserManager::GetGroup(const CStdStr& group_name) { return FindGroup(group_name, true); }

// Returns the cached group or loads it. With note_unreachable set, a null result also leaves in
// m_bStoreUnreachable whether the store failed to answer; without it the flag keeps its value, so
// an earlier caller's finding is not disturbed.
CGroup* CUserManager::FindGroup(const CStdStr& group_name, bool note_unreachable) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (CGroup* cached = GetGroupExist(group_name)) {
        return cached;
    }
    // Cleared before the early return below, so that having no store is not mistaken for an
    // unreachable one.
    if (note_unreachable) {
        m_bStoreUnreachable = false;
    }
    if (!m_pAccessData) {
        return nullptr;
    }
    // Marked while it is read, so that no write of it comes between the read and the cache.
    RecordMarks marks(*this);
    // A record that cannot be marked has not been read, so for the caller it counts as unanswered,
    // not as missing.
    if (!marks.Group(group_name)) {
        m_bStoreUnreachable = m_bStoreUnreachable || note_unreachable;
        return nullptr;
    }
    // Checked again once the mark is held. Loading over an entry cached in the meantime would
    // destroy the object that pointers already handed out refer to.
    if (CGroup* cached = GetGroupExist(group_name)) {
        return cached;
    }
    auto group = std::make_unique<CGroup>();
    bool loaded = false;
    bool unreachable = false;
    {
        // The store access ends with this block, before the cache is changed. Unreachable is asked
        // through the same access, and only a failed load makes its answer count.
        StoreAccess store = Store();
        loaded = store->LoadGroup(m_strDomain, group_name, *group);
        unreachable = !loaded && store->Unreachable();
    }
    if (note_unreachable) {
        m_bStoreUnreachable = unreachable;
    }
    if (!loaded) {
        return nullptr;
    }
    NormalizeGroupDirPath(*group);
    // Taken before the move, which empties the unique_ptr; the group itself stays at the same
    // address.
    CGroup* result = group.get();
    m_mapGroup[group_name] = std::move(group);
    return result;
}

// The copy is made under the lock, so the caller can go on using it after the lock is released. On
// false the output is left as it was.
bool CUserManager::GetGroupCopy(const CStdStr& group_name, CGroup& group) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CGroup* found = GetGroup(group_name);
    if (!found) {
        return false;
    }
    group = *found;
    return true;
}

// Creates the group or updates an existing one, then writes each user who joined or left. The User
// list of the argument is altered on the way: merged with the stored one if shown_members is
// given, or extended by users who already name a new group.
bool CUserManager::AddGroup(CGroup& group, const std::vector<CStdStr>* shown_members) {
    const CStdStr name = group.Group_Name;
    // An empty name is refused too, since the search for a character other than a space finds
    // nothing in it.
    if (name.size() > kAccountNameMaxBytes || name.find_first_not_of(' ') == CStdStr::npos ||
        !AccountNameUsable(name)) {
        return false;
    }
    // Taken before the lock: the session registry is never called under it.
    const std::vector<CAccountSession> sessions = SessionSnapshot();
    WriterTurn turn(*this);
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return false;
    }
    // The marks last until the method returns, so they also cover the writes that TakeBack makes
    // after a refusal.
    RecordMarks marks(*this);
    if (!marks.Group(name)) {
        NoteRecordBusy();
        return false;
    }
    AccountChange change;
    std::vector<CStdStr> left_out;
    const CGroup* target = GetGroup(name);
    if (target && shown_members) {
        // Merges the edit with what changed since the list was shown. With ann and bob shown, ann
        // and cid submitted, and ann, bob and dan stored now, bob is dropped, dan is kept because
        // the editor never saw him, and cid is added.
        std::vector<CStdStr> merged;
        for (const CStdStr& member : target->User) {
            const bool dropped =
                ListsNoCase(*shown_members, member) && !ListsNoCase(group.User, member);
            if (!dropped) {
                merged.push_back(member);
            }
        }
        // A submitted member who was shown but is no longer stored was removed by someone else
        // meanwhile, and is not brought back.
        for (const CStdStr& member : group.User) {
            if (!ListsNoCase(*shown_members, member) && !ListsNoCase(merged, member)) {
                merged.push_back(member);
            }
        }
        group.User = std::move(merged);
    }
    CGroup updated;
    if (target) {
        // Copied because target points into the cache, which the write below changes.
        const CGroup before = *target;
        // Stored members absent from the new list still name the group in their own records, and
        // lose it further down.
        for (const CStdStr& member : before.User) {
            if (FindNoCase(group.User, member) == group.User.end()) {
                left_out.push_back(member);
            }
        }
        // Starting from the old record keeps the counters, which AddUpdateGroup does not copy.
        updated = before;
        AddUpdateGroup(&updated, group);
        if (!StoreGroupStep(change, name, updated, before, true, STORE_GROUP_WHOLE, "")) {
            return false;
        }
    } else {
        // A user file may name the group before it is made (restored, or written by a script):
        // the rights come from the user files, so that user is a member, and the group lists it
        // now rather than after the start's mending.
        std::vector<CStdStr> naming;
        {
            StoreAccess store = Store();
            naming = store->UsersNamingGroup(m_strDomain, name);
        }
        for (const CStdStr& member : naming) {
            if (!ListsNoCase(group.User, member)) {
                group.User.push_back(member);
            }
        }
        AddUpdateGroup(&updated, group);
        if (!StoreGroupStep(change, name, updated, CGroup(), false, STORE_GROUP_WHOLE, "")) {
            return false;
        }
    }
    // The rights come from the user files, so each member joined or left out is written in the
    // same change as the group: a group that some members joined and others did not is no group
    // the administrator made, and a refusal takes back what was written before it.
    struct Move {
        CStdStr user;
        std::vector<CStdStr> from;
        std::vector<CStdStr> to;
    };
    // Session counts move only after every record is stored, so a refused change leaves them
    // untouched.
    std::vector<Move> moves;
    // Adds the group to one user's record or removes it. On false the change has already been
    // taken back, so the loops below return at once. A user who does not exist is skipped and
    // counts as success.
    const auto write_member = [&](const CStdStr& member, bool joins) {
        if (!marks.User(member)) {
            NoteRecordBusy();
            TakeBack(change);
            return false;
        }
        const CUser* user = GetUser(member, "");
        if (!user) {
            // A member the store did not answer for may well exist: the change cannot be whole.
            return !MemberUnanswered(change);
        }
        const CUser before = *user;
        CUser changed = before;
        const auto named = FindNoCase(changed.Group, name);
        // True when the record already is as wanted: joining and named, or leaving and not named.
        // Nothing is written then and no session moves.
        if (joins == (named != changed.Group.end())) {
            return true;
        }
        if (joins) {
            changed.Group.push_back(name);
        } else {
            changed.Group.erase(named);
        }
        if (!StoreUserStep(change, member, changed, before, true)) {
            return false;
        }
        moves.push_back(Move{member, before.Group, changed.Group});
        return true;
    };
    const std::vector<CStdStr> members = updated.User;
    for (const CStdStr& member : members) {
        if (!write_member(member, true)) {
            return false;
        }
    }
    for (const CStdStr& member : left_out) {
        if (!write_member(member, false)) {
            return false;
        }
    }
    // The live sessions of the members count for the groups they are in now.
    for (const Move& move : moves) {
        MoveGroupSessions(move.user, move.from, move.to, sessions);
    }
    return true;
}

// Copies the settings and the lists but not the transfer, login and failure counters, so an edit
// cannot reset them. A setting added to CGroup has to be added here as well, or AddGroup would not
// carry it over.
void CUserManager::AddUpdateGroup(CGroup* target, CGroup& source) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CGroup& group = *target;
    group.Group_Name = source.Group_Name;
    group.Max_Download_Speed_Group = source.Max_Download_Speed_Group;
    group.Max_Upload_Speed_Group = source.Max_Upload_Speed_Group;
    group.Max_Download_Speed_Per_Session = source.Max_Download_Speed_Per_Session;
    group.Max_Upload_Speed_Per_Session = source.Max_Upload_Speed_Per_Session;
    group.Max_Download_Speed_Per_User = source.Max_Download_Speed_Per_User;
    group.Max_Upload_Speed_Per_User = source.Max_Upload_Speed_Per_User;
    group.Connection_Timeout = source.Connection_Timeout;
    group.NoDataTransfer_Timeout = source.NoDataTransfer_Timeout;
    group.Group_Max_Session = source.Group_Max_Session;
    group.Group_Per_Ip_Max_Session = source.Group_Per_Ip_Max_Session;
    group.Max_Session_For_User = source.Max_Session_For_User;
    group.Max_Session_Per_Ip_For_User = source.Max_Session_Per_Ip_For_User;
    group.Hiden_File_Show = source.Hiden_File_Show;
    group.Send_Message = source.Send_Message;
    group.User = source.User;
    group.Folder = source.Folder;
    group.Blocked_Ip = source.Blocked_Ip;
    group.File_Mask = source.File_Mask;
    NormalizeGroupDirPath(group);
}

// Zeroes the group's counters on a copy and stores that; the counters in the members' own records
// stay. The change holds a single step, so a refusal has nothing earlier to undo.
bool CUserManager::ResetGroupStatistic(const CStdStr& group_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.Group(group_name)) {
        NoteRecordBusy();
        return false;
    }
    const CGroup* group = GetGroup(group_name);
    if (!group) {
        return false;
    }
    CGroup updated = *group;
    updated.Total_Receive_Bytes = 0;
    updated.Total_Send_Bytes = 0;
    updated.Login_Count = 0;
    updated.File_Download = 0;
    updated.File_Upload = 0;
    updated.Failed_Download = 0;
    updated.Failed_Upload = 0;
    AccountChange change;
    return StoreGroupStep(change, group_name, updated, *group, true, STORE_GROUP_WHOLE, "");
}

// Removes the group from each member's record, then deletes the group's own. If a member or the
// final deletion fails, the members already written get their membership back.
bool CUserManager::DeleteGroup(const CStdStr& group_name) {
    WriterTurn turn(*this);
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return false;
    }
    RecordMarks marks(*this);
    if (!marks.Group(group_name)) {
        NoteRecordBusy();
        return false;
    }
    // The members' files go first: a group file deleted while a member's file still names the
    // group would hand that member to any group made later under the same name.
    AccountChange change;
    const CGroup* group = GetGroup(group_name);
    // Copied, because the list is walked while records are loaded and written. A group that is not
    // found gives an empty list, and the deletion is still attempted.
    const std::vector<CStdStr> members = group ? group->User : std::vector<CStdStr>();
    for (const CStdStr& member : members) {
        if (!marks.User(member)) {
            NoteRecordBusy();
            TakeBack(change);
            return false;
        }
        const CUser* user = GetUser(member, "");
        if (!user) {
            if (MemberUnanswered(change)) {
                return false;
            }
            continue;
        }
        CUser updated = *user;
        const auto found = FindNoCase(updated.Group, group_name);
        if (found == updated.Group.end()) {
            continue;
        }
        updated.Group.erase(found);
        if (!StoreUserStep(change, member, updated, *user, true)) {
            return false;
        }
    }
    // Anything but Stored undoes the members' changes. An unknown outcome also marks the group, as
    // it may or may not be gone.
    const WriteOutcome outcome = DeleteRecord(false, group_name);
    if (outcome != WriteOutcome::Stored) {
        if (outcome == WriteOutcome::Unknown) {
            MarkUnsettled(false, group_name);
        }
        TakeBack(change);
        return false;
    }
    // Only now is the cached group destroyed, and with it any pointer GetGroup returned for it.
    m_mapGroup.erase(group_name);
    return true;
}

// Like the two mask methods built on ChangeGroup, this appends without looking for an equal entry,
// so adding the same one twice lists it twice.
bool CUserManager::AddGroupDirectory(const CStdStr& group_name, const CDirectory& directory) {
    return ChangeGroup(group_name, [&](CGroup& group) { group.Folder.push_back(directory); });
}

bool CUserManager::AddGroupIPMask(const CStdStr& group_name, const CBlockedIp& mask) {
    return ChangeGroup(group_name, [&](CGroup& group) { group.Blocked_Ip.push_back(mask); });
}

bool CUserManager::AddGroupIPMaskByUserName(const CStdStr& user_name, const CBlockedIp& mask) {
    WriterTurn turn(*this);
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUser(user_name, "");
    if (!user) {
        return false;
    }
    // Groups that are not cached are loaded, so every group of the user gets the rule, and each
    // is stored at once.
    const std::vector<CStdStr> names = user->Group;
    RecordMarks marks(*this);
    AccountChange change;
    for (const CStdStr& name : names) {
        if (!marks.Group(name)) {
            NoteRecordBusy();
            TakeBack(change);
            return false;
        }
        const CGroup* group = GetGroup(name);
        if (!group) {
            continue;
        }
        CGroup updated = *group;
        updated.Blocked_Ip.push_back(mask);
        // All groups share one change: if the third is refused, the rule is taken out of the first
        // two again. A user without groups gives true with nothing written.
        if (!StoreGroupStep(change, name, updated, *group, true, STORE_GROUP_WHOLE, "")) {
            return false;
        }
    }
    return true;
}

bool CUserManager::AddGroupFileMask(const CStdStr& group_name, const CFileMask& mask) {
    return ChangeGroup(group_name, [&](CGroup& group) { group.File_Mask.push_back(mask); });
}

// The callback edits a copy under the lock, and the cached group changes only once the store has
// accepted it. False means the group was busy, not found or not stored.
bool CUserManager::ChangeGroup(const CStdStr& group_name,
                               const std::function<void(CGroup&)>& change_group) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    RecordMarks marks(*this);
    if (!marks.Group(group_name)) {
        NoteRecordBusy();
        return false;
    }
    const CGroup* group = GetGroup(group_name);
    if (!group) {
        return false;
    }
    CGroup updated = *group;
    change_group(updated);
    AccountChange change;
    return StoreGroupStep(change, group_name, updated, *group, true, STORE_GROUP_WHOLE, "");
}

// Brings the member lists of the groups in line with user.Group; the user's own record is not
// written here. If the user names A and B, and the cached group C still lists him, he is taken out
// of C, and added to A and B where they do not list him yet.
bool CUserManager::AddGroupUserList(CUser& user) {
    WriterTurn turn(*this);
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (!m_pAccessData) {
        return false;
    }
    const CStdStr& name = user.UserName;
    RecordMarks marks(*this);
    AccountChange change;
    std::vector<CStdStr> leaving;
    // The names are gathered first, because the steps below can change the group map while it
    // would still be iterated.
    for (const auto& [key, group] : m_mapGroup) {
        if (ListsNoCase(group->User, name) && !ListsNoCase(user.Group, key)) {
            leaving.push_back(key);
        }
    }
    for (const CStdStr& key : leaving) {
        if (!marks.Group(key)) {
            NoteRecordBusy();
            TakeBack(change);
            return false;
        }
        // Looked up afresh, as the group may have left the cache or dropped the user since the
        // names were gathered; either way nothing needs writing.
        const CGroup* group = GetGroupExist(key);
        if (!group) {
            continue;
        }
        CGroup updated = *group;
        const auto member = FindNoCase(updated.User, name);
        if (member == updated.User.end()) {
            continue;
        }
        updated.User.erase(member);
        if (!StoreGroupStep(change, key, updated, *group, true, STORE_GROUP_MEMBER_LEFT, name)) {
            return false;
        }
    }
    for (const CStdStr& group_name : user.Group) {
        if (!marks.Group(group_name)) {
            NoteRecordBusy();
            TakeBack(change);
            return false;
        }
        const CGroup* group = GetGroup(group_name);
        if (!group) {
            // A group the store did not answer for may list the user already, or not.
            if (MemberUnanswered(change)) {
                return false;
            }
            continue;
        }
        // Already listed, in whatever case, so a second entry and a needless write are avoided.
        if (ListsNoCase(group->User, name)) {
            continue;
        }
        CGroup updated = *group;
        updated.User.push_back(name);
        if (!StoreGroupStep(change, group_name, updated, *group, true, STORE_GROUP_MEMBER_JOINED,
                            name)) {
            return false;
        }
    }
    return true;
}

// Reads the names straight from the store, not from the cache. The flag is set from the same
// access, so that an empty list can be told from a store that did not answer.
int CUserManager::GetGroupList(CStdStr& list) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    list.clear();
    if (!m_pAccessData) {
        return 0;
    }
    int count = 0;
    bool unreachable = false;
    {
        StoreAccess store = Store();
        count = store->GetGroupList(m_strDomain, list);
        unreachable = store->Unreachable();
    }
    m_bStoreUnreachable = unreachable;
    return count;
}

int CUserManager::GetGroupListPage(CStdStr& list, int page) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    list.clear();
    // The list was cleared above, so without a store the caller gets an empty page and 0. The
    // store access lasts just for this one expression.
    return m_pAccessData ? Store()->GetGroupListPage(m_strDomain, list, page) : 0;
}

// Both outputs are set to 0 when there is no store, so the caller never reads values left from
// before.
void CUserManager::GetGroupPageCount(int& count, int& pages) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (m_pAccessData) {
        Store()->GetGroupPageCount(count, pages, m_strDomain);
    } else {
        count = 0;
        pages = 0;
    }
}
