/*
 * Converts between UTF-8 and arrays of wide code points, and tests whether raw bytes look like
 * UTF-8 or UTF-16. Both converters fill a bounded, NUL-terminated output and then walk on through
 * the input just to count, so one call tells the caller the full size. Decoding goes through
 * utf8decode one sequence at a time, encoding through EncodedLength and then Encode. The three
 * tests are separate scans that share no state.
 */
#include "core/utf8_text.h"

#include <cstdint>

namespace {

constexpr unsigned kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Bytes the UTF-8 form of a code point takes; values that are no code point become U+FFFD.
int EncodedLength(uint32_t& code) {
    if (code < 0x80) {
        return 1;
    }
    if (code < 0x800) {
        return 2;
    }
    if (code >= 0x10000 && code <= 0x10FFFF) {
        return 4;
    }
    // Negative wide characters land here too, since the callers cast them to unsigned. U+FFFD
    // takes three bytes itself, so a replaced value shares the return below with 0x800 to 0xFFFF.
    if (code > 0x10FFFF) {
        code = kReplacement;
    }
    return 3;
}

// Needs the length EncodedLength gave for the same code and that many bytes of room; writes no
// NUL. The lead byte carries the length mark and the top bits, each later byte six more: 0x20AC
// with length 3 becomes E2 82 AC.
void Encode(uint32_t code, int length, char* out) {
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    switch (length) {
        case 1:
            bytes[0] = static_cast<unsigned char>(code);
            break;
        case 2:
            bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        case 3:
            bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        default:
            bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
    }
}

// One character of the input: the code point, stepping p past its bytes.
unsigned NextCharacter(const char*& p, const char* end) {
    // The byte is read before any test of end, so callers check p first.
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
        ++p;
        return byte;
    }
    int length = 1;
    const unsigned code = utf8decode(p, end, &length);
    p += length;
    return code;
}

}  // namespace

// The length starts at 1, so each failing path uses up just the lead byte and decoding resumes at
// the next one. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC with length 3; E2 41 gives U+FFFD
// with length 1, and 41 is then read as a character of its own.
unsigned utf8decode(const char* p, const char* end, int* length) {
    *length = 1;
    if (p >= end) {
        return kReplacement;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const unsigned c = bytes[0];
    if (c < 0x80) {
        return c;
    }
    // 0x80 to 0xBF cannot start a sequence, and C0 and C1 could only spell values below 0x80,
    // which fit in one byte.
    if (c < 0xC2 || p + 1 >= end || !IsContinuation(bytes[1])) {
        return kReplacement;
    }
    const unsigned second = bytes[1];
    if (c < 0xE0) {
        *length = 2;
        return ((c & 0x1F) << 6) | (second & 0x3F);
    }
    // Overlong three- and four-byte forms, and anything beyond U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xF0 && second < 0x90) || c > 0xF4 ||
        (c == 0xF4 && second >= 0x90)) {
        return kReplacement;
    }
    if (c >= 0xF0) {
        if (p + 3 < end && IsContinuation(bytes[2]) && IsContinuation(bytes[3])) {
            *length = 4;
            return ((c & 0x07) << 18) | ((second & 0x3F) << 12) | ((bytes[2] & 0x3Fu) << 6) |
                   (bytes[3] & 0x3Fu);
        }
        return kReplacement;
    }
    if (p + 2 < end && IsContinuation(bytes[2])) {
        *length = 3;
        return ((c & 0x0F) << 12) | ((second & 0x3F) << 6) | (bytes[2] & 0x3Fu);
    }
    return kReplacement;
}

unsigned utf8towc(const char* src, unsigned srclen, wchar_t* dst, unsigned dstlen) {
    const char* p = src;
    const char* const end = src + srclen;
    unsigned count = 0;
    if (dstlen != 0) {
        while (true) {
            if (p >= end) {
                dst[count] = 0;
                return count;
            }
            dst[count] = static_cast<wchar_t>(NextCharacter(p, end));
            // A full buffer gives its last slot to the NUL, yet the character overwritten stays
            // counted: six ASCII letters with dstlen 4 store three, and the loop below brings the
            // answer to 6.
            if (++count == dstlen) {
                dst[count - 1] = 0;
                break;
            }
        }
    }
    while (p < end) {
        NextCharacter(p, end);
        ++count;
    }
    return count;
}

unsigned wctoutf8(const wchar_t* src, unsigned srclen, char* dst, unsigned dstlen) {
    unsigned index = 0;
    unsigned count = 0;
    if (dstlen != 0) {
        bool stopped = false;
        // count is below dstlen at the top of each turn, so a slot for the NUL remains. The turn
        // that stops the loop still advances index, so the counting loop below does not add that
        // character twice. For two U+20AC with dstlen 4, the first fills three bytes, the second
        // does not fit, and the answer is 6.
        for (; index < srclen && !stopped; ++index) {
            auto code = static_cast<uint32_t>(src[index]);
            const int length = EncodedLength(code);
            if (length == 1) {
                dst[count++] = static_cast<char>(code);
                if (count >= dstlen) {
                    dst[count - 1] = '\0';
                    stopped = true;
                }
            } else if (count + length >= dstlen) {
                // No room for the sequence and its NUL: end the output here.
                dst[count] = '\0';
                count += length;
                stopped = true;
            } else {
                Encode(code, length, dst + count);
                count += length;
            }
        }
        if (!stopped) {
            dst[count] = '\0';
            return count;
        }
    }
    for (; index < srclen; ++index) {
        auto code = static_cast<uint32_t>(src[index]);
        count += EncodedLength(code);
    }
    return count;
}

bool isUTF8(const char* bytes, size_t count) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    size_t index = 0;
    while (index < count) {
        const unsigned lead = data[index++];
        if (lead < 0x80) {
            continue;
        }
        int trail;
        uint32_t value;
        if ((lead & 0xE0) == 0xC0) {
            trail = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            trail = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            trail = 3;
            value = lead & 0x07;
        } else if ((lead & 0xFC) == 0xF8) {
            trail = 4;
            value = lead & 0x03;
        } else if ((lead & 0xFE) == 0xFC) {
            trail = 5;
            value = lead & 0x01;
        } else {
            return false;
        }
        int seen = 0;
        for (; seen < trail && index < count; ++seen, ++index) {
            if ((data[index] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (data[index] & 0x3F);
        }
        if (seen < trail) {
            return true;
        }
        // The lowest value that needs each number of trailing bytes; anything less is an overlong
        // form. C1 81 gives 0x41, below 0x80, and fails.
        static const uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
        if (value < kLowest[trail]) {
            return false;
        }
    }
    return true;
}

bool isStrictUTF8(const char* bytes, size_t count) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    size_t index = 0;
    while (index < count) {
        const unsigned lead = data[index];
        if (lead < 0x80) {
            ++index;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and code points beyond
        // U+10FFFF (RFC 3629, section 4).
        unsigned low = 0x80;
        unsigned high = 0xBF;
        size_t trail = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            // E0 with a second byte under A0 would be overlong, and ED with one above 9F would
            // reach the surrogates: ED A0 80 is 0xD800.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // index is below count, so the subtraction cannot wrap, and the length test comes first to
        // keep the reads inside the buffer.
        if (count - index <= trail || data[index + 1] < low || data[index + 1] > high) {
            return false;
        }
        for (size_t at = 2; at <= trail; ++at) {
            if ((data[index + at] & 0xC0) != 0x80) {
                return false;
            }
        }
        index += trail + 1;
    }
    return true;
}

bool isUnicode(const char* bytes, size_t count) {
    if (count <= 2 || count % 2 != 0) {
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    const size_t units = count / 2;
    for (size_t index = 0; index < units; ++index) {
        const unsigned unit = data[2 * index] | (data[2 * index + 1] << 8);
        // A low surrogate met here has no high one before it, because a proper pair is consumed
        // whole below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (index + 1 >= units) {
                return false;
            }
            const unsigned next = data[2 * index + 2] | (data[2 * index + 3] << 8);
            if (next < 0xDC00 || next > 0xDFFF) {
                return false;
            }
            ++index;
        }
    }
    return true;
}
