#pragma once

#include "core/std_string.h"

// False for names that cannot become a file name: any of \ / : * ? " < > |, a NUL byte, or
// bytes that are not UTF-8 text (the account files are XML).
bool g_UserNameValid(const CStdStr& name);

// The one sentence with which every door (web pages, uploads, FTP, SFTP, archives) refuses a
// new name holding a control character; the pages' scripts say the same words.
inline constexpr char kControlInNameRefusal[] =
    "A name cannot hold a line break, a tab or another control character.";

// Whether a new file or folder may take the name: false when it holds a control character (a
// byte below 0x20, or DEL), which breaks lines of replies, logs and link files and cannot be
// typed. Entries already so named are still reached, so they can be renamed and deleted.
bool g_NewNameAllowed(const CStdStr& name);

// The text with each control byte written out as \r, \n, \t or \xNN, so a sentence or a log
// line can name it on one line.
CStdStr g_ShownControlBytes(const CStdStr& text);

// Backslashes become "/", trailing "/" go (except for "/" itself), and one "/" is added when
// the text names an existing directory.
void g_NormalizeDir(CStdStr& dir);

// Creates Data/<domain>[/<sub>] below the installation directory as needed; false when the
// domain is not loaded (nothing is created then) or the file system refuses.
bool g_DirValid(const CStdStr& domain, const CStdStr& sub);

// Creates Data/_ADMINISTRATOR below the installation directory as needed.
bool g_AdminDirValid();
