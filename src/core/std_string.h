/*
 * Wraps std::basic_string in a class with signed positions, clamped substrings, trims, replacement
 * and printf-style formatting. Text stays in the base string and the class adds no data of its
 * own, so base and derived methods can be mixed freely. Format passes each argument through
 * fmt_value and FmtArg to get a plain C value, then goes through Fmt to FormatV, which prints into
 * a separate buffer and assigns the result. The free operators at the end keep concatenations in
 * this type.
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <string>
#include <type_traits>

// The server's one text type: a std::basic_string with the operations the rest of the
// code is written against. Positions and lengths are signed; "not found" is -1.

inline int sslen(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }
inline int sslen(const wchar_t* text) { return text ? static_cast<int>(std::wcslen(text)) : 0; }
inline int sslen(const std::string& text) { return static_cast<int>(text.size()); }

// Both arguments must have the same type, so an int and a size_t cannot be mixed by accident.
template <typename T>
inline T SSMIN(T a, T b) {
    return b < a ? b : a;
}
template <typename T>
inline T SSMAX(T a, T b) {
    return a < b ? b : a;
}

// The fixed classic locale keeps the result independent of the program's global locale.
inline char sstolower(char c) {
    return std::use_facet<std::ctype<char>>(std::locale::classic()).tolower(c);
}
inline char sstoupper(char c) {
    return std::use_facet<std::ctype<char>>(std::locale::classic()).toupper(c);
}

// Case-blind comparison of ASCII letters; the result is the difference of the first
// differing lowered bytes taken as signed 8-bit values.
inline int ssicmp(const char* a, const char* b) {
    while (true) {
        const auto la = static_cast<signed char>(sstolower(*a));
        const auto lb = static_cast<signed char>(sstolower(*b));
        // Stopping at the end of a is enough: if b ends first, its 0 differs from a's byte. "Abc"
        // against "abd" gives 99 - 100 = -1, and "ab" against "abc" gives 0 - 99 = -99.
        if (*a == '\0' || la != lb) {
            return la - lb;
        }
        ++a;
        ++b;
    }
}

// The result is the length the full text needs, without the NUL, even when count was too small; a
// negative result means an error. FormatV relies on both.
inline int ssvsprintf(char* buffer, size_t count, const char* format, va_list args) {
    return std::vsnprintf(buffer, count, format, args);
}

// Turns one Format argument into the value a printf conversion expects.
template <typename T, typename Enable = void>
struct FmtArg;

// The pointer refers to the caller's own string, which outlives the Format call. Arrays and
// pointers are excluded because converting them would make a temporary string that is gone before
// printing.
template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_convertible_v<const T&, const std::string&> &&
                                  !std::is_pointer_v<std::decay_t<T>>>> {
    static const char* value(const T& arg) { return static_cast<const std::string&>(arg).c_str(); }
};

// Pointers that are not text are passed as void*, the type %p reads.
template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_pointer_v<std::decay_t<T>>>> {
    static const void* value(T arg) { return static_cast<const void*>(arg); }
};

template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_integral_v<T> && (sizeof(T) < sizeof(int))>> {
    static int value(T arg) { return static_cast<int>(arg); }
};

// The value keeps its width, so the conversion in the format must match it: a long needs %ld, not
// %d.
template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_integral_v<T> && (sizeof(T) >= sizeof(int))>> {
    static T value(T arg) { return arg; }
};

// A long double is narrowed to double here, so its conversion is %f and not %Lf.
template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static double value(T arg) { return static_cast<double>(arg); }
};

// A scoped enum does not turn into a number by itself, so its underlying value is passed.
template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_enum_v<T>>> {
    static auto value(T arg) { return static_cast<std::underlying_type_t<T>>(arg); }
};

template <typename T>
struct FmtArg<T, std::enable_if_t<std::is_array_v<T>>> {
    static const void* value(const T& arg) { return static_cast<const void*>(&arg[0]); }
};

// On an equal match the plain overloads below win over this template. That is how literals and
// char pointers stay text for %s instead of becoming void* in FmtArg.
template <typename T>
inline auto fmt_value(const T& arg) {
    return FmtArg<std::remove_cv_t<T>>::value(arg);
}
inline const char* fmt_value(const char* arg) { return arg; }
inline const char* fmt_value(char* arg) { return arg; }
inline const void* fmt_value(const unsigned char* arg) { return arg; }
inline const void* fmt_value(unsigned char* arg) { return arg; }

// Predicate for the trims: true for a byte that is not white space in the classic locale.
struct NotSpace {
    bool operator()(char c) const { return !std::isspace(c, std::locale::classic()); }
};

// Only a reference to the locale is kept, so the locale must outlive this object.
struct SSToUpper {
    explicit SSToUpper(const std::locale& loc) : loc_(loc) {}
    char operator()(char c) const { return std::toupper(c, loc_); }
    const std::locale& loc_;
};

struct SSToLower {
    explicit SSToLower(const std::locale& loc) : loc_(loc) {}
    char operator()(char c) const { return std::tolower(c, loc_); }
    const std::locale& loc_;
};

// The base has no virtual destructor, so an object of this class must not be deleted through a
// pointer to the base. Conversions from and to a character pointer are implicit, which lets this
// type go straight into C calls.
template <typename CharT>
class CStdStrT : public std::basic_string<CharT> {
public:
    using base = std::basic_string<CharT>;
    using size_type = typename base::size_type;

    CStdStrT() = default;
    CStdStrT(const CStdStrT&) = default;
    CStdStrT(CStdStrT&&) noexcept = default;
    CStdStrT(const base& other) : base(other) {}
    CStdStrT(base&& other) noexcept : base(std::move(other)) {}
    // Null gives an empty text; handing null to the base would be undefined.
    CStdStrT(const CharT* text) {
        if (text) {
            base::assign(text);
        }
    }
    // Exactly count characters are taken, NUL characters included, so the buffer must hold that
    // many.
    CStdStrT(const CharT* buffer, unsigned count) : base(buffer, count) {}
    CStdStrT(const CharT* buffer, size_t count) : base(buffer, count) {}
    CStdStrT(unsigned count, CharT c) : base(count, c) {}
    // A negative count gives an empty text; converted directly to size_type it would become a huge
    // length.
    CStdStrT(int count, CharT c) : base(static_cast<size_type>(count > 0 ? count : 0), c) {}
    ~CStdStrT() = default;

    CStdStrT& operator=(const CStdStrT& other) {
        if (this->data() != other.data()) {
            base::assign(other);
        }
        return *this;
    }
    CStdStrT& operator=(CStdStrT&& other) noexcept {
        base::operator=(std::move(other));
        return *this;
    }
    CStdStrT& operator=(const base& other) {
        if (this->data() != other.data()) {
            base::assign(other);
        }
        return *this;
    }
    // Text may point into this very string, as in s = s.c_str() + 2. Then the part before it is
    // erased, so "abcdef" becomes "cdef" without reading from a buffer being overwritten. Null
    // clears the text.
    CStdStrT& operator=(const CharT* text) {
        if (!text) {
            base::clear();
        } else if (text >= this->data() && text <= this->data() + this->size()) {
            base::erase(0, static_cast<size_type>(text - this->data()));
        } else {
            base::assign(text);
        }
        return *this;
    }
    CStdStrT& operator=(CharT c) {
        base::assign(1, c);
        return *this;
    }

    CStdStrT& operator+=(const CharT* text) {
        if (!text) {
            return *this;
        }
        // The source lies in the buffer that append may reallocate, so it is copied out first.
        if (text >= this->data() && text <= this->data() + this->size()) {
            const base copy(text);
            base::append(copy);
        } else {
            base::append(text);
        }
        return *this;
    }
    CStdStrT& operator+=(const base& other) {
        base::append(other);
        return *this;
    }
    CStdStrT& operator+=(CharT c) {
        base::push_back(c);
        return *this;
    }

    // The pointer holds only until the text is next changed or destroyed.
    operator const CharT*() const { return this->c_str(); }

    int GetLength() const { return static_cast<int>(this->size()); }
    bool IsEmpty() const { return this->empty(); }
    void Empty() { this->clear(); }

    // The index is not checked, and a negative one turns into a huge position. Index GetLength()
    // is still valid and reads the closing NUL.
    CharT& operator[](int index) { return base::operator[](static_cast<size_type>(index)); }
    const CharT& operator[](int index) const { return base::operator[](static_cast<size_type>(index)); }
    CharT& operator[](unsigned index) { return base::operator[](index); }
    const CharT& operator[](unsigned index) const { return base::operator[](index); }
    CharT& operator[](size_t index) { return base::operator[](index); }
    const CharT& operator[](size_t index) const { return base::operator[](index); }

    // Extends the text with NUL bytes to n bytes when shorter; a negative n changes nothing.
    CharT* GetBuf(int n) {
        if (GetLength() < n) {
            base::resize(static_cast<size_type>(n));
        }
        return base::data();
    }
    // The length stays as GetBuf left it, even when the caller then writes a shorter text ending
    // in NUL.
    CharT* GetBuffer(int n) { return GetBuf(n); }
    CharT* GetBuffer() { return base::data(); }

    CStdStrT Left(int n) const {
        n = SSMAX(0, SSMIN(n, GetLength()));
        return CStdStrT(base::substr(0, static_cast<size_type>(n)));
    }
    // Out-of-range counts are clamped: Right(4) of "photo.jpeg" is "jpeg", Right(20) is the whole
    // text and Right(-1) is empty.
    CStdStrT Right(int n) const {
        n = SSMAX(0, SSMIN(n, GetLength()));
        return CStdStrT(base::substr(static_cast<size_type>(GetLength() - n)));
    }
    // A negative start counts as 0 and does not shorten count, so Mid(-2, 3) of "abcdef" is "abc".
    CStdStrT Mid(int start, int count) const {
        start = SSMAX(0, start);
        count = SSMAX(0, count);
        if (start >= GetLength()) {
            return CStdStrT();
        }
        // The sum is made in 64 bits because start plus a count near the int limit would overflow.
        if (static_cast<int64_t>(start) + count > GetLength()) {
            count = GetLength() - start;
        }
        return CStdStrT(base::substr(static_cast<size_type>(start), static_cast<size_type>(count)));
    }
    CStdStrT Mid(int start) const { return Mid(start, GetLength() - SSMAX(0, start)); }

    int Find(const CharT* text) const { return Find(text, 0); }
    // A start equal to the length is allowed, but only an empty text can be found there.
    int Find(const CharT* text, int start) const {
        if (start < 0 || start > GetLength()) {
            return -1;
        }
        return to_index(base::find(text, static_cast<size_type>(start)));
    }
    int Find(CharT c) const { return to_index(base::find(c)); }
    int Find(CharT c, int start) const {
        if (start < 0 || start > GetLength()) {
            return -1;
        }
        return to_index(base::find(c, static_cast<size_type>(start)));
    }
    // Finds the last match that begins at or before position. Null is sought as an empty text.
    int ReverseFind(const CharT* text, size_type position = base::npos) const {
        static const CharT empty[1] = {0};
        return to_index(base::rfind(text ? text : empty, position));
    }
    int ReverseFind(CharT c) const { return to_index(base::rfind(c)); }

    // Works from left to right, does not search inserted text again and returns the number of
    // replacements. With "aa" to "b", "aaa" becomes "ba" and the result is 1.
    int Replace(const CharT* old_text, const CharT* new_text) {
        const size_type m = old_text ? base(old_text).size() : 0;
        // An empty target would match at every position, so it is refused before the loops.
        if (m == 0) {
            return 0;
        }
        // Both arguments are copied because either may point into this text, which changes below.
        const base replacement = new_text ? base(new_text) : base();
        const base target(old_text);
        const size_type k = replacement.size();
        // When the text grows, a first pass counts the matches so that memory is reserved once.
        // Three matches growing from 1 to 4 characters reserve 9 more.
        if (k > m) {
            size_type found_count = 0;
            for (size_type index = 0; index < this->size();) {
                const size_type found = base::find(target, index);
                if (found == base::npos) {
                    break;
                }
                ++found_count;
                index = found + m;
            }
            base::reserve(this->size() + found_count * (k - m));
        }
        int count = 0;
        for (size_type index = 0; index < this->size();) {
            const size_type found = base::find(target, index);
            if (found == base::npos) {
                break;
            }
            base::replace(found, m, replacement);
            ++count;
            // Steps over the replacement, so replacing "a" with "aa" comes to an end.
            index = found + k;
        }
        return count;
    }
    int Replace(CharT old_char, CharT new_char) {
        int count = 0;
        for (auto& c : *this) {
            if (c == old_char) {
                c = new_char;
                ++count;
            }
        }
        return count;
    }

    CStdStrT& Trim() {
        TrimLeft();
        return TrimRight();
    }
    CStdStrT& TrimLeft() {
        size_type start = 0;
        while (start < this->size() && is_space((*this)[start])) {
            ++start;
        }
        base::erase(0, start);
        return *this;
    }
    CStdStrT& TrimRight() {
        size_type end = this->size();
        // Testing end first keeps end - 1 from wrapping round on an empty or all-blank text.
        while (end > 0 && is_space((*this)[end - 1])) {
            --end;
        }
        base::erase(end);
        return *this;
    }
    // The argument is a set of characters, not a prefix: TrimLeft("ab") turns "baac" into "c". A
    // text made only of such characters becomes empty.
    CStdStrT& TrimLeft(const CharT* set) {
        const size_type start = base::find_first_not_of(set);
        base::erase(0, start == base::npos ? this->size() : start);
        return *this;
    }
    CStdStrT& TrimRight(const CharT* set) {
        const size_type last = base::find_last_not_of(set);
        base::erase(last == base::npos ? 0 : last + 1);
        return *this;
    }
    CStdStrT& TrimRight(CharT c) {
        const size_type last = base::find_last_not_of(c);
        base::erase(last == base::npos ? 0 : last + 1);
        return *this;
    }

    void MakeUpper() {
        for (auto& c : *this) {
            c = std::toupper(c, std::locale::classic());
        }
    }
    // In 8-bit text the classic locale changes ASCII letters only, so the bytes of UTF-8 sequences
    // stay as they are.
    void MakeLower() {
        for (auto& c : *this) {
            c = std::tolower(c, std::locale::classic());
        }
    }
    CStdStrT& ToUpper(const std::locale& loc) {
        for (auto& c : *this) {
            c = std::toupper(c, loc);
        }
        return *this;
    }
    CStdStrT& ToLower(const std::locale& loc) {
        for (auto& c : *this) {
            c = std::tolower(c, loc);
        }
        return *this;
    }

    int Compare(const CharT* text) const { return base::compare(text); }
    // ssicmp takes char only. As members of a template are compiled when used, the wide type can
    // exist as long as it does not call this.
    int CompareNoCase(const CharT* text) const { return ssicmp(this->c_str(), text); }

    // printf-style formatting; arguments are adapted by FmtArg, formats are not checked.
    void Format(const CharT* text) { *this = text; }
    // A lone text takes the overload above, which copies it as it stands, percent signs included.
    template <typename... Args>
    void Format(const CharT* format, const Args&... args) {
        static_assert(sizeof...(Args) <= 16, "Format takes at most sixteen arguments");
        Fmt(format, fmt_value(args)...);
    }
    // Arguments here must already be plain C values; strings go through Format, which converts
    // them.
    void Fmt(const CharT* format, ...) {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }
    void FormatV(const CharT* format, va_list args);

private:
    static int to_index(size_type position) {
        return position == base::npos ? -1 : static_cast<int>(position);
    }
    static bool is_space(CharT c) { return std::isspace(c, std::locale::classic()); }
};

// A null or empty format leaves the old text in place. The separate buffer lets an argument point
// into this same string, as in s.Format("%s!", s).
template <>
inline void CStdStrT<char>::FormatV(const char* format, va_list args) {
    if (!format || !*format) {
        return;
    }
    // A formatter that keeps failing must not grow the buffer for ever.
    constexpr size_t max_size = 64 * 1024 * 1024;
    size_t size = 2048;
    std::string buffer;
    while (size <= max_size) {
        buffer.resize(size);
        va_list pass;
        // Each pass uses up its argument list, so it works on a copy and args stays ready for a
        // retry.
        va_copy(pass, args);
        const int written = ssvsprintf(buffer.data(), size, format, pass);
        va_end(pass);
        // The result must be below size, not equal to it, because the NUL needs a place too.
        if (written >= 0 && static_cast<size_t>(written) < size) {
            assign(buffer.data(), static_cast<size_t>(written));
            return;
        }
        // A text of 3000 characters fails at 2048 and fits at 3001. Repeated errors double the
        // size up to 64 MiB, after which the loop ends and the old text remains.
        size = written < 0 ? size * 2 : static_cast<size_t>(written) + 1;
    }
}

template <typename CharT>
inline CStdStrT<CharT> operator+(const CStdStrT<CharT>& left, const CharT* right) {
    CStdStrT<CharT> result(left);
    result.append(right);
    return result;
}

// Left must not be null, as its length is measured first.
template <typename CharT>
inline CStdStrT<CharT> operator+(const CharT* left, const CStdStrT<CharT>& right) {
    CStdStrT<CharT> result;
    const size_t left_size = std::char_traits<CharT>::length(left);
    result.reserve(left_size + right.size());
    result.append(left, left_size);
    result.append(right);
    return result;
}

template <typename CharT>
inline CStdStrT<CharT> operator+(const CStdStrT<CharT>& left, const CStdStrT<CharT>& right) {
    CStdStrT<CharT> result(left);
    result.append(right);
    return result;
}

// Without this overload the standard operator would accept the pair and return a plain
// std::string.
template <typename CharT>
inline CStdStrT<CharT> operator+(const CStdStrT<CharT>& left, const std::basic_string<CharT>& right) {
    CStdStrT<CharT> result(left);
    result.append(right);
    return result;
}

template <typename CharT>
inline CStdStrT<CharT> operator+(const std::basic_string<CharT>& left, const CStdStrT<CharT>& right) {
    CStdStrT<CharT> result(left);
    result.append(right);
    return result;
}

template <typename CharT>
inline CStdStrT<CharT> operator+(const CStdStrT<CharT>& left, CharT right) {
    CStdStrT<CharT> result(left);
    result.push_back(right);
    return result;
}

template <typename CharT>
inline CStdStrT<CharT> operator+(CharT left, const CStdStrT<CharT>& right) {
    CStdStrT<CharT> result(1u, left);
    result.append(right);
    return result;
}

using CStdStr = CStdStrT<char>;
using CStdStrW = CStdStrT<wchar_t>;
