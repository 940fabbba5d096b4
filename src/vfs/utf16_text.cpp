/*
 * Converts whole strings in both directions, one code point at a time. Each direction decodes its
 * input to a 32-bit code, puts U+FFFD in place of a code that cannot stand alone, and hands the
 * result to a small appender that writes the bytes. Neither direction adds or strips a byte order
 * mark.
 */
#include "vfs/utf16_text.h"

#include <cstdint>

#include "core/utf8_text.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Expects a code of at most 0x10FFFF that is no surrogate. U+20AC, for example, takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendUnit(std::string& out, uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

}  // namespace

std::string Utf16LeToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    // An odd last byte makes no unit and is dropped.
    const size_t units = bytes.size() / 2;
    const auto unit_at = [&bytes](size_t index) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * index])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * index + 1])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const uint32_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i
                // consumes the low half.
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
    return out;
}

std::string Utf8ToUtf16Le(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        int length = 1;
        uint32_t code = utf8decode(p, end, &length);
        // Moves on by at least one byte, so the loop ends even if no length is reported.
        p += length > 0 ? length : 1;
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = kReplacement;
        }
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 here: the top ten bits give D83D, the low ten DE00.
            code -= 0x10000;
            AppendUnit(out, 0xD800 + (code >> 10));
            AppendUnit(out, 0xDC00 + (code & 0x3FF));
        } else {
            AppendUnit(out, code);
        }
    }
    return out;
}
