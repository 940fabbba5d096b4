#include "config/domain_log_days.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// libzip's header by its full path: minizip's directory, which the build puts on the include
// path, holds another zip.h.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <set>

#include <boost/filesystem.hpp>

// Named, so that the file-local helpers cannot clash with another file's in a unity batch.
namespace domain_log_days {
namespace {

namespace fs = boost::filesystem;

// The compression pass numbers a second archive of the same log name up to this.
constexpr int kMaxArchiveNumber = 20;
constexpr size_t kSkipChunk = 64 * 1024;

enum class Field { Literal, Year, Month, Day, Month2, Day2, Hour2 };

struct Token {
    Field field;
    char literal;
};

struct Date {
    int year = -1;
    int month = -1;
    int day = -1;
    int hour = 0;
};

// One file, or one archive's entry, holding lines of a day.
struct Part {
    std::string path;
    // Empty for a plain file.
    std::string entry;
    int64_t size = 0;
};

// The placeholders as the file name expansion replaces them: the two-digit fields first.
std::vector<Token> tokenize(const std::string& pattern, bool two_digit_fields) {
    struct Placeholder {
        const char* text;
        Field field;
        bool two_digit;
    };
    static const Placeholder kPlaceholders[] = {
        {"%MM", Field::Month2, true}, {"%DD", Field::Day2, true},  {"%HH", Field::Hour2, true},
        {"%Y", Field::Year, false},   {"%M", Field::Month, false}, {"%D", Field::Day, false},
    };
    std::vector<Token> tokens;
    size_t at = 0;
    while (at < pattern.size()) {
        bool placed = false;
        for (const Placeholder& placeholder : kPlaceholders) {
            const std::string text = placeholder.text;
            if ((two_digit_fields || !placeholder.two_digit) &&
                pattern.compare(at, text.size(), text) == 0) {
                tokens.push_back({placeholder.field, 0});
                at += text.size();
                placed = true;
                break;
            }
        }
        if (!placed) {
            tokens.push_back({Field::Literal, pattern[at++]});
        }
    }
    return tokens;
}

bool set_field(int& slot, int value) {
    if (slot >= 0 && slot != value) {
        return false;
    }
    slot = value;
    return true;
}

// Every reading of the name that the tokens allow; a one-or-two digit field may be either.
void match(const std::vector<Token>& tokens, size_t token, const std::string& name, size_t at,
           Date date, std::vector<Date>& found) {
    if (token == tokens.size()) {
        if (at == name.size()) {
            found.push_back(date);
        }
        return;
    }
    const Token& current = tokens[token];
    if (current.field == Field::Literal) {
        if (at < name.size() && name[at] == current.literal) {
            match(tokens, token + 1, name, at + 1, date, found);
        }
        return;
    }
    size_t shortest = 2;
    size_t longest = 2;
    if (current.field == Field::Year) {
        shortest = longest = 4;
    } else if (current.field == Field::Month || current.field == Field::Day) {
        shortest = 1;
    }
    for (size_t length = shortest; length <= longest; ++length) {
        if (at + length > name.size() ||
            !std::all_of(name.begin() + at, name.begin() + at + length,
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            break;
        }
        const int value = std::stoi(name.substr(at, length));
        Date next = date;
        bool fits = true;
        switch (current.field) {
            case Field::Year:
                fits = set_field(next.year, value);
                break;
            case Field::Month:
            case Field::Month2:
                fits = set_field(next.month, value);
                break;
            case Field::Day:
            case Field::Day2:
                fits = set_field(next.day, value);
                break;
            case Field::Hour2:
                next.hour = value;
                break;
            case Field::Literal:
                break;
        }
        if (fits) {
            match(tokens, token + 1, name, at + length, next, found);
        }
    }
}

std::string day_text(const Date& date) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

std::tm local_time_of(int year, int month, int day, int hour) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    return local;
}

// The file name patterns in the order their files are read: a name the writer would not use
// stands for its default, as it does when lines are written.
std::vector<std::string> patterns_of(const CLogFileSpec& spec) {
    std::vector<std::string> patterns;
    for (const CStdStr& pattern : {spec.DefaultFileName, spec.FileName}) {
        if (!pattern.empty() &&
            std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
            patterns.push_back(pattern);
        }
    }
    return patterns;
}

// The regular files of the directory by name; links and folders are no log files.
std::set<std::string> regular_files(const std::string& directory) {
    std::set<std::string> names;
    try {
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
            boost::system::error_code error;
            if (fs::is_regular_file(fs::symlink_status(it->path(), error)) && !error) {
                names.insert(it->path().filename().string());
            }
        }
    } catch (const std::exception&) {
        // A missing directory has no days.
    }
    return names;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The log names a directory entry may hold lines of: itself, and for an archive the name it
// was made from ("<log>.zip" or "<log>-<n>.zip").
std::vector<std::string> log_names_of(const std::string& entry) {
    std::vector<std::string> names{entry};
    if (!ends_with(entry, ".zip")) {
        return names;
    }
    const std::string base = entry.substr(0, entry.size() - 4);
    names.push_back(base);
    const size_t dash = base.rfind('-');
    if (dash != std::string::npos && dash + 1 < base.size() &&
        std::all_of(base.begin() + dash + 1, base.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        names.push_back(base.substr(0, dash));
    }
    return names;
}

// The names the patterns give for the day, hour by hour where a pattern names the hour.
std::vector<std::string> day_names(const CLogFileSpec& spec, int year, int month, int day) {
    std::vector<std::string> names;
    const std::vector<std::string> patterns = patterns_of(spec);
    for (int hour = 0; hour < 24; ++hour) {
        for (const std::string& pattern : patterns) {
            if (hour > 0 && !(spec.TwoDigitFields && pattern.find("%HH") != std::string::npos)) {
                continue;
            }
            const CStdStr name = g_ExpandLogFileName(pattern, local_time_of(year, month, day, hour),
                                                     spec.TwoDigitFields);
            if (g_IsSafeLogFileName(name) &&
                std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using ArchiveFile = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

Archive open_archive(const std::string& path) {
    int error = 0;
    return Archive(zip_open(path.c_str(), ZIP_RDONLY, &error), zip_discard);
}

bool archive_entry_size(const std::string& path, const std::string& entry, int64_t& size) {
    Archive archive = open_archive(path);
    zip_stat_t info;
    zip_stat_init(&info);
    if (!archive || zip_stat(archive.get(), entry.c_str(), 0, &info) != 0 ||
        !(info.valid & ZIP_STAT_SIZE)) {
        return false;
    }
    size = static_cast<int64_t>(info.size);
    return true;
}

bool plain_file_size(const std::string& path, int64_t& size) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    size = static_cast<int64_t>(status.st_size);
    return true;
}

// The files and archive entries holding the day's lines, in the order they were written.
std::vector<Part> day_parts(const std::string& directory, const CLogFileSpec& spec,
                            const std::string& day) {
    const int year = std::stoi(day.substr(0, 4));
    const int month = std::stoi(day.substr(5, 2));
    const int mday = std::stoi(day.substr(8, 2));
    const std::set<std::string> files = regular_files(directory);
    std::vector<Part> parts;
    for (const std::string& name : day_names(spec, year, month, mday)) {
        // Archives hold what was written before the plain file of the same name began again.
        for (int number = 0; number <= kMaxArchiveNumber; ++number) {
            const std::string archive =
                number == 0 ? name + ".zip" : name + "-" + std::to_string(number) + ".zip";
            Part part{directory + archive, name, 0};
            if (files.count(archive) && archive_entry_size(part.path, name, part.size)) {
                parts.push_back(part);
            }
        }
        Part plain{directory + name, "", 0};
        if (files.count(name) && plain_file_size(plain.path, plain.size)) {
            parts.push_back(plain);
        }
    }
    return parts;
}

bool read_plain(const Part& part, int64_t offset, size_t length, std::string& out) {
    const int handle = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (handle < 0) {
        return false;
    }
    const size_t first = out.size();
    out.resize(first + length);
    size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(handle, &out[first + done], length - done, static_cast<off_t>(offset + done));
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(handle);
    // A file cut short since it was measured gives what it still has.
    out.resize(first + done);
    return true;
}

// A compressed entry can only be read from its start: what lies before the offset is read
// through a small buffer and dropped.
bool read_archive(const Part& part, int64_t offset, size_t length, std::string& out) {
    Archive archive = open_archive(part.path);
    if (!archive) {
        return false;
    }
    ArchiveFile file(zip_fopen(archive.get(), part.entry.c_str(), 0), zip_fclose);
    if (!file) {
        return false;
    }
    std::string skip(kSkipChunk, '\0');
    int64_t left = offset;
    while (left > 0) {
        const zip_int64_t got = zip_fread(
            file.get(), &skip[0], static_cast<zip_uint64_t>(std::min<int64_t>(left, kSkipChunk)));
        if (got <= 0) {
            return false;
        }
        left -= got;
    }
    const size_t first = out.size();
    out.resize(first + length);
    size_t done = 0;
    while (done < length) {
        const zip_int64_t got = zip_fread(file.get(), &out[first + done], length - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(first + done);
    return true;
}

// Bytes [offset, offset + length) of the parts read one after the other.
bool read_range(const std::vector<Part>& parts, int64_t offset, size_t length, std::string& out) {
    int64_t part_start = 0;
    int64_t end = offset + static_cast<int64_t>(length);
    for (const Part& part : parts) {
        const int64_t part_end = part_start + part.size;
        const int64_t from = std::max(offset, part_start);
        const int64_t to = std::min(end, part_end);
        if (from < to) {
            const size_t want = static_cast<size_t>(to - from);
            const size_t before = out.size();
            const bool read = part.entry.empty() ? read_plain(part, from - part_start, want, out)
                                                 : read_archive(part, from - part_start, want, out);
            if (!read) {
                return false;
            }
            // Keeps the offsets of the later parts true when this one gave less.
            out.resize(before + want, '\n');
        }
        part_start = part_end;
    }
    return true;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool contains(const std::string& text, size_t from, size_t to, const std::string& filter) {
    if (filter.empty()) {
        return true;
    }
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(to);
    return std::search(begin, end, filter.begin(), filter.end(),
                       [](char a, char b) { return lower(a) == b; }) != end;
}

}  // namespace
}  // namespace domain_log_days

bool g_IsLogDay(const std::string& day) {
    using namespace domain_log_days;
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return false;
    }
    for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(day[at]))) {
            return false;
        }
    }
    const int year = std::stoi(day.substr(0, 4));
    const int month = std::stoi(day.substr(5, 2));
    const int mday = std::stoi(day.substr(8, 2));
    if (year < 1970 || month < 1 || month > 12 || mday < 1) {
        return false;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return mday <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::vector<std::string> g_ListLogDays(const std::string& directory, const CLogFileSpec& spec) {
    using namespace domain_log_days;
    std::set<std::string> days;
    const std::vector<std::string> patterns = patterns_of(spec);
    for (const std::string& entry : regular_files(directory)) {
        for (const std::string& name : log_names_of(entry)) {
            for (const std::string& pattern : patterns) {
                std::vector<Date> readings;
                match(tokenize(pattern, spec.TwoDigitFields), 0, name, 0, Date(), readings);
                for (const Date& date : readings) {
                    if (date.year < 0 || date.month < 0 || date.day < 0 || date.hour > 23) {
                        continue;
                    }
                    const std::string day = day_text(date);
                    // The reading must give the name back, which also settles "%M%D" readings
                    // that the digits alone leave open.
                    if (g_IsLogDay(day) &&
                        g_ExpandLogFileName(
                            pattern, local_time_of(date.year, date.month, date.day, date.hour),
                            spec.TwoDigitFields) == name.c_str()) {
                        days.insert(day);
                    }
                }
            }
        }
    }
    return std::vector<std::string>(days.rbegin(), days.rend());
}

bool g_ReadLogDay(const std::string& directory, const CLogFileSpec& spec, const std::string& day,
                  int64_t before, const std::string& filter, CLogWindow& window) {
    using namespace domain_log_days;
    window = CLogWindow();
    if (!g_IsLogDay(day)) {
        return false;
    }
    const std::vector<Part> parts = day_parts(directory, spec, day);
    if (parts.empty()) {
        return false;
    }
    for (const Part& part : parts) {
        window.size += part.size;
    }
    const int64_t end = (before <= 0 || before > window.size) ? window.size : before;
    const int64_t low = std::max<int64_t>(0, end - static_cast<int64_t>(LOG_SCAN_BYTES));
    std::string buffer;
    buffer.reserve(static_cast<size_t>(end - low));
    if (!read_range(parts, low, static_cast<size_t>(end - low), buffer)) {
        return false;
    }
    // A line cut by the scan's start is left for the next window.
    size_t first = 0;
    if (low > 0) {
        const size_t line_end = buffer.find('\n');
        // No whole line in the scan: the one line that fills it is passed over.
        if (line_end == std::string::npos || line_end + 1 >= buffer.size()) {
            window.start = low;
            return true;
        }
        first = line_end + 1;
    }
    std::string needle = filter.substr(0, LOG_FILTER_MAX);
    std::transform(needle.begin(), needle.end(), needle.begin(), lower);

    std::vector<std::pair<size_t, size_t>> picked;
    size_t picked_bytes = 0;
    size_t looked_from = buffer.size();
    size_t line_end = buffer.size();
    while (line_end > first) {
        // The line's own end is at line_end - 1; its start follows the line end before that.
        const size_t previous =
            line_end >= 2 ? buffer.rfind('\n', line_end - 2) : std::string::npos;
        const size_t line_start =
            std::max(first, previous == std::string::npos ? size_t{0} : previous + 1);
        const size_t length = line_end - line_start;
        if (contains(buffer, line_start, line_end, needle)) {
            if (!picked.empty() && picked_bytes + length > LOG_WINDOW_BYTES) {
                break;
            }
            picked.emplace_back(line_start, length);
            picked_bytes += length;
        }
        looked_from = line_start;
        line_end = line_start;
    }
    window.start = low + static_cast<int64_t>(std::min(looked_from, buffer.size()));
    window.text.reserve(picked_bytes);
    for (auto line = picked.rbegin(); line != picked.rend(); ++line) {
        window.text.append(buffer, line->first, line->second);
    }
    return true;
}
