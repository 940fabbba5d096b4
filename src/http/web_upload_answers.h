#pragma once

// The codes and reasons an upload of the web door is refused with: the pages read the codes
// from the web session file, and the answers of CWebUpload (web_upload_answers.cpp) carry the
// texts.
namespace web_upload_answers {

inline constexpr char kCodeNoMakeDir[] = "-11";
inline constexpr char kCodeMakeDirFailed[] = "-6";
inline constexpr char kCodeFolderRefused[] = "0";
inline constexpr char kCodeQuota[] = "-3";
inline constexpr char kCodeLimit[] = "-4";
inline constexpr char kCodeDiskFull[] = "-7";
inline constexpr char kCodeCountersHeld[] = "-12";
inline constexpr char kCodeBadName[] = "-5";
inline constexpr char kCodeOutsideHome[] = "-13";

// Why a part of the body names what no file or folder may be named (a clause for the log); the
// answer gives the code of a bad name, the rule for names where it is one, and what to do next.
// Compared by address.
inline constexpr char kFileNameWithControlBytes[] =
    "a file name in it holds a line break, a tab or another control character";
inline constexpr char kFolderNameWithControlBytes[] =
    "a folder name in it holds a line break, a tab or another control character";
inline constexpr char kInvalidFileName[] = "a file name in it is not a valid name";

// Why an upload is refused for where it came from.
inline constexpr char kForeignPage[] = "it came from a page of another site or scheme";
inline constexpr char kUnnamedPage[] =
    "the browser did not say which page it came from (it sent no Referer)";

}  // namespace web_upload_answers
