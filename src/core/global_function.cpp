/*
 * Collects the small helpers the server shares: strict number parsing, time and size texts, random
 * values, URL and hex coding, and checks for control bytes. The numeric conversions and the time
 * check all rest on ParseDecimal, which accepts a whole decimal text or nothing, so callers get
 * their default instead of a partly read number. Random numbers come from two separate sources: a
 * seeded engine behind one mutex for ordinary use, and OpenSSL for secrets. Most failures show up
 * as a default, an empty string or false, though g_GetFileLastTime lets file system exceptions
 * through.
 */
#include "core/global_function.h"

#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <random>

#include <openssl/rand.h>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

namespace {

// Indexed by tm_wday and tm_mon, which count from zero with Sunday and January first. Fixed
// English names keep the dates independent of the locale.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// Optional sign and decimal digits, nothing else; false on overflow.
bool ParseDecimal(const std::string& text, int64_t& value) {
    size_t index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
        negative = text[index] == '-';
        ++index;
    }
    if (index == text.size()) {
        return false;
    }
    // Accumulated as a negative number so that INT64_MIN fits.
    int64_t result = 0;
    for (; index < text.size(); ++index) {
        const char c = text[index];
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, a digit 8 passes and gives INT64_MIN exactly, while a 9 is refused.
        if (result < (INT64_MIN + digit) / 10) {
            return false;
        }
        result = result * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is an
        // overflow.
        if (result == INT64_MIN) {
            return false;
        }
        result = -result;
    }
    // Written only on success; after a failure the caller's variable is unchanged.
    value = result;
    return true;
}

CStdStr FormatGmt(std::time_t when) {
    std::tm parts{};
    // Fails when the year does not fit into tm_year; the result is then an empty text.
    if (!gmtime_r(&when, &parts)) {
        return CStdStr();
    }
    CStdStr text;
    text.Format("%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[parts.tm_wday], parts.tm_mday,
                kMonthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                parts.tm_sec);
    return text;
}

std::atomic<unsigned> g_randcount{0};

// Seeded once for the process; the mutex makes concurrent draws safe.
class RandomSource {
public:
    RandomSource() {
        std::vector<std::uint32_t> seed_words;
        try {
            std::random_device device;
            for (int i = 0; i < 4; ++i) {
                seed_words.push_back(device());
            }
        } catch (const std::exception&) {
            // No device: the clock alone still gives a fresh sequence per run.
        }
        // The clock is always mixed in, split into two words because seed_seq keeps only 32 bits
        // of each value.
        const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
        seed_words.push_back(static_cast<std::uint32_t>(now));
        seed_words.push_back(static_cast<std::uint32_t>(static_cast<uint64_t>(now) >> 32));
        std::seed_seq seed(seed_words.begin(), seed_words.end());
        engine_.seed(seed);
    }

    // Leaves room for the counter so that the sum stays a non-negative int.
    int Draw() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::uniform_int_distribution<int>(0, INT_MAX - 0xFFFF)(engine_);
    }

private:
    std::mutex mutex_;
    std::mt19937 engine_;
};

// Steps through 0 to 65535 and wraps. A failed exchange loads the value another thread stored into
// current, so next is worked out afresh and no step is handed out twice within a round.
unsigned NextRandCount() {
    unsigned current = g_randcount.load();
    unsigned next;
    do {
        next = current + 1 > 0xFFFF ? 0 : current + 1;
    } while (!g_randcount.compare_exchange_weak(current, next));
    return next;
}

}  // namespace

// Only numbers equal to 0 or 1 count; "2", "true" and an empty text all give the default.
bool g_StrToBool(const CStdStr& text, bool default_value) {
    int64_t value = 0;
    if (!ParseDecimal(text, value) || (value != 0 && value != 1)) {
        return default_value;
    }
    return value == 1;
}

int g_StrToInt(const CStdStr& text, int default_value) {
    int64_t value = 0;
    // Parsed in 64 bits first, so a value such as 3000000000 is seen as out of range and not cut
    // down to an int.
    if (!ParseDecimal(text, value) || value < INT_MIN || value > INT_MAX) {
        return default_value;
    }
    return static_cast<int>(value);
}

int64_t g_StrToInt64(const CStdStr& text, int64_t default_value) {
    int64_t value = 0;
    return ParseDecimal(text, value) ? value : default_value;
}

CStdStr g_IntToStr(int value, const CStdStr& default_text) {
    try {
        return CStdStr(std::to_string(value));
    } catch (const std::exception&) {
        return default_text;
    }
}

CStdStr g_Int64ToStr(int64_t value, const CStdStr& default_text) {
    try {
        return CStdStr(std::to_string(value));
    } catch (const std::exception&) {
        return default_text;
    }
}

bool g_CheckRegex(const CStdStr& text, const CStdStr& pattern) {
    try {
        const boost::regex expression(pattern, boost::regex::perl);
        // regex_match must cover the whole text: the pattern "ab" does not accept "abc".
        return boost::regex_match(static_cast<const std::string&>(text), expression);
    } catch (const std::exception&) {
        // Bad patterns and matches that exceed the engine's limits both count as no match.
        return false;
    }
}

bool g_IsTimeFormat(CStdStr& time_text) {
    const size_t first = time_text.find(':');
    if (first == std::string::npos) {
        return false;
    }
    const std::string rest = time_text.substr(first + 1);
    const size_t second = rest.find(':');
    if (second == std::string::npos) {
        return false;
    }
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t seconds = 0;
    // A third colon ends up in the seconds part and makes its parsing fail. The caller's text is
    // rewritten only after all checks pass, for example "8:5:9" to "08:05:09".
    if (!ParseDecimal(time_text.substr(0, first), hour) ||
        !ParseDecimal(rest.substr(0, second), minute) ||
        !ParseDecimal(rest.substr(second + 1), seconds)) {
        return false;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || seconds < 0 || seconds > 59) {
        return false;
    }
    // Built from the values so that "+8" or "008" also come out as two digits.
    time_text.Format("%02d:%02d:%02d", static_cast<int>(hour), static_cast<int>(minute),
                     static_cast<int>(seconds));
    return true;
}

CStdStr g_GetAppPath() {
    // The working directory is a directory: it gets its slash without asking the file system.
    CStdStr path(boost::filesystem::current_path().string());
    path.Replace('\\', '/');
    if (path != "/") {
        path.TrimRight('/');
        path += '/';
    }
    return path;
}

CStdStr g_GetFileNameFromPath(const CStdStr& path) {
    const int slash = path.ReverseFind('/');
    if (slash <= 0) {
        return path;
    }
    return path.Mid(slash + 1);
}

// Wall-clock time since the epoch: it can jump when the system clock is set, so a later call may
// return a smaller value.
uint64_t g_GetUS() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint32_t g_GetMS() {
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    // Keeps the low 32 bits, so the value wraps about every 49.7 days. Subtracting two readings as
    // uint32_t still gives the right interval across one wrap.
    return static_cast<uint32_t>(ms);
}

uint32_t g_GetNowMS() { return g_GetMS(); }

CStdStr g_GetCurrentTimeGMT() { return FormatGmt(std::time(nullptr)); }

CStdStr g_FormatTimeGMT(std::time_t when) { return FormatGmt(when); }

CStdStr g_GetFileLastTime(const CStdStr& path) {
    // This overload throws when the file is missing or cannot be examined, so callers must be
    // ready for an exception.
    return FormatGmt(boost::filesystem::last_write_time(boost::filesystem::path(path)));
}

int g_GetRandom() {
    static RandomSource source;
    const int drawn = source.Draw();
    // Adding the counter makes equal draws in a row come out different. The engine's output can be
    // predicted from earlier output, so secrets belong to g_GetSecureRandomBytes.
    return drawn + static_cast<int>(NextRandCount());
}

int g_GetRandomRange(int low, int high) {
    if (high < low) {
        return low;
    }
    // Computed in 64 bits because the span of a wide range overflows an int. For 5 to 7 the span
    // is 3, and a draw of 10 gives 5 + 1 = 6; both ends can come up.
    const int64_t span = static_cast<int64_t>(high) - low + 1;
    return static_cast<int>(low + g_GetRandom() % span);
}

std::string g_GetSecureRandomBytes(size_t count) {
    // RAND_bytes takes its length as an int. A failed draw also returns an empty string, so
    // callers must check the result before using it as a key or token.
    if (count == 0 || count > static_cast<size_t>(INT_MAX)) {
        return std::string();
    }
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        return std::string();
    }
    return bytes;
}

CStdStr g_GetSecureRandomHex(size_t byte_count) {
    const std::string bytes = g_GetSecureRandomBytes(byte_count);
    CStdStr hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without the unsigned cast a byte above 0x7F could be negative and index outside the
        // digit table.
        const auto byte = static_cast<unsigned char>(c);
        hex += kLowerHex[byte >> 4];
        hex += kLowerHex[byte & 0x0F];
    }
    return hex;
}

int g_GetHashCode(const char* text, int modulus) {
    if (!text || modulus <= 0) {
        return 0;
    }
    uint32_t hash = 0;
    for (const char* p = text; *p; ++p) {
        // Bytes above 0x7F count as negative whatever the platform's char is: 0xE9 adds -23. "ab"
        // gives 97 * 16 + 98 = 1650, which modulus 100 turns into 50.
        hash =
            hash * 16 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        // The top four bits are folded into bits 4 to 7 and then cleared, so the hash stays below
        // 2^28 and the next multiplication by 16 loses nothing.
        const uint32_t high = hash & 0xF0000000u;
        if (high != 0) {
            hash ^= high >> 24;
        }
        hash &= ~high;
    }
    return static_cast<int>(hash % static_cast<uint32_t>(modulus));
}

CStdStr g_FileModeToStr(unsigned mode) {
    CStdStr text(10u, '-');
    const struct {
        unsigned type;
        char letter;
    } kTypeLetters[] = {{0x4000, 'd'}, {0x2000, 'c'}, {0x6000, 'b'},
                        {0xA000, 'l'}, {0xC000, 's'}, {0x1000, 'p'}};
    for (const auto& entry : kTypeLetters) {
        // The whole type field is compared because the values share bits: 0x6000 contains those of
        // 0x4000 and 0x2000. A type not listed, such as a regular file, keeps the dash.
        if ((mode & 0xF000) == entry.type) {
            text[0] = entry.letter;
        }
    }
    // Each class: read bit, write bit, then execute combined with its special bit.
    struct Triple {
        unsigned read, write, execute, special;
        char set_with_execute, set_without_execute;
    };
    // Owner, group and others in output order. Octal mode 4755 gives "rwsr-xr-x"; without the
    // owner's execute bit the s becomes S, so a special bit is visible either way.
    const Triple triples[] = {{0x100, 0x80, 0x40, 0x800, 's', 'S'},
                              {0x20, 0x10, 0x8, 0x400, 's', 'S'},
                              {0x4, 0x2, 0x1, 0x200, 't', 'T'}};
    int position = 1;
    for (const Triple& triple : triples) {
        text[position] = (mode & triple.read) ? 'r' : '-';
        text[position + 1] = (mode & triple.write) ? 'w' : '-';
        const bool execute = mode & triple.execute;
        if (mode & triple.special) {
            text[position + 2] = execute ? triple.set_with_execute : triple.set_without_execute;
        } else {
            text[position + 2] = execute ? 'x' : '-';
        }
        position += 3;
    }
    return text;
}

CStdStr g_GetUserNameByUID(unsigned uid) {
    // sysconf returns -1 when it has no suggestion, hence the fallback size.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    // ERANGE means the entry did not fit; the buffer doubles until it does or has reached 1 MiB.
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    CStdStr name;
    // An unknown id is no error but leaves found null; both cases fall back to the number. The
    // name points into buffer and is copied before that goes away.
    if (error == 0 && found && found->pw_name) {
        name = found->pw_name;
    } else {
        name.Format("%u", uid);
    }
    // Cut to eight characters, so longer names with the same beginning look alike.
    return name.Left(8);
}

// Works as g_GetUserNameByUID does, with the same growing buffer, numeric fallback and cut.
CStdStr g_GetGroupNameByGID(unsigned gid) {
    long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    group entry{};
    group* found = nullptr;
    int error;
    while ((error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    CStdStr name;
    if (error == 0 && found && found->gr_name) {
        name = found->gr_name;
    } else {
        name.Format("%u", gid);
    }
    return name.Left(8);
}

int g_GetADUsers(std::vector<CStdStr>& /*names*/) { return 1; }

void g_strip_crlf(char* text) {
    if (!text) {
        return;
    }
    // Ends the text at the first CR or LF, wherever it stands: "a\r\nb" becomes "a".
    for (char* p = text; *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            *p = '\0';
            return;
        }
    }
}

char* g_strset(char* text, char c) {
    if (text) {
        for (char* p = text; *p; ++p) {
            *p = c;
        }
    }
    return text;
}

CStdStr g_UrlEncode(const CStdStr& text) {
    CStdStr encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only these bytes pass unchanged. A space becomes "%20" and a slash "%2F", so a path has
        // to be encoded segment by segment if its slashes are to survive.
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '~' || byte == '-' ||
                           byte == '_' || byte == '.';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kUpperHex[byte >> 4];
            encoded += kUpperHex[byte & 0x0F];
        }
    }
    return encoded;
}

CStdStr g_UrlDecode(const CStdStr& text) {
    CStdStr decoded;
    decoded.reserve(text.size());
    const size_t size = text.size();
    size_t index = 0;
    while (index < size) {
        const char c = text[index];
        // Needs two characters after the percent sign; a cut-off escape at the end, such as "%4",
        // is copied as it stands.
        if (c == '%' && index + 2 < size) {
            const int high = Char2Int(text[index + 1]);
            const int low = Char2Int(text[index + 2]);
            // Both digits must be valid (an invalid one is -1, which must not be shifted);
            // %FF is kept as written, as the server always did.
            const int value = high < 0 || low < 0 ? -1 : high * 16 + low;
            if (value < 0 || value == 0xFF) {
                // Copies all three characters and skips them together, so "%%41" stays "%%41" and
                // its inner "%41" is not decoded.
                decoded.append(text, index, 3);
            } else {
                decoded += static_cast<char>(value);
            }
            index += 3;
            continue;
        }
        // A plus stands for a space, as in form data; a literal plus has to arrive as "%2B".
        decoded += c == '+' ? ' ' : c;
        ++index;
    }
    return decoded;
}

bool g_HasNameBreakingBytes(const CStdStr& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is let through here, unlike in g_HasControlBytes. The unsigned byte keeps UTF-8
        // bytes from 0x80 up from counting as control bytes.
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool g_HasControlBytes(const CStdStr& text) {
    // Walks the full length, so a NUL byte, which "%00" decodes to, is found and does not end the
    // search.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

int Char2Int(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

signed char Str2Bin(const char* two_digits) {
    // Invalid digits are not reported, so check them first. "9C" gives 156, which comes out as
    // -100 in a signed char.
    return static_cast<signed char>((Char2Int(two_digits[0]) * 16) | Char2Int(two_digits[1]));
}

std::string char2hex(unsigned char byte) {
    return std::string{kUpperHex[byte >> 4], kUpperHex[byte & 0x0F]};
}

CStdStr g_strFormatTime(int64_t seconds) {
    CStdStr text;
    // Hours are not reduced to days: 90061 seconds give "25:01:01".
    text.Format("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds % 3600) / 60),
                static_cast<long long>((seconds % 3600) % 60));
    return text;
}

CStdStr g_StrFormatByteSize(int64_t size) {
    constexpr int64_t kKilo = 1024;
    constexpr int64_t kMega = kKilo * 1024;
    constexpr int64_t kGiga = kMega * 1024;
    constexpr int64_t kTera = kGiga * 1024;
    CStdStr text;
    // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one byte short of a
    // megabyte, gives "1024.0 KB". Negative sizes stay in bytes.
    if (size < kKilo) {
        text.Format("%s Bytes", g_Int64ToStr(size, ""));
    } else if (size < kMega) {
        text.Format("%3.1f KB", static_cast<double>(size) / kKilo);
    } else if (size < kGiga) {
        text.Format("%3.1f MB", static_cast<double>(size) / kMega);
    } else if (size < kTera) {
        text.Format("%3.1f GB", static_cast<double>(size) / kGiga);
    } else {
        text.Format("%3.1f TB", static_cast<double>(size) / kTera);
    }
    return text;
}

CStdStr g_StrFormatSpeedSize(int64_t bytes_per_second) {
    return g_StrFormatByteSize(bytes_per_second) + "/s";
}
