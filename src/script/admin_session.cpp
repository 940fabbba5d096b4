/*
 * Creates, checks and ends administration logins. A session consists of a sealed file on disk and
 * an entry in an in-memory table, and a page gets rights only when both hold. Writing a session
 * puts the file in place first and then adds the entry; each page request checks the two, renews
 * them and builds the _SESSION table that the rights guards read; ending removes both. The seal
 * key and the table live in static storage, so a restart of the process ends the sessions. Ids
 * must pass g_IsAdminSessionId before they reach a path.
 */
#include "script/admin_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "accounts/admin_manager.h"
#include "core/file_io.h"
#include "core/global_function.h"
#include "script/admin_login_functions.h"
#include "script/lua_args.h"

namespace {

namespace fs = std::filesystem;

// Matches c_ClearAdminSession, which removes older files.
constexpr auto kSessionLifetime = std::chrono::seconds(1200);
// Far more than a name and an address take; a larger file is not one the server wrote.
constexpr std::uintmax_t kMaxSessionFileSize = 4096;
constexpr size_t kSealKeyBytes = 32;

// Splits the cookie text at semicolons, so "a=1; ADMINID=x" gives "x" for ADMINID. The first match
// wins, and its value keeps any further equals signs. A missing cookie and an empty value both
// come back as an empty string.
CStdStr cookie_value(const CStdStr& cookies, const CStdStr& name) {
    size_t start = 0;
    while (start < cookies.size()) {
        size_t end = cookies.find(';', start);
        if (end == CStdStr::npos) {
            end = cookies.size();
        }
        CStdStr pair = cookies.substr(start, end - start);
        pair.Trim();
        const size_t equals = pair.find('=');
        if (equals != CStdStr::npos && pair.substr(0, equals) == name) {
            return pair.substr(equals + 1);
        }
        start = end + 1;
    }
    return CStdStr();
}

const std::string& seal_key() {
    static std::once_flag once;
    static std::string key;
    // call_once lets concurrent first callers wait for one key; two different keys would make
    // seals that do not match each other.
    std::call_once(once, [] { key = g_GetSecureRandomBytes(kSealKeyBytes); });
    return key;
}

// HMAC-SHA-256 over id, name and address, as 64 hexadecimal digits. Since the id is part of the
// input, a file copied to another session's name fails the check.
std::string seal(const CStdStr& id, const CStdStr& admin, const CStdStr& address) {
    const std::string& key = seal_key();
    // An empty seal means failure to both callers: no session file is written or accepted without
    // a key.
    if (key.empty()) {
        return std::string();
    }
    // Lengths first, so that no two (id, name, address) triples give the same input.
    std::string input;
    for (const std::string& part :
         {static_cast<const std::string&>(id), static_cast<const std::string&>(admin),
          static_cast<const std::string&>(address)}) {
        // ("ab", "c") gives "2:ab1:c" and ("a", "bc") gives "1:a2:bc"; joined without lengths,
        // both would be "abc".
        input += std::to_string(part.size());
        input += ':';
        input += part;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest,
              &length)) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// A Lua string literal: quotes, backslashes and control bytes escaped, so a value cannot end its
// line or its statement.
std::string quoted(const CStdStr& value) {
    std::string text = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            // Lua reads up to three decimal digits after a backslash, so the number is padded to
            // three: a line feed followed by "5" becomes \0105, which reads back as byte 10 and
            // "5".
            std::snprintf(escape, sizeof(escape), "\\%03u", byte);
            text += escape;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// Reads `_SESSION['key']="value"\r\n` at pos, the value in the escapes `quoted` writes.
bool read_line(const std::string& text, size_t& pos, const std::string& key, CStdStr& value) {
    const std::string head = "_SESSION['" + key + "']=\"";
    // pos must not exceed the text's size, or compare throws. Each advance below follows a check
    // that the characters are there, which keeps this true for the next line as well.
    if (text.compare(pos, head.size(), head) != 0) {
        return false;
    }
    pos += head.size();
    std::string out;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') {
            // A quote inside a value is escaped, so a bare one ends the value and must be followed
            // by the line end. At the end of the text compare sees an empty piece and fails.
            if (text.compare(pos, 2, "\r\n") != 0) {
                return false;
            }
            pos += 2;
            // The value is set only on success, but pos may have moved on failure, so the caller
            // has to stop at the first false.
            value = CStdStr(out);
            return true;
        }
        // `quoted` writes these bytes as escapes, so a raw one means the text has another origin.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= text.size()) {
            return false;
        }
        const char next = text[pos];
        if (next == '"' || next == '\\') {
            out += next;
            ++pos;
            continue;
        }
        // Three digits must remain: for \010 pos stands on the first 0, and the loop builds 0, 1,
        // 10.
        if (pos + 3 > text.size()) {
            return false;
        }
        int code = 0;
        for (int i = 0; i < 3; ++i) {
            const char digit = text[pos + i];
            if (digit < '0' || digit > '9') {
                return false;
            }
            code = code * 10 + (digit - '0');
        }
        // Only codes that `quoted` would escape are taken: \065 for "A" is refused, which leaves
        // one spelling for each value. It also stops numbers such as 999 before the cast to char.
        if (code >= 0x20 && code != 0x7F) {
            return false;
        }
        out += static_cast<char>(code);
        pos += 3;
    }
    return false;
}

// The sessions this process started and has not ended, with the time of their last use. A file
// is only the session's carrier: one copied back after a logout names no live session.
class LiveAdminSessions {
public:
    void Start(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Sessions abandoned without a logout are cleared out here, so the table does not grow
        // with every login.
        DropExpired();
        m_mapLastUse[id] = std::chrono::steady_clock::now();
    }
    // True, and the session's time moved on, while the session lives.
    bool Use(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_mapLastUse.find(id);
        const auto now = std::chrono::steady_clock::now();
        if (found == m_mapLastUse.end()) {
            return false;
        }
        // The steady clock keeps this age free of changes to the system time. A session idle for
        // exactly 1200 seconds has already expired.
        if (now - found->second >= kSessionLifetime) {
            m_mapLastUse.erase(found);
            return false;
        }
        found->second = now;
        return true;
    }
    // True while the session lives; its time stays.
    bool Alive(const std::string& id) {
        // An expired entry is reported as dead but left in the table for Use or the next Start to
        // erase.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_mapLastUse.find(id);
        return found != m_mapLastUse.end() &&
               std::chrono::steady_clock::now() - found->second < kSessionLifetime;
    }
    void End(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapLastUse.erase(id);
    }

private:
    // The caller must hold m_mutex: it is not recursive, so locking again here would hang Start.
    void DropExpired() {
        const auto now = std::chrono::steady_clock::now();
        for (auto entry = m_mapLastUse.begin(); entry != m_mapLastUse.end();) {
            // erase returns the entry after the removed one; stepping from the erased iterator
            // would be undefined.
            entry = now - entry->second >= kSessionLifetime ? m_mapLastUse.erase(entry)
                                                            : std::next(entry);
        }
    }

    std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_mapLastUse;
};

LiveAdminSessions& live_sessions() {
    static LiveAdminSessions sessions;
    return sessions;
}

// The id goes into the path as it is. Callers test it with g_IsAdminSessionId first, so that it
// cannot hold a separator or dots.
fs::path session_file(const CStdStr& id) {
    return fs::path(std::string(g_GetAppPath())) / "session_admin" / (std::string(id) + ".lua");
}

bool read_session_file(const fs::path& path, const CStdStr& id, CStdStr& admin, CStdStr& address) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a symbolic link is not a regular file here and
    // is refused.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        return false;
    }
    const auto written = fs::last_write_time(path, error);
    // The file's age is counted from its modification time, which g_SetAdminSession moves on with
    // each page.
    if (error || fs::file_time_type::clock::now() - written >= kSessionLifetime) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    // The size is limited before the buffer is allocated from it.
    if (error || size > kMaxSessionFileSize) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    // A file that became shorter after the size was taken fails this read instead of giving a
    // partly filled buffer.
    if (!file.read(text.data(), static_cast<std::streamsize>(size))) {
        return false;
    }
    return g_ReadAdminSessionText(text, id, admin, address);
}

bool no_administrators() {
    std::vector<CAdmin> list;
    CSingletonBase<CAdminManager>::instance()->GetAdminList(list);
    return list.empty();
}

}  // namespace

bool g_ReadAdminSessionText(const std::string& text, const CStdStr& id, CStdStr& admin,
                            CStdStr& address) {
    size_t pos = 0;
    CStdStr name;
    CStdStr from;
    CStdStr mark;
    // The three lines must come in this order and fill the whole text, so anything appended makes
    // it invalid. admin and address stay untouched until the seal has matched.
    if (!read_line(text, pos, "admin", name) || !read_line(text, pos, "ipaddress", from) ||
        !read_line(text, pos, "seal", mark) || pos != text.size() || name.empty()) {
        return false;
    }
    const std::string expected = seal(id, name, from);
    // The sizes must be equal before CRYPTO_memcmp, which reads that many bytes from both sides.
    // Its time does not depend on where the first difference lies.
    if (expected.empty() || expected.size() != mark.size() ||
        CRYPTO_memcmp(expected.data(), mark.data(), expected.size()) != 0) {
        return false;
    }
    admin = name;
    address = from;
    return true;
}

// The text goes to a temporary file that is then renamed, so a reader finds the old file or the
// complete new one, not a part. The session becomes live only after the rename.
bool g_WriteAdminSessionFile(const CStdStr& id, const CStdStr& admin, const CStdStr& address,
                             int* error_number) {
    const std::string mark = seal(id, admin, address);
    if (!g_IsAdminSessionId(id) || admin.empty() || mark.empty()) {
        if (error_number) {
            *error_number = EINVAL;
        }
        return false;
    }
    const fs::path path = session_file(id);
    std::error_code error;
    // The error is not looked at here: a folder that could not be made shows at the open below,
    // which sets errno for the caller.
    fs::create_directories(path.parent_path(), error);
    const std::string text = "_SESSION['admin']=" + quoted(admin) + "\r\n" +
                             "_SESSION['ipaddress']=" + quoted(address) + "\r\n" +
                             "_SESSION['seal']=" + quoted(CStdStr(mark)) + "\r\n";
    const std::string temporary = path.string() + ".tmp";
    const auto failed = [&temporary, error_number](bool remove) {
        // errno is saved first because unlink may overwrite it.
        const int cause = errno;
        if (remove) {
            ::unlink(temporary.c_str());
        }
        if (error_number) {
            *error_number = cause;
        }
        return false;
    };
    // O_TRUNC empties a temporary file left by an interrupted write, and O_NOFOLLOW fails on a
    // symbolic link in its place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return failed(false);
    }
    // The mode given to open counts only for a new file; this also limits a leftover one to its
    // owner.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return failed(true);
    }
    // A full disk shows at the write or at the close: a file cut short names no session.
    const bool written = g_WriteAll(fd, text);
    // close may change errno, so the cause of a failed write is kept and put back below. close
    // stands first in the condition so that the descriptor is released in both cases.
    const int write_error = errno;
    if (::close(fd) != 0 || !written) {
        if (!written) {
            errno = write_error;
        }
        return failed(true);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return failed(true);
    }
    // Last, so that a failed write leaves no new live entry.
    live_sessions().Start(id);
    return true;
}

void g_EndAdminSession(const CStdStr& id) {
    if (!g_IsAdminSessionId(id)) {
        return;
    }
    // The table entry goes first: even if the file cannot be removed, it no longer names a live
    // session.
    live_sessions().End(id);
    std::error_code error;
    fs::remove(session_file(id), error);
}

bool g_IsLiveAdminSession(const CStdStr& cookies, const CStdStr& client_address) {
    if (!CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    const CStdStr id = cookie_value(cookies, kAdminSessionCookie);
    CStdStr name;
    CStdStr address;
    CAdmin admin;
    // The order matters: the id's form is checked before it becomes part of a path, and the table
    // is asked before the disk is read.
    return g_IsAdminSessionId(id) && live_sessions().Alive(id) &&
           read_session_file(session_file(id), id, name, address) && address == client_address &&
           CSingletonBase<CAdminManager>::instance()->GetAdmin(name, admin);
}

void g_SetAdminSession(lua_State* state, const WebPageRequest& request) {
    if (!CSingletonBase<CAdminManager>::exists()) {
        return;
    }
    const CStdStr id = cookie_value(request.cookies, kAdminSessionCookie);
    CStdStr name;
    CStdStr address;
    if (!g_IsAdminSessionId(id) || !read_session_file(session_file(id), id, name, address) ||
        address != request.client_address) {
        // At most one of the two globals is set, and a read failure takes precedence over an empty
        // list.
        if (CSingletonBase<CAdminManager>::instance()->FileUnreadable()) {
            lua_pushboolean(state, 1);
            lua_setglobal(state, "_ADMINISTRATORS_UNREADABLE");
        } else if (no_administrators()) {
            lua_pushboolean(state, 1);
            lua_setglobal(state, "_NO_ADMINISTRATORS");
        }
        return;
    }
    CAdmin admin;
    // Use comes last, so that a request whose file, address or administrator fails does not
    // prolong the session.
    if (!CSingletonBase<CAdminManager>::instance()->GetAdmin(name, admin) ||
        !live_sessions().Use(id)) {
        return;
    }
    // A session lives while it is used: each page moves the file's time on, which the
    // lifetime check and the sweep go by. The seal covers the text only, so it stays valid.
    std::error_code touched;
    // A failed update is ignored: this page still gets its rights, but the file keeps its old age.
    fs::last_write_time(session_file(id), fs::file_time_type::clock::now(), touched);
    lua_newtable(state);
    g_LuaPushText(state, admin.Admin_Name);
    lua_setfield(state, -2, "admin");
    g_LuaPushText(state, address);
    lua_setfield(state, -2, "ipaddress");
    // Pushed as 1 or 0 because the guards read the flags with lua_tointeger, which gives 0 for a
    // boolean.
    lua_pushinteger(state, admin.Readonly ? 1 : 0);
    lua_setfield(state, -2, "admin_readonly");
    lua_pushinteger(state, admin.IsDomainAdmin ? 1 : 0);
    lua_setfield(state, -2, "admin_domainadmin");
    g_LuaPushText(state, admin.DomainList);
    lua_setfield(state, -2, "admin_domainlist");
    lua_setglobal(state, "_SESSION");
    g_LuaPushText(state, id);
    lua_setglobal(state, "_ADMIN_SESSION_ID");
}
