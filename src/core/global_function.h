#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/name_validation.h"
#include "core/std_string.h"
#include "core/utf8_text.h"

// Conversions: the text must convert as a whole (no surrounding blanks), else the default.
bool g_StrToBool(const CStdStr& text, bool default_value);
int g_StrToInt(const CStdStr& text, int default_value);
int64_t g_StrToInt64(const CStdStr& text, int64_t default_value);
CStdStr g_IntToStr(int value, const CStdStr& default_text);
CStdStr g_Int64ToStr(int64_t value, const CStdStr& default_text);

// Whole-text match, Perl syntax; a pattern that does not compile never matches.
bool g_CheckRegex(const CStdStr& text, const CStdStr& pattern);

// On success the text becomes "hh:mm:ss"; on failure it is left as it was.
bool g_IsTimeFormat(CStdStr& time_text);

// The working directory, ending in "/"; throws the file-system error when it is unreadable.
CStdStr g_GetAppPath();
CStdStr g_GetFileNameFromPath(const CStdStr& path);

// Wall-clock readings; the millisecond ones wrap at 2^32, so only differences mean anything.
uint64_t g_GetUS();
uint32_t g_GetMS();
uint32_t g_GetNowMS();

// "Sun, 06 Nov 1994 08:49:37 GMT" forms, in UTC whatever the host's zone.
CStdStr g_GetCurrentTimeGMT();
CStdStr g_FormatTimeGMT(std::time_t when);
// Throws the file-system error when the file cannot be examined.
CStdStr g_GetFileLastTime(const CStdStr& path);

// Predictable numbers for non-secret uses only (spreading, unique-ish names).
int g_GetRandom();
int g_GetRandomRange(int low, int high);

// Unpredictable bytes for tokens, session ids, codes, link secrets and salts. Both answer
// the empty text when the generator fails; callers must refuse an empty result.
[[nodiscard]] std::string g_GetSecureRandomBytes(size_t count);
[[nodiscard]] CStdStr g_GetSecureRandomHex(size_t byte_count);

// ELF (PJW) hash of the bytes, taken as signed, modulo the (positive) modulus.
int g_GetHashCode(const char* text, int modulus);

// Listing helpers.
CStdStr g_FileModeToStr(unsigned mode);
CStdStr g_GetUserNameByUID(unsigned uid);
CStdStr g_GetGroupNameByGID(unsigned gid);
int g_GetADUsers(std::vector<CStdStr>& names);

// NUL-terminated buffers.
void g_strip_crlf(char* text);
char* g_strset(char* text, char c);

CStdStr g_UrlEncode(const CStdStr& text);
// May yield NUL and control bytes: check decoded paths with g_HasControlBytes.
CStdStr g_UrlDecode(const CStdStr& text);
// True when the text holds a byte below 0x20 or 0x7F; such a text is no usable path.
bool g_HasControlBytes(const CStdStr& text);
// The same, but a TAB passes: a file name may hold one, and it breaks no line or log record.
bool g_HasNameBreakingBytes(const CStdStr& text);

int Char2Int(char c);
signed char Str2Bin(const char* two_digits);
std::string char2hex(unsigned char byte);

CStdStr g_strFormatTime(int64_t seconds);
CStdStr g_StrFormatByteSize(int64_t size);
CStdStr g_StrFormatSpeedSize(int64_t bytes_per_second);
