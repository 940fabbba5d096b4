/*
 * Turns the paths users give into local paths together with the rights that apply there. MapPath
 * walks a virtual path from the home folder through real directories and mounted records, then
 * lets the longest matching sub-directory rule replace the rights. MapLocalPath starts from a
 * local path instead and looks for the home or mount that holds it. Both work on an AccountCopy,
 * and the record pointers found on the way point into that copy, so it has to live as long as they
 * are used. The remaining methods answer questions about rules, rights, links and limits from the
 * same records and the domain's options.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

// The components of a virtual or local path, empty ones dropped.
std::vector<CStdStr> Components(const CStdStr& path) {
    std::vector<CStdStr> parts;
    size_t start = 0;
    // For "/a//b" the slashes at 0, 2 and 3 give an empty piece, "a" and another empty piece; the
    // last search finds none, so slash becomes 5 and "b" is taken. start is then 6, which ends the
    // loop.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > start) {
            parts.emplace_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return parts;
}

// Applies the components of a virtual path to the components walked so far; ".." never climbs
// above the root.
void ApplyComponents(std::vector<CStdStr>& walked, const CStdStr& path) {
    for (auto& part : Components(path)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // With nothing left to remove the step is ignored: "/a/../../b" pushes "a", removes
            // it, skips the second ".." and ends as "b".
            if (!walked.empty()) {
                walked.pop_back();
            }
            continue;
        }
        walked.push_back(std::move(part));
    }
}

// Such a record only changes rights below its local path. It is no place in the virtual tree, so
// the searches for homes and mounts skip it.
bool IsSubdirRule(const CDirectory& record) {
    return !record.Home_Dir && record.Alias == SUBDIR_PERMISSION_ALIAS;
}

// The alias as a virtual path: trailing "/" gone (but "/" stays "/") and a leading "/" added.
CStdStr NormalizedAlias(CStdStr alias) {
    if (alias != "/") {
        alias.TrimRight('/');
    }
    if (alias.empty() || alias[0] != '/') {
        alias.insert(0, "/");
    }
    return alias;
}

// walked has to be a full virtual path with a leading "/". The comparison ignores case, so the
// alias "pub/" matches "/Pub", whereas names on disk follow the case rules of their file system.
bool MatchesVirtual(const CDirectory& record, const CStdStr& walked) {
    if (record.Home_Dir || record.Alias == SUBDIR_PERMISSION_ALIAS) {
        return false;
    }
    return NormalizedAlias(record.Alias).CompareNoCase(walked.c_str()) == 0;
}

// Local directory text without trailing "/"; a directory given as "/" stays the root.
CStdStr LocalDirectory(const CStdStr& path, bool root_stays) {
    CStdStr local = path;
    local.TrimRight('/');
    // Trimming turns "/" into the empty text, which callers read as no directory at all;
    // root_stays keeps the two apart. "/srv/data/" becomes "/srv/data" either way.
    if (local.empty() && root_stays && !path.empty()) {
        return "/";
    }
    return local;
}

// Backslashes as "/" and one "/" between components.
CStdStr CollapseSlashes(CStdStr path) {
    path.Replace('\\', '/');
    CStdStr collapsed;
    for (const char c : path) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
            continue;
        }
        collapsed += c;
    }
    return collapsed;
}

// A directory as a prefix of the paths below it, ending in "/".
CStdStr RulePrefix(const CStdStr& path) {
    CStdStr prefix = CollapseSlashes(path);
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    return prefix;
}

// Copies the rights alone: Path, Alias and Home_Dir of the target stay, so a rule changes what may
// be done but not where the path leads. A right added to CDirectory needs its line here, or rules
// will not affect it.
void CopyRights(const CDirectory& from, CDirectory& to) {
    to.File_Read = from.File_Read;
    to.File_Write = from.File_Write;
    to.File_Append = from.File_Append;
    to.File_Delete = from.File_Delete;
    to.Directory_List = from.Directory_List;
    to.Directory_Make = from.Directory_Make;
    to.Directory_Delete = from.Directory_Delete;
    to.Directory_Rename = from.Directory_Rename;
    to.File_Rename = from.File_Rename;
    to.Zip_File = from.Zip_File;
    to.Unzip_File = from.Unzip_File;
}

// The longest sub-directory rule of the list whose directory holds the mapped path; ties keep
// the earlier rule. Paths are compared as texts by whole components, never as expressions, so
// every character of a rule's path means itself.
void ApplyRules(const std::vector<CDirectory>& records, const CStdStr& mapped, size_t& best,
                CDirectory& out) {
    for (const auto& record : records) {
        if (!IsSubdirRule(record)) {
            continue;
        }
        const CStdStr prefix = RulePrefix(record.Path);
        // The ending "/" keeps similar names apart: a rule for "/srv/data/a" has the 12-character
        // prefix "/srv/data/a/", which matches "/srv/data/a/x" but not "/srv/data/ab/x". best
        // carries the longest length found, and 0 after the call tells the caller that nothing
        // matched.
        if (prefix.size() > best && mapped.compare(0, prefix.size(), prefix) == 0) {
            CopyRights(record, out);
            best = prefix.size();
        }
    }
}

// stat follows links, so a link to a directory counts as a directory here; callers that refuse
// links have to ask IsSymlink as well.
bool IsDirectory(const CStdStr& local) {
    struct stat info {};
    return ::stat(local.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ExistsAsNonDirectory(const CStdStr& local) {
    struct stat info {};
    return ::stat(local.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

// Works on the text alone and never looks at the disk, so the result may name nothing. From the
// base "/a/b" the argument "../c" gives "/a/c", while "/c" ignores the base and gives "/c".
int CUserFileManager::GetCompletePath(CStdStr base, CStdStr argument, CStdStr& complete) {
    // The base is normalised like the argument: a current directory taken from a request must
    // not climb above the root either.
    base.Replace('\\', '/');
    argument.Replace('\\', '/');
    std::vector<CStdStr> walked;
    if (argument.empty() || argument[0] != '/') {
        ApplyComponents(walked, base);
    }
    ApplyComponents(walked, argument);
    complete.clear();
    for (const auto& part : walked) {
        complete += "/";
        complete += part;
    }
    if (complete.empty()) {
        complete = "/";
    }
    return OK_RETURN;
}

bool CUserFileManager::IsFTPRootDir(const CStdStr& base, const CStdStr& argument) {
    CStdStr complete;
    GetCompletePath(base, argument, complete);
    return complete == "/";
}

// False means missing, unreachable or of the other type. Whatever is not a directory counts as a
// file, devices and sockets included.
bool CUserFileManager::FileExists(const CStdStr& local, bool want_directory) {
    struct stat info {};
    if (local.empty() || ::stat(local.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) == want_directory;
}

void CUserFileManager::EscapeRegex(CStdStr& text) {
    static const char kSpecial[] = "\\^.$|()[]*+?/";
    CStdStr escaped;
    escaped.reserve(text.size() * 2);
    for (const char c : text) {
        // The length leaves out the array's closing NUL, so a NUL byte in the text is not taken
        // for a special character. "a.b" becomes "a\.b".
        if (std::char_traits<char>::find(kSpecial, sizeof(kSpecial) - 1, c)) {
            escaped += '\\';
        }
        escaped += c;
    }
    text = escaped;
}

// Fails only when the user cannot be copied; a group that cannot be loaded is left out. Groups are
// appended in the user's order, which later decides between them, so the account passed in should
// be a fresh one.
bool CUserFileManager::CopyAccount(const CStdStr& user, AccountCopy& account) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (!users.valid() || !users->GetUserCopy(user, account.User, false)) {
        return false;
    }
    for (const auto& name : account.User.Group) {
        CGroup group;
        if (users->GetGroupCopy(name, group)) {
            account.Groups.push_back(std::move(group));
        }
    }
    return true;
}

// The user's own home goes before those of the groups, and the first one found wins. The pointer
// leads into account and is null when there is no home.
const CDirectory* CUserFileManager::HomeOf(const AccountCopy& account) {
    for (const auto& record : account.User.Folder) {
        if (record.Home_Dir && record.Alias != SUBDIR_PERMISSION_ALIAS) {
            return &record;
        }
    }
    for (const auto& group : account.Groups) {
        for (const auto& record : group.Folder) {
            if (record.Home_Dir) {
                return &record;
            }
        }
    }
    return nullptr;
}

void CUserFileManager::CheckHomeFolder(const CStdStr& user) {
    AccountCopy account;
    const CDirectory* home = CopyAccount(user, account) ? HomeOf(account) : nullptr;
    if (!home) {
        return;
    }
    const CStdStr local = LocalDirectory(home->Path, true);
    if (local.empty()) {
        return;
    }
    struct stat status {};
    CStdStr problem;
    if (::stat(local.c_str(), &status) != 0) {
        // errno still belongs to the stat above; a call put in between could change it and with it
        // the reason in the log.
        problem = errno == ENOENT ? CStdStr("does not exist")
                                  : "cannot be reached (" +
                                        CStdStr(std::generic_category().message(errno)) + ")";
    } else if (!S_ISDIR(status.st_mode)) {
        problem = "is not a folder";
    } else {
        return;
    }
    AddToDomainLog("The home folder " + local + " of user " + user + " " + problem +
                       ": each of the user's file requests is refused until the folder is there, "
                       "or the user's home folder is changed on the user's page.",
                   DOMAIN_LOG_FILE_ERROR);
}

void g_CheckHomeFolderSoon(const CStdStr& domain, const CStdStr& user) {
    // A stat of a folder on a remote file system may hang: not on a connection thread.
    g_RunBlockingThen(
        g_io_service().get_executor(),
        [domain, user] {
            // The work runs later on another thread, so it holds copies of the names and looks the
            // manager up again; if the domain has none by then, nothing is checked.
            CMultiBase<CUserFileManager>::PTR files(
                CMultiBase<CUserFileManager>::getinstance(domain));
            if (files.valid()) {
                files->CheckHomeFolder(user);
            }
        },
        [] {}, domain);
}

bool CUserFileManager::HasOptionManager() {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    return options.valid();
}

// Without an option store links count as forbidden.
bool CUserFileManager::LinksAllowed() {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    return options.valid() && options->GetOptionVal(DomainOption::Enable_Symbolic_Link) != 0;
}

int CUserFileManager::NoFollowFlag() { return g_NoFollowFlag(m_strDomain); }

int g_NoFollowFlag(const CStdStr& domain) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    const bool links_allowed =
        options.valid() && options->GetOptionVal(DomainOption::Enable_Symbolic_Link) != 0;
    // O_NOFOLLOW makes open refuse a link only as the last component; links further up the path
    // have to be found by walking it.
    return links_allowed ? 0 : O_NOFOLLOW;
}

int CUserFileManager::ConvertPathToLocal(const CStdStr& current, const CStdStr& path,
                                         const CStdStr& user, CDirectory& out) {
    return MapPath(current, path, user, out, false);
}

int CUserFileManager::ConvertPathToLocal2(const CStdStr& current, const CStdStr& path,
                                          const CStdStr& user, CDirectory& out) {
    return MapPath(current, path, user, out, true);
}

// Each component is looked for on disk first, then among the mounts of the user and of the groups
// in order, so a real entry hides a mount of the same name. A mount at "/a/b" is reached only if
// "/a" resolves too. On success out holds the record of the last home or mount passed, with Path
// set to the mapped path and the rights of the best rule. On an error out may already be partly
// filled and must not be used.
int CUserFileManager::MapPath(const CStdStr& current, const CStdStr& path, const CStdStr& user,
                              CDirectory& out, bool mark_roots) {
    // The system calls stop at a NUL, so the path they open would be shorter than the one checked
    // here.
    if (current.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
        return ERROR_NO_PERM;
    }
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        return ERROR_NO_PERM;
    }
    CStdStr complete;
    GetCompletePath(current, path, complete);
    // The second form serves the deletions and works without an option store; it then refuses
    // links, as a store with the default value would.
    if (!mark_roots && !HasOptionManager()) {
        return ERROR_NO_PERM;
    }
    const bool links_allowed = LinksAllowed();

    // The local directory walked so far, and whether it names something on disk: neither a
    // user without a home nor a virtual directory without a path does.
    CStdStr local;
    bool mapped = false;
    bool is_root = false;

    const CDirectory* home = HomeOf(account);
    // A user without a home can still map "/": the walk has no steps and ends with an empty Path,
    // which callers have to test for.
    if (home) {
        local = LocalDirectory(home->Path, true);
        mapped = !local.empty();
        out = *home;
        is_root = true;
    }

    CStdStr walked;
    bool ended_on_file = false;
    for (const auto& part : Components(complete)) {
        if (part == "." || part == ".." || ended_on_file) {
            // Nothing lies below a file; "." and ".." never survive GetCompletePath.
            return ERROR_NO_FILE;
        }
        walked += "/";
        walked += part;
        const CStdStr candidate = mapped ? JoinLocal(local, part) : CStdStr();
        if (mapped && IsDirectory(candidate)) {
            local = candidate;
            is_root = false;
            // Tested at every directory of the walk, because a link in the middle would otherwise
            // lead out of the folder unnoticed.
            if (!links_allowed && IsSymlink(local)) {
                return ERROR_NO_PERM;
            }
            continue;
        }
        if (mapped && ExistsAsNonDirectory(candidate)) {
            local = candidate;
            is_root = false;
            ended_on_file = true;
            continue;
        }
        const CDirectory* mount = nullptr;
        for (const auto& record : account.User.Folder) {
            if (MatchesVirtual(record, walked)) {
                mount = &record;
                break;
            }
        }
        for (size_t g = 0; !mount && g < account.Groups.size(); ++g) {
            for (const auto& record : account.Groups[g].Folder) {
                if (MatchesVirtual(record, walked)) {
                    mount = &record;
                    break;
                }
            }
        }
        if (mount) {
            // A mount whose Path is empty or only "/" gives no local directory. mapped turns
            // false, and the components after it can then match only further mounts.
            local = LocalDirectory(mount->Path, false);
            mapped = !local.empty();
            out = *mount;
            is_root = true;
        }
        const bool wildcard = mapped && part.find_first_of("*?") != std::string::npos;
        if (wildcard) {
            local = JoinLocal(local, part);
            is_root = false;
        }
        if (!mount && !wildcard) {
            return ERROR_NO_FILE;
        }
    }
    out.Path = local;

    // Rules are compared with the mapped path ending in "/" unless it is a file, so a rule for a
    // directory covers the directory itself. The first group with a matching rule decides, and
    // only when no rule of the user matched.
    const CStdStr held = ended_on_file ? CollapseSlashes(local) : RulePrefix(local);
    size_t best = 0;
    ApplyRules(account.User.Folder, held, best, out);
    for (size_t g = 0; best == 0 && g < account.Groups.size(); ++g) {
        ApplyRules(account.Groups[g].Folder, held, best, out);
    }

    // The walk tested the real directories it entered; this also covers a path that ends on a
    // file, a home or a mount.
    if (!links_allowed && !local.empty() && IsSymlink(local)) {
        return ERROR_NO_PERM;
    }
    // Without mark_roots Home_Dir keeps the value of the copied record, so only the second form
    // tells whether the path is itself a home or mount.
    if (mark_roots) {
        out.Home_Dir = is_root;
    }
    return OK_RETURN;
}

// The record returned points into account, which the caller therefore owns. root_path has to come
// in empty, since its length is the one to beat.
const CDirectory* CUserFileManager::FolderHolding(const CStdStr& user, const CStdStr& local,
                                                  AccountCopy& account, CStdStr& collapsed,
                                                  CStdStr& root_path) {
    if (local.empty() || local[0] != '/' || g_HasControlBytes(local)) {
        return nullptr;
    }
    for (const auto& part : Components(local)) {
        if (part == "." || part == "..") {
            return nullptr;
        }
    }
    if (!CopyAccount(user, account) || !HasOptionManager()) {
        return nullptr;
    }
    collapsed = CollapseSlashes(local);
    // The home or mounted folder holding the path; the longest one, the user's before his groups'.
    const CDirectory* root = nullptr;
    const auto consider = [&](const std::vector<CDirectory>& records) {
        for (const auto& record : records) {
            if (IsSubdirRule(record)) {
                continue;
            }
            const CStdStr path = LocalDirectory(CollapseSlashes(record.Path), true);
            // For "/srv/data/x" a mount at "/srv/data" wins over a home at "/srv" because 9
            // characters beat 4. Equal lengths keep the record seen first, which puts the user's
            // own before the groups'.
            if (!path.empty() && path.size() > root_path.size() && IsSameOrBelow(collapsed, path)) {
                root = &record;
                root_path = path;
            }
        }
    };
    consider(account.User.Folder);
    for (const auto& group : account.Groups) {
        consider(group.Folder);
    }
    return root;
}

// Returns the folder itself, not the path inside it, and the empty text when no home or mount of
// the account holds the path.
CStdStr CUserFileManager::AccountFolderHolding(const CStdStr& user, const CStdStr& local) {
    AccountCopy account;
    CStdStr collapsed;
    CStdStr root_path;
    return FolderHolding(user, local, account, collapsed, root_path) ? root_path : CStdStr();
}

int CUserFileManager::MapLocalPath(const CStdStr& user, const CStdStr& local, CDirectory& out) {
    AccountCopy account;
    CStdStr collapsed;
    CStdStr root_path;
    const CDirectory* root = FolderHolding(user, local, account, collapsed, root_path);
    if (!root) {
        return ERROR_NO_PERM;
    }
    out = *root;
    // The record may be a home, but the path is usually something below it, so the flag is not
    // passed on.
    out.Home_Dir = false;
    out.Path = collapsed;
    if (!LinksAllowed()) {
        // No step below the mapped folder may be a link, as the walk of a virtual path checks.
        CStdStr walked = root_path == "/" ? CStdStr() : root_path;
        for (const auto& part : Components(CStdStr(collapsed.substr(walked.size())))) {
            walked += "/";
            walked += part;
            if (IsSymlink(walked)) {
                return ERROR_NO_PERM;
            }
        }
    }
    // A path that is no directory, a missing one included, gets no ending "/": a rule for a folder
    // above it applies, but one for exactly this path does not.
    const CStdStr held = IsDirectory(collapsed) ? RulePrefix(collapsed) : collapsed;
    size_t best = 0;
    ApplyRules(account.User.Folder, held, best, out);
    for (size_t g = 0; best == 0 && g < account.Groups.size(); ++g) {
        ApplyRules(account.Groups[g].Folder, held, best, out);
    }
    return OK_RETURN;
}

// Compares the other way round from ApplyRules: the folder has to be a prefix of the rule. For
// "/srv/a" a rule on "/srv/a" or "/srv/a/b" answers true, one on "/srv" does not.
bool CUserFileManager::RuleAtOrBelow(const CStdStr& user, const CStdStr& local) {
    if (local.empty()) {
        return false;
    }
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        // Without the rules nothing can be shown to be free of them.
        return true;
    }
    const CStdStr folder = RulePrefix(local);
    const auto any_within = [&folder](const std::vector<CDirectory>& records) {
        for (const auto& record : records) {
            if (IsSubdirRule(record) &&
                RulePrefix(record.Path).compare(0, folder.size(), folder) == 0) {
                return true;
            }
        }
        return false;
    };
    if (any_within(account.User.Folder)) {
        return true;
    }
    for (const auto& group : account.Groups) {
        if (any_within(group.Folder)) {
            return true;
        }
    }
    return false;
}

// Looks at every record, sub-directory rules included, without asking whether its folder exists or
// whether a rule takes the right away again. It says that a write right is given, not that a
// certain path can be written.
bool CUserFileManager::WritesSomewhere(const CStdStr& user) {
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        return false;
    }
    const auto any_write = [](const std::vector<CDirectory>& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const CDirectory& record) { return record.File_Write; });
    };
    return any_write(account.User.Folder) ||
           std::any_of(account.Groups.begin(), account.Groups.end(),
                       [&](const CGroup& group) { return any_write(group.Folder); });
}

int CUserFileManager::MaxPathDepth() {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    int32_t depth = 0;
    if (options.valid()) {
        depth = options->GetOptionVal(DomainOption::Max_Path_Depth);
    } else {
        // Without a store the default text of the option table is parsed, so a limit still comes
        // from the table; MaxUnzipMegabytes does the same.
        g_ParseOptionInt(m_Domain_Options[DomainOption::Max_Path_Depth].Default, depth);
    }
    return depth;
}

int CUserFileManager::MaxUnzipMegabytes() {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    int32_t megabytes = 0;
    if (options.valid()) {
        megabytes = options->GetOptionVal(DomainOption::Max_Unzip_Size);
    } else {
        g_ParseOptionInt(m_Domain_Options[DomainOption::Max_Unzip_Size].Default, megabytes);
    }
    return megabytes;
}

bool CUserFileManager::DepthAllowed(const CStdStr& current, const CStdStr& parent_text,
                                    int levels) {
    CStdStr complete;
    GetCompletePath(current, parent_text, complete);
    // levels is what the caller is about to add below the parent: "b" under the current directory
    // "/a" has 2 components, so one more level makes 3, and a depth equal to the limit is allowed.
    // The sum is made in 64 bits so that it cannot overflow an int.
    const auto depth = static_cast<int64_t>(Components(complete).size()) + levels;
    return depth <= MaxPathDepth();
}

int CUserFileManager::MapParentOf(const CStdStr& user, const CStdStr& current,
                                  const CStdStr& parent_text, const CStdStr& name,
                                  CDirectory& parent) {
    // The name is tested before it can be joined to a path, because the mapping below covers the
    // parent alone. The rights in parent are therefore those of the containing directory, and
    // nothing is said about whether the name exists there.
    if (!IsPlainName(name)) {
        return ERROR_NO_PERM;
    }
    return ConvertPathToLocal(current, parent_text, user, parent);
}
