#pragma once

#include "core/std_string.h"

// False for names that cannot become a file name: any of \ / : * ? " < > |, a NUL byte, or
// bytes that are not UTF-8 text (the account files are XML).
bool g_UserNameValid(const CStdStr& name);

// Backslashes become "/", trailing "/" go (except for "/" itself), and one "/" is added when
// the text names an existing directory.
void g_NormalizeDir(CStdStr& dir);

// Creates Data/<domain>[/<sub>] below the installation directory as needed; false when the
// domain is not loaded (nothing is created then) or the file system refuses.
bool g_DirValid(const CStdStr& domain, const CStdStr& sub);

// Creates Data/_ADMINISTRATOR below the installation directory as needed.
bool g_AdminDirValid();
