#pragma once

#include <cstddef>

// UTF-8 and wide-character helpers of the web file editor. Wide characters are 32-bit code
// points; malformed input decodes to U+FFFD instead of failing.

// Decodes one sequence starting at p (p < end); *length receives the bytes it used.
unsigned utf8decode(const char* p, const char* end, int* length);

// Both answer what the whole input needs (characters, or bytes without the NUL); an answer
// of dstlen or more means the output was cut and the call can be retried with answer + 1.
unsigned utf8towc(const char* src, unsigned srclen, wchar_t* dst, unsigned dstlen);
unsigned wctoutf8(const wchar_t* src, unsigned srclen, char* dst, unsigned dstlen);

// Well-formed UTF-8 (up to six-byte forms, no overlong ones); a sequence cut off by the
// end of the buffer still passes.
bool isUTF8(const char* bytes, size_t count);
// UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing beyond U+10FFFF and no
// sequence cut off by the end, so the text can stand in an XML file or a database column.
bool isStrictUTF8(const char* bytes, size_t count);
// Plausible UTF-16 in little-endian order: even length above 2, surrogates paired.
bool isUnicode(const char* bytes, size_t count);
