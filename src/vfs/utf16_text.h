#pragma once

#include <string>

// Conversions of the web editor between UTF-8 and UTF-16 in little-endian order. Code points
// beyond the basic plane travel as surrogate pairs; malformed input becomes U+FFFD.
std::string Utf16LeToUtf8(const std::string& bytes);
std::string Utf8ToUtf16Le(const std::string& text);
