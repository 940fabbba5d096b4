/*
 * Rewrites address patterns as regular expression text. FormatCIDR expands an address with a
 * prefix length into four parts and writes those that vary as "[low-high]", the same bracket form
 * that FormatNumRange reads and replaces with a group of alternatives. For each bracket, ten_range
 * is tried first and the recursive RegexForRange covers what it declines. An empty string from a
 * range builder means it has no pattern for those bounds, while the two Format methods keep text
 * they cannot read as it came.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/user_manager.h"

namespace {

// A decimal number without sign of at most nine digits, so that it fits an int.
bool ReadDecimal(const std::string& text, int& value) {
    // Empty text fails too, so an address with a missing part or a slash with nothing after it is
    // refused.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

int64_t PowerOfTen(size_t exponent) {
    int64_t value = 1;
    for (size_t i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

int64_t FloorTo(int64_t value, int64_t step) { return (value / step) * step; }

std::string Digits(int64_t value) { return std::to_string(value); }

// Works digit by digit, so 12 and 17 give "1[2-7]". Bounds that differ in the last digit alone are
// covered exactly; 12 and 27 would give "[1-2][2-7]", which leaves out 18.
std::string NaiveRange(const std::string& lo, const std::string& hi) {
    if (lo.size() != hi.size()) {
        return std::string();
    }
    std::string pattern;
    for (size_t i = 0; i < lo.size(); ++i) {
        if (lo[i] == hi[i]) {
            pattern += lo[i];
        } else {
            pattern += std::string("[") + lo[i] + "-" + hi[i] + "]";
        }
    }
    return pattern;
}

// Adds no parentheses: a caller that puts the result inside a longer expression has to group it,
// as FormatNumRange does.
std::string JoinAlternatives(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) {
            joined += "|";
        }
        joined += part;
    }
    return joined;
}

std::string RegexForRange(int64_t lo, int64_t hi) {
    if (lo < 0 || lo > hi) {
        return std::string();
    }
    const std::string lo_digits = Digits(lo);
    const std::string hi_digits = Digits(hi);
    if (lo == hi) {
        return lo_digits;
    }
    const size_t lo_length = lo_digits.size();
    const size_t hi_length = hi_digits.size();
    // Bounds of different lengths are cut where the digit count changes: 7 to 1234 becomes 7 to 9,
    // then any two or three digits, then 1000 to 1234.
    if (lo_length < hi_length) {
        std::vector<std::string> parts{RegexForRange(lo, PowerOfTen(lo_length) - 1)};
        if (hi_length - lo_length >= 3) {
            parts.push_back("[0-9]{" + std::to_string(lo_length + 1) + "," +
                            std::to_string(hi_length - 1) + "}");
        } else if (hi_length - lo_length == 2) {
            parts.push_back("[0-9]{" + std::to_string(lo_length + 1) + "}");
        }
        parts.push_back(RegexForRange(PowerOfTen(hi_length - 1), hi));
        return JoinAlternatives(parts);
    }
    if (lo_length == 1) {
        return NaiveRange(lo_digits, hi_digits);
    }
    // The largest power of ten not above the distance: 120 and 345 are 225 apart, so the step is
    // 100. Bounds at least one step apart lie in different blocks, so the pieces cut below are
    // smaller than the range and the recursion ends.
    const int64_t step = PowerOfTen(Digits(hi - lo).size() - 1);
    if (step == 1) {
        if (lo / 10 == hi / 10) {
            return NaiveRange(lo_digits, hi_digits);
        }
        // Close bounds in different tens: one block each, since a digit-by-digit range would
        // run backwards.
        return JoinAlternatives(
            {RegexForRange(lo, FloorTo(lo, 10) + 9), RegexForRange(FloorTo(hi, 10), hi)});
    }
    const size_t zeros = Digits(step).size() - 1;
    const std::string any_digits =
        zeros == 1 ? std::string("[0-9]") : "[0-9]{" + std::to_string(zeros) + "}";
    std::vector<std::string> parts;
    // Whole blocks strictly between those of the two bounds need no recursion. For 120 to 345 that
    // is 200 alone, written "2[0-9]{2}"; 120 to 199 and 300 to 345 go to the calls below.
    for (int64_t x = FloorTo(hi, step) - step; FloorTo(lo, step) < x; x -= step) {
        const std::string digits = Digits(x);
        parts.push_back(digits.substr(0, digits.size() - zeros) + any_digits);
    }
    parts.push_back(RegexForRange(lo, FloorTo(lo, step) + step - 1));
    parts.push_back(RegexForRange(FloorTo(hi, step), hi));
    return JoinAlternatives(parts);
}

// The four parts of a dotted IPv4 address.
bool ReadAddress(const std::string& text, uint32_t& address) {
    address = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text, so a fifth part leaves a dot in it and
        // ReadDecimal refuses it.
        const size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) {
            return false;
        }
        int value = 0;
        if (end - start > 3 || !ReadDecimal(text.substr(start, end - start), value) ||
            value > 255) {
            return false;
        }
        address = (address << 8) | static_cast<uint32_t>(value);
        start = end + 1;
    }
    return true;
}

}  // namespace

CStdStr CUserManager::FormatCIDR(const CStdStr& text) {
    const size_t dot = text.rfind('.');
    const size_t slash = text.rfind('/');
    if (dot == std::string::npos || slash == std::string::npos || slash < dot) {
        return text;
    }
    uint32_t address = 0;
    int prefix = 0;
    if (!ReadAddress(text.substr(0, slash), address) ||
        !ReadDecimal(text.substr(slash + 1), prefix) || prefix > 32) {
        return text;
    }
    // The block starts at the network address whatever host bits the text carries, and every
    // part the prefix does not fix gets its own range.
    const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    // Prefix 0 gets its mask without a shift, since shifting a 32-bit value by 32 is undefined;
    // the block then spans all addresses.
    const uint32_t first = address & mask;
    const uint32_t last = first | ~mask;
    CStdStr result;
    for (int part = 0; part < 4; ++part) {
        const int shift = 24 - 8 * part;
        const uint32_t low = (first >> shift) & 0xFF;
        const uint32_t high = (last >> shift) & 0xFF;
        if (part > 0) {
            result += ".";
        }
        // The last part is bracketed even when it is fixed: a /32 ending in 5 gives "[5-5]", which
        // FormatNumRange turns into "(5)".
        if (low == high && part < 3) {
            result += std::to_string(low);
        } else {
            result += "[" + std::to_string(low) + "-" + std::to_string(high) + "]";
        }
    }
    return result;
}

CStdStr CUserManager::FormatNumRange(const CStdStr& text) {
    const std::string& source = text;
    std::string result;
    size_t position = 0;
    while (position < source.size()) {
        const size_t open = source.find('[', position);
        // A bracket that is not closed ends the loop, and the rest of the text is appended
        // unchanged.
        const size_t close = open == std::string::npos ? open : source.find(']', open);
        if (close == std::string::npos) {
            break;
        }
        const size_t dash = source.find('-', open);
        int lo = 0;
        int hi = 0;
        // A missing dash is npos and fails this comparison, as does a dash beyond the closing
        // bracket.
        if (dash < close && ReadDecimal(source.substr(open + 1, dash - open - 1), lo) &&
            ReadDecimal(source.substr(dash + 1, close - dash - 1), hi) && lo <= hi) {
            std::string alternation = ten_range(lo, hi);
            if (alternation.empty()) {
                alternation = regex_for_range(lo, hi);
            }
            // The parentheses keep "|" inside this part: "1.[8-12]" becomes "1.([8-9]|1[0-2])".
            result += source.substr(position, open - position) + "(" + alternation + ")";
        } else {
            // Not a range of two numbers: kept as it stands.
            result += source.substr(position, close + 1 - position);
        }
        position = close + 1;
    }
    if (position < source.size()) {
        result += source.substr(position);
    }
    return result;
}

CStdStr CUserManager::regex_for_range(int lo, int hi) { return RegexForRange(lo, hi); }

// Takes bounds less than ten apart that cross into the next ten under the same leading digits: 118
// to 123 gives "1(1[8-9]|2[0-3])". For 198 to 203 the hundreds change as well, so the result is
// empty.
CStdStr CUserManager::ten_range(int lo, int hi) {
    if (lo < 0 || hi < lo || hi - lo >= 10) {
        return CStdStr();
    }
    const std::string lo_digits = Digits(lo);
    const std::string hi_digits = Digits(hi);
    const size_t length = lo_digits.size();
    if (length < 2 || hi_digits.size() != length) {
        return CStdStr();
    }
    const char lo_tens = lo_digits[length - 2];
    const char hi_tens = hi_digits[length - 2];
    if (lo_tens >= hi_tens || lo_digits.compare(0, length - 2, hi_digits, 0, length - 2) != 0) {
        return CStdStr();
    }
    const char hi_units = hi_digits[length - 1];
    std::string pattern =
        lo_digits.substr(0, length - 2) + "(" + lo_tens + "[" + lo_digits[length - 1] + "-9]|";
    // The upper ten then holds a single number, so 18 to 20 gives "(1[8-9]|20)".
    if (hi_units == '0') {
        pattern += hi_digits.substr(length - 2);
    } else {
        pattern += std::string(1, hi_tens) + "[0-" + hi_units + "]";
    }
    return pattern + ")";
}

CStdStr CUserManager::naive_range(int lo, int hi) { return NaiveRange(Digits(lo), Digits(hi)); }

// n is the step itself, not a count of digits: 347 with 100 gives 300. Zero returns the value
// unchanged instead of dividing by it.
int CUserManager::floor_digit_n(int value, int n) { return n == 0 ? value : (value / n) * n; }
