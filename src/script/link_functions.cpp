/*
 * Lets Lua pages create, change, read and remove a user's web links and upload links, and check
 * uploads before they are accepted. A link lives twice: as a link file named after its id, and as
 * a row of tulf_weblink. The four link operations share one path for both kinds: a LinkTarget
 * collects the arguments and managers, resolve turns them into an id and a file path or an answer
 * of refusal, and the operation then works on the file. Those that change a link hold a
 * LinkFileLock and touch the file before the row. The upload checks start from a link id or the
 * session's user and end in admission.
 */
#include "script/link_functions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "script/lua_args.h"
#include "script/session_user.h"
#include "vfs/user_file_manager.h"

namespace {

// Applies to the recipient list and the single address separately, each measured after its blanks
// are removed.
constexpr size_t kMaxNoticeText = 1024;
// Counts the non-empty entries looked at, not those kept, so rejected ones use up places too.
constexpr int kMaxRecipients = 29;
// A full "2025-03-09 18:30:00" has 19 characters, so it fits with one to spare.
constexpr size_t kMaxExpiryText = 20;
const char* const kEmailPattern = "(\\w+([-+.]\\w+)*@\\w+([-.]\\w+)*\\.\\w+([-.]\\w+)*)";
// These words go back to the page in the place where a link id would stand. An empty answer covers
// the other failures.
const char* const kNoPermission = "noperm";
// A link file holds the target's path as a line: a name with a control character would break it.
const char* const kOddName = "badname";
const char* const kDiskFull = "diskfull";

using Files = CMultiBase<CUserFileManager>::PTR;
using Options = CMultiBase<COptionManager>::PTR;
using Users = CMultiBase<CUserManager>::PTR;

// What differs between the two kinds of link.
struct LinkKind {
    // Also selects the id function, the link file's path, the account flag to test and the value
    // stored in f_is_uplink.
    bool upload;
    int enable_option;
};
const LinkKind kWebLink{false, DomainOption::Enable_WebLink};
const LinkKind kUploadLink{true, DomainOption::Enable_UploadLink};

// One call's target, held with the domain's managers for the whole call.
struct LinkTarget {
    // Arguments 1 to 3 mean the same in all four link operations, so update_link's own begin at 4.
    // The managers are looked up by domain, which works only because domain is declared before
    // them: members are initialised in order of declaration.
    explicit LinkTarget(lua_State* state)
        : domain(g_LuaGlobalText(state, "domain")),
          user(g_LuaArgText(state, 1)),
          path(g_LuaArgText(state, 2)),
          current(g_LuaArgText(state, 3)),
          files(CMultiBase<CUserFileManager>::getinstance(domain)),
          options(CMultiBase<COptionManager>::getinstance(domain)),
          users(CMultiBase<CUserManager>::getinstance(domain)) {}

    CStdStr domain, user, path, current;
    Files files;
    Options options;
    Users users;
    CDirectory dir;
    // The target's path on disk with forward slashes only, set by resolve. The id is derived from
    // it and web link files store it.
    CStdStr local;
    CStdStr id;
    CStdStr file;
};

// Matches anywhere in the text, so a folder whose name merely ends in two dots, as in "a../b", is
// refused as well.
bool holds_parent_step(const CStdStr& text) {
    return text.find("../") != std::string::npos || text.find("..\\") != std::string::npos;
}

// Because lstat does not follow symbolic links, a symbolic link or a folder at this path counts as
// no link file.
bool file_exists(const CStdStr& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns 1, the number of Lua results, so that callers can answer and leave in one statement.
int push(lua_State* state, const CStdStr& text) {
    g_LuaPushText(state, text);
    return 1;
}

// The answer to a link whose file or row could not be stored: a full disk is said as such.
int push_unstored(lua_State* state, bool full) { return push(state, full ? kDiskFull : ""); }

// EDQUOT is the user's or group's disk quota running out, which is answered like a full disk.
bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// SQLite's extended result codes keep the primary code in the low byte, so the mask makes the test
// work for both forms.
bool database_full(int code) { return (code & 0xFF) == SQLITE_FULL; }

// The common steps up to the link id. Returns the text to answer with, or nothing when the call
// may go on. check_rights: the read (web) or write (upload) right and, for web links, the masks.
bool resolve(lua_State* state, const LinkKind& kind, bool check_rights, LinkTarget& target,
             CStdStr& answer) {
    // Returning false with the answer still empty is a failure without a reason; the callers push
    // the answer as it stands.
    answer.clear();
    if (!target.files.valid() || !target.options.valid() || !target.users.valid() ||
        holds_parent_step(target.path) || holds_parent_step(target.current)) {
        return false;
    }
    // The page names the user; only the web session's own user may act.
    if (!g_IsSessionUser(state, target.domain, target.user)) {
        answer = kNoPermission;
        return false;
    }
    // The domain's switch for this kind of link; zero refuses every operation on it, removal
    // included.
    if (target.options->GetOptionVal(kind.enable_option) == 0) {
        answer = kNoPermission;
        return false;
    }
    // Besides the local path, this fills target.dir with the rights tested below, so it has to
    // come first.
    if (target.files->ConvertPathToLocal(target.current, target.path, target.user, target.dir) !=
        1) {
        return false;
    }
    target.local = target.dir.Path;
    // Must happen before the id is requested: the id is looked up by this text, and two spellings
    // of one path would otherwise be two different inputs.
    target.local.Replace("\\", "/");
    if (check_rights) {
        // An upload link lets others add files, hence the write right; a web link hands out
        // content, hence the read right. remove_link skips this block, so an owner who has since
        // lost the right can still take the link down.
        const bool right = kind.upload ? target.dir.File_Write : target.dir.File_Read;
        if (!right || (!kind.upload && target.files->CheckuserFileMask(target.user, target.path))) {
            answer = kNoPermission;
            return false;
        }
    }
    CUser account;
    if (target.users->GetUserCopy(target.user, account, false) &&
        !(kind.upload ? account.EnableUplink : account.EnableWeblink)) {
        answer = kNoPermission;
        return false;
    }
    // Nothing from the page supplies the id. It is worked out again on each call from the user and
    // the local path, which is how update, get and remove find the link that make created.
    target.id = kind.upload ? target.files->GetUploadLinkId(target.user, target.local)
                            : target.files->GetLinkId(target.user, target.local);
    target.file = g_LinkFilePath(kind.upload, target.id);
    if (kind.upload && !file_exists(target.file)) {
        // An upload link made before upload links had ids of their own stays in use, so the
        // addresses handed out keep working and the owner can still change or remove it.
        const CStdStr old_id = target.files->GetLinkId(target.user, target.local);
        // Only the id is of the old form; the path is still that of an upload link. If this file
        // does not exist either, the new id stays, so a link made now gets an id of its own.
        const CStdStr old_file = g_LinkFilePath(true, old_id);
        if (file_exists(old_file)) {
            target.id = old_id;
            target.file = old_file;
        }
    }
    return true;
}

// Size and stored name of a web link's target, and the owner's credit and limits; false when
// the owner may not share it.
bool examine_target(const LinkKind& kind, LinkTarget& target, int64_t& size, CStdStr& name) {
    // Stays 0 for folders, for targets that stat cannot read and for upload links.
    size = 0;
    name = target.path;
    try {
        // An upload link has no file yet, so quota and upload limit are asked about with a size of
        // 0.
        if (kind.upload) {
            return target.users->CheckAddUserQuota(target.user, 0, true) &&
                   target.users->CheckUploadLimit(target.user, 0, false);
        }
        struct stat info {};
        // Unlike file_exists, stat follows symbolic links, so the size is that of the file they
        // lead to.
        if (::stat(target.local.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) {
                size = info.st_size;
            } else if (S_ISDIR(info.st_mode)) {
                // The leading slash marks a folder in the stored name: "docs" becomes "/docs",
                // while a file keeps its path unchanged.
                name = "/" + target.path;
            }
        }
        // Asked with an amount of 1 rather than the file's size.
        return target.users->HasSufficientCredit(target.user, 1) &&
               target.users->CheckDownloadLimit(target.user, 1, false);
    } catch (const std::exception&) {
        // A check that throws counts as refused, and the callers answer it with kNoPermission.
        return false;
    }
}

// The kind is part of the key because an upload link still using its old id got it from GetLinkId,
// which also supplies web link ids; a web link to the same target can therefore have the same id.
// A query that fails counts as no row.
bool row_exists(SQLiteBookmark& db, const LinkTarget& target, const LinkKind& kind) {
    return db.db_query(
               "select f_id from tulf_weblink where f_domain=? and f_weblink=? and "
               "f_is_uplink=? limit 1",
               {std::string(target.domain), std::string(target.id),
                int64_t{kind.upload ? 1 : 0}}) &&
           db.db_num_rows() != 0;
}

// SQLite's result code.
int insert_row(SQLiteBookmark& db, const LinkTarget& target, const LinkKind& kind,
               const CStdStr& name, int64_t size, const CStdStr& notice, int64_t expiry) {
    // No columns are named, so the 14 values must follow the table's column order exactly, and a
    // column added to the table breaks this statement. The nine bound values fill the question
    // marks from left to right.
    return db.db_execute(
        "insert into tulf_weblink values (NULL, ?, ?, ?, ?, "
        "STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime'), "
        "STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime'), 0, ?, ?, ?, '', ?, ?)",
        {std::string(target.id), std::string(target.domain), std::string(target.user),
         int64_t{kind.upload ? 1 : 0}, std::string(name), std::string(target.local), size,
         std::string(notice), expiry});
}

// Blanks removed; a text over the bound or not an address is dropped.
CStdStr filter_address(CStdStr address) {
    address.Replace(" ", "");
    // An empty address passes without the pattern check and comes back empty, the same result as a
    // rejected one.
    if (address.size() > kMaxNoticeText ||
        (!address.empty() && !g_CheckRegex(address, kEmailPattern))) {
        return CStdStr();
    }
    return address;
}

CStdStr filter_recipients(CStdStr list) {
    list.Replace(" ", "");
    if (list.size() > kMaxNoticeText) {
        return CStdStr();
    }
    CStdStr kept;
    int examined = 0;
    size_t start = 0;
    // With "a," the last pass starts at 2, the list's size, and finds an empty piece; start then
    // becomes 3 and the loop ends.
    while (start <= list.size() && examined < kMaxRecipients) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        const CStdStr piece(list.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Counted before the pattern check, which bounds the number of regex runs however many
        // entries are invalid.
        ++examined;
        if (g_CheckRegex(piece, kEmailPattern)) {
            kept += (kept.empty() ? "" : ",") + piece;
        }
    }
    return kept;
}

// "year-month-day hour:minute:second" in local time; -1 for none.
int64_t expiry_of(const CStdStr& text) {
    if (text.empty() || text.size() > kMaxExpiryText) {
        return -1;
    }
    // Zeroed first, so a text with only a date means midnight at the start of that day.
    std::tm local{};
    int year = 0;
    int month = 0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &local.tm_mday, &local.tm_hour,
                &local.tm_min, &local.tm_sec);
    // tm counts years from 1900 and months from 0: for "2025-03-09 18:30:00" tm_year is 125 and
    // tm_mon is 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    // A negative value makes mktime work out for itself whether summer time applies on that date;
    // 0 would shift summer expiries by the offset.
    local.tm_isdst = -1;
    // mktime returns -1 for a time it cannot represent, which then reads as no expiry.
    return static_cast<int64_t>(std::mktime(&local));
}

// Reads a count from the page: 3.9 gives 3, -2 gives -1, and a number outside the int range gives
// -1 as well. An argument that is neither a number nor a numeric string gives 0. The range test
// has to precede the cast, since converting an out-of-range double to int is undefined.
int count_of(lua_State* state, int index) {
    if (!lua_isnumber(state, index)) {
        return 0;
    }
    const double value = std::trunc(lua_tonumber(state, index));
    if (value < INT32_MIN || value > INT32_MAX) {
        return -1;
    }
    return value < 0 ? -1 : static_cast<int>(value);
}

// Answers with the link's id, whether the link is new or was there already.
int make_link(lua_State* state, const LinkKind& kind) {
    LinkTarget target(state);
    CStdStr answer;
    if (!resolve(state, kind, true, target, answer)) {
        return push(state, answer);
    }
    if (g_HasControlBytes(target.local)) {
        return push(state, kOddName);
    }
    int64_t size = 0;
    CStdStr name;
    if (!examine_target(kind, target, size, name)) {
        return push(state, kNoPermission);
    }
    try {
        // Taken before the existence test and held until return, so that the test, the write and
        // the row belong to one hold.
        LinkFileLock hold(target.file);
        // An existing link is left as it is, so asking again does not reset its expiry or
        // password.
        if (file_exists(target.file)) {
            return push(state, target.id);
        }
        CStdStr text;
        if (kind.upload) {
            // User "ann" sharing "in" below "docs" gives the lines "ann", "docs/in" and "-1".
            // Unlike a web link's file, it stores the path as the user sees it, not the local one.
            text.Format("%s\r\n%s/%s\r\n-1\r\n", target.user, target.current, target.path);
        } else {
            text = target.local + "\r\n-1\r\n-1\r\n";
        }
        // A link whose file cannot be written does not exist: no row either.
        if (!g_WriteLinkFile(target.file, text)) {
            return push_unstored(state, disk_full(errno));
        }
        SQLiteBookmark db;
        // A row can be there although the file was not; it is then kept unchanged and only the
        // file is new.
        if (!row_exists(db, target, kind)) {
            const int code =
                insert_row(db, target, kind, kind.upload ? target.path : name, size, "", -1);
            // Removes the file written above, so a failed insert leaves no link behind. This
            // cannot hit an older link, because the file was found absent under the same lock.
            if (code != SQLITE_OK) {
                ::unlink(target.file.c_str());
                return push_unstored(state, database_full(code));
            }
        }
        return push(state, target.id);
    } catch (const std::exception&) {
        return push(state, "");
    }
}

// Replaces a link's settings as a whole. It does not require the link to exist: the file is
// written either way and a missing row is inserted, so it can also create one.
int update_link(lua_State* state, const LinkKind& kind) {
    // Web links: expiry, count, password, list, address; upload links have no count.
    const int base = 4;
    const CStdStr expiry_text = g_LuaArgText(state, base);
    const int count = kind.upload ? 0 : count_of(state, base + 1);
    // Closes the gap left by the missing count: password, list and address are arguments 6, 7 and
    // 8 for a web link but 5, 6 and 7 for an upload link.
    const int shift = kind.upload ? 0 : 1;
    const CStdStr password = g_LuaArgText(state, base + 1 + shift);
    const CStdStr list = filter_recipients(g_LuaArgText(state, base + 2 + shift));
    const CStdStr address = filter_address(g_LuaArgText(state, base + 3 + shift));
    LinkTarget target(state);
    CStdStr answer;
    if (!resolve(state, kind, true, target, answer)) {
        return push(state, answer);
    }
    if (g_HasControlBytes(target.local)) {
        return push(state, kOddName);
    }
    int64_t size = 0;
    CStdStr name;
    if (!examine_target(kind, target, size, name)) {
        return push(state, kNoPermission);
    }
    const int64_t expiry = expiry_of(expiry_text);
    // The separator is there even when both parts are empty, so the recipients always stand before
    // it and the address after it.
    const CStdStr notice = list + "|" + address;
    try {
        LinkFileLock hold(target.file);
        CStdStr text;
        if (kind.upload) {
            // The lines are user, folder, expiry, password, recipients and address, with no line
            // break after the last. Nothing is merged from the old file, so a setting the page
            // leaves out is overwritten.
            text.Format("%s\r\n%s/%s\r\n%s\r\n%s\r\n%s\r\n%s", target.user, target.current,
                        target.path, g_Int64ToStr(expiry, "-1"), password, list, address);
        } else {
            WebLinkFile link;
            link.path = target.local;
            link.count = count;
            link.expiry = expiry;
            link.password = password;
            text = link.Text();
        }
        if (!g_WriteLinkFile(target.file, text)) {
            return push_unstored(state, disk_full(errno));
        }
        SQLiteBookmark db;
        const int64_t uplink = kind.upload ? 1 : 0;
        if (!row_exists(db, target, kind)) {
            const int code = insert_row(db, target, kind, kind.upload ? target.path : name, size,
                                        notice, expiry);
            // The file stays here, unlike in make_link, where it is known to be new.
            if (code != SQLITE_OK) {
                return push_unstored(state, database_full(code));
            }
        } else {
            CStdStr sql =
                "update tulf_weblink set "
                "f_update_time=STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime'), "
                "f_filesize=?, f_expire_time=?";
            // The values must keep the order of the question marks: size, expiry, the notice if
            // there is one, then domain, id and kind. Anything added to the statement needs its
            // value added at the same point.
            std::vector<SQLiteParam> params{size, expiry};
            if (kind.upload) {
                // Leaves out f_filesize, as an upload link has no file to measure. The parameters
                // are replaced together with the text so the two still match.
                sql =
                    "update tulf_weblink set "
                    "f_update_time=STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime'), "
                    "f_expire_time=?";
                params = {expiry};
            }
            // The address alone never reaches an existing row.
            if (!list.empty()) {
                // With an empty list, f_email keeps its earlier value.
                sql += ", f_email=?";
                params.emplace_back(std::string(notice));
            }
            sql += " where f_domain=? and f_weblink=? and f_is_uplink=?";
            params.emplace_back(std::string(target.domain));
            params.emplace_back(std::string(target.id));
            params.emplace_back(uplink);
            db.db_execute(sql, params);
        }
        return push(state, target.id);
    } catch (const std::exception&) {
        return push(state, "");
    }
}

// Answers with the id followed by the link file's settings, or with an empty text when the file
// cannot be read.
int get_link(lua_State* state, const LinkKind& kind) {
    LinkTarget target(state);
    CStdStr answer;
    if (!resolve(state, kind, true, target, answer)) {
        return push(state, answer);
    }
    CStdStr text;
    bool too_large = false;
    if (!g_ReadLinkFile(target.file, text, too_large)) {
        return push(state, "");
    }
    // The id takes the place of the file's first line, so a web link's local path is not sent to
    // the page. A file of "/srv/a.txt", "-1", "-1" comes back as the id, "-1", "-1".
    const size_t line_end = text.find("\r\n");
    // Without usable settings the page still learns that the link exists.
    if (too_large || line_end == std::string::npos) {
        return push(state, target.id);
    }
    return push(state, target.id + CStdStr(text.substr(line_end)));
}

// Works without the folder rights or the odd-name check that make and update apply, so links that
// could no longer be made can still be removed.
int remove_link(lua_State* state, const LinkKind& kind) {
    LinkTarget target(state);
    CStdStr answer;
    if (!resolve(state, kind, false, target, answer)) {
        return push(state, answer);
    }
    try {
        LinkFileLock hold(target.file);
        // Without a file to delete the answer is empty and the row is not touched. Deleting the
        // file first ends the link even if the database step then fails.
        if (!file_exists(target.file) || ::unlink(target.file.c_str()) != 0) {
            return push(state, "");
        }
        SQLiteBookmark db;
        db.db_execute(
            "delete from tulf_weblink where f_domain=? and f_weblink=? and f_is_uplink=?",
            {std::string(target.domain), std::string(target.id), int64_t{kind.upload ? 1 : 0}});
        return push(state, "deleted");
    } catch (const std::exception&) {
        return push(state, "");
    }
}

// Lua calls a C function with the state alone, so these wrappers supply the kind of link.
int c_MakeWebLink(lua_State* state) { return make_link(state, kWebLink); }
int c_UpdateWebLink(lua_State* state) { return update_link(state, kWebLink); }
int c_GetWebLink(lua_State* state) { return get_link(state, kWebLink); }
int c_RemoveWebLink(lua_State* state) { return remove_link(state, kWebLink); }
int c_MakeUploadLink(lua_State* state) { return make_link(state, kUploadLink); }
int c_UpdateUploadLink(lua_State* state) { return update_link(state, kUploadLink); }
int c_GetUploadLink(lua_State* state) { return get_link(state, kUploadLink); }
int c_RemoveUploadLink(lua_State* state) { return remove_link(state, kUploadLink); }

int c_GetWeblinkURL(lua_State* state) {
    Options options(CMultiBase<COptionManager>::getinstance(g_LuaGlobalText(state, "domain")));
    return push(state,
                options.valid() ? options->GetOptionStr(DomainOption::Weblink_URL) : CStdStr());
}

// Every link of the session's user in this domain, wherever it points: a list of tables
// {id, upload, name, localpath}. The pages resolve each through c_GetWebLink/c_GetUploadLink,
// which check rights and read the link file.
int c_GetLinkList(lua_State* state) {
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    const CStdStr user = g_LuaArgText(state, 1);
    // Created before the checks, so a refused user or a failed query still gives the page an empty
    // table to loop over.
    lua_newtable(state);
    if (user.empty() || !g_IsSessionUser(state, domain, user)) {
        return 1;
    }
    try {
        SQLiteBookmark db;
        if (!db.db_query("select f_weblink, f_is_uplink, f_filename, f_filepath from tulf_weblink "
                         "where f_domain=? and f_username=? order by f_filepath, f_is_uplink",
                         {std::string(domain), std::string(user)})) {
            return 1;
        }
        const unsigned rows = db.db_num_rows();
        for (unsigned row = 0; row < rows; ++row) {
            lua_newtable(state);
            g_LuaPushText(state, db.db_get_result_str(row, 0));
            lua_setfield(state, -2, "id");
            // Results arrive as text, so the flag is compared with "1" to give Lua a real boolean;
            // in Lua even "0" would count as true.
            lua_pushboolean(state, db.db_get_result_str(row, 1) == "1");
            lua_setfield(state, -2, "upload");
            g_LuaPushText(state, db.db_get_result_str(row, 2));
            lua_setfield(state, -2, "name");
            g_LuaPushText(state, db.db_get_result_str(row, 3));
            lua_setfield(state, -2, "localpath");
            // Stores the row's table in the list and pops it, leaving the list on top for the next
            // round. Lua lists start at 1, hence the shift.
            lua_rawseti(state, -2, static_cast<int>(row) + 1);
        }
    } catch (const std::exception&) {
    }
    return 1;
}

// The upload link of a well-formed id as its file says; false for a malformed id.
bool read_upload_link(const CStdStr& id, UploadLinkFile& link, bool& exists) {
    // Clears whatever the caller passed in, so a missing or oversized file yields empty fields and
    // an expiry of 0.
    link = UploadLinkFile();
    link.expiry = 0;
    exists = false;
    // The id becomes part of a file path below, so its form has to be checked first.
    if (!g_IsLinkId(id)) {
        return false;
    }
    CStdStr text;
    bool too_large = false;
    exists = g_ReadLinkFile(g_LinkFilePath(true, id), text, too_large);
    if (exists && !too_large) {
        link = g_ParseUploadLinkFile(text);
    }
    return true;
}

// Gives Lua no values for a malformed id and otherwise five texts, which are all empty when the
// link has no file.
int c_GetUplinkData(lua_State* state) {
    UploadLinkFile link;
    bool exists = false;
    if (!read_upload_link(g_LuaArgText(state, 1), link, exists)) {
        return 0;
    }
    CStdStr expiry;
    // Without a folder no link was read, and the 0 set by read_upload_link would otherwise appear
    // as a real expiry.
    if (!link.folder.empty()) {
        expiry = g_Int64ToStr(link.expiry, "");
    }
    // This order is the order of the results in Lua, so the pages depend on it.
    for (const CStdStr* text :
         {&link.user, &link.folder, &expiry, &link.password, &link.recipients}) {
        g_LuaPushText(state, *text);
    }
    return 5;
}

// 1 when the owner may receive the upload; the later failures take precedence.
int admission(Files& files, Users& users, const CStdStr& folder, const CStdStr& user,
              const CStdStr& name, int64_t size, bool need_write) {
    int result = 1;
    CDirectory dir;
    // Only sets the code and goes on, so -1 is the answer only if the mask, quota and limit all
    // pass. An owner without the write right who is also over quota gets -3.
    if (files->ConvertPathToLocal(folder, "", user, dir) != 1 || (need_write && !dir.File_Write)) {
        result = -1;
    }
    if (files->CheckuserFileMask(user, name)) {
        result = -2;
    } else if (!users->CheckAddUserQuota(user, size, false)) {
        result = -3;
    } else if (!users->CheckUploadLimit(user, size, false)) {
        result = -4;
    }
    return result;
}

// Returns nothing for a malformed id or missing managers, a single 0 when the link has no file,
// and otherwise two values: the admission code and the reason for a hold.
int c_CheckUploadLink(lua_State* state) {
    UploadLinkFile link;
    bool exists = false;
    if (!read_upload_link(g_LuaArgText(state, 1), link, exists)) {
        return 0;
    }
    if (!exists) {
        lua_pushinteger(state, 0);
        return 1;
    }
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    Files files(CMultiBase<CUserFileManager>::getinstance(domain));
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    if (!files.valid() || !users.valid()) {
        return 0;
    }
    // Owner and folder come from the link file; the page supplies only the incoming file's name
    // and size. The write right is not asked for here.
    lua_pushinteger(state, admission(files, users, link.folder, link.user, g_LuaArgText(state, 2),
                                     g_LuaArgInt(state, 3), false));
    // Why the owner's uploads are held, "" when they are not.
    g_LuaPushText(state, users->TransferHeld(link.user, true));
    return 2;
}

// Judges an upload into a folder named by the page instead of by a link, so the user must be the
// session's own and the folder must be writable.
int c_CheckUploadedFile(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    Files files(CMultiBase<CUserFileManager>::getinstance(domain));
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    if (!files.valid() || !users.valid()) {
        return 0;
    }
    if (!g_IsSessionUser(state, domain, user)) {
        // The same code admission gives for a folder that cannot be used, so the page cannot tell
        // the two apart.
        lua_pushinteger(state, -1);
        return 1;
    }
    lua_pushinteger(state, admission(files, users, g_LuaArgText(state, 2), user,
                                     g_LuaArgText(state, 3), g_LuaArgInt(state, 4), true));
    return 1;
}

// The names on the left are what the Lua pages call; changing one breaks the scripts that use it,
// and a new function needs its row here.
const LuaFunctionRow kLinkRows[] = {
    {"c_MakeWebLink", c_MakeWebLink},
    {"c_UpdateWebLink", c_UpdateWebLink},
    {"c_GetWebLink", c_GetWebLink},
    {"c_RemoveWebLink", c_RemoveWebLink},
    {"c_GetWeblinkURL", c_GetWeblinkURL},
    {"c_GetLinkList", c_GetLinkList},
    {"c_MakeUploadLink", c_MakeUploadLink},
    {"c_UpdateUploadLink", c_UpdateUploadLink},
    {"c_GetUploadLink", c_GetUploadLink},
    {"c_RemoveUploadLink", c_RemoveUploadLink},
    {"c_GetUplinkData", c_GetUplinkData},
    {"c_CheckUploadLink", c_CheckUploadLink},
    {"c_CheckUploadedFile", c_CheckUploadedFile},
};

}  // namespace

LuaFunctionFamily g_LinkFunctions() { return g_LuaFamily(kLinkRows); }
