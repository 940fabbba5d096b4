#include "vfs/file_time_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr size_t kTimeDigits = 14;
// Room for a fraction such as ".25", which is ignored: file times keep whole seconds here.
constexpr size_t kMaxTrailing = 3;

bool ReadDigits(const CStdStr& text, size_t position, size_t width, int& value) {
    value = 0;
    for (size_t i = position; i < position + width; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool ParseFileTimeText(const CStdStr& text, bool utc, std::time_t& when) {
    if (text.size() < kTimeDigits || text.size() > kTimeDigits + kMaxTrailing) {
        return false;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 4, 2, month) ||
        !ReadDigits(text, 6, 2, day) || !ReadDigits(text, 8, 2, hour) ||
        !ReadDigits(text, 10, 2, minute) || !ReadDigits(text, 12, 2, second)) {
        return false;
    }
    // Second 60 is a leap second; it counts as the first second of the next minute.
    if (year < 1901 || year > 2105 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // The zone's own rule decides daylight saving for that date, as it does when the time is
    // read back.
    fields.tm_isdst = -1;
    when = utc ? ::timegm(&fields) : std::mktime(&fields);
    return true;
}

int CUserFileManager::ChangeTimeAsListed(const CStdStr& user, CStdStr path, const CStdStr& time,
                                         const CStdStr& current) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    const bool utc = options.valid() && options->GetOptionVal(DomainOption::LIST_TIME_GMT) == 1;
    return SetFileTime(user, path, time, current, utc);
}
