#pragma once

#include "core/std_string.h"

// Text helpers shared by the operations of the virtual file system. Virtual paths use "/" and
// treat "\" alike; local paths are host paths without a trailing "/" (except "/" itself).

// Every "\" becomes "/", then trailing "/" go.
void PreparePathText(CStdStr& path);
// PreparePathText, then 1, or -2 for an empty path, or -1 for a path with a NUL byte. Other
// control bytes pass: they name entries on disk; a new name is held to g_NewNameAllowed.
int PrepareClientPath(CStdStr& path);
// The part after the last "/" (the whole text without one).
CStdStr NameOf(const CStdStr& prepared);
// The parent text is the part before the last "/" ("/" when that is empty), or "" (the current
// directory) when the path has no "/".
void SplitParent(const CStdStr& prepared, CStdStr& parent, CStdStr& name);
// A single component that names an entry of its directory: not empty, "." or "..", no NUL.
bool IsPlainName(const CStdStr& name);
CStdStr JoinLocal(const CStdStr& directory, const CStdStr& name);
// The local directory that holds the entry, or "" when the path has no "/".
CStdStr LocalParentOf(const CStdStr& local);
// Without resolving it; a path that cannot be examined is no link.
bool IsSymlink(const CStdStr& local);
// Permission bits from octal text; text that is no octal number reads as 0.
unsigned ParseOctalMode(const CStdStr& text);
// True when child is the directory itself or lies below it (whole components compared).
bool IsSameOrBelow(const CStdStr& child, const CStdStr& directory);
// Sets the permission bits of an entry just made, through a descriptor: a link put in its place
// meanwhile is not followed, so the bits never land on whatever it points at.
bool SetModeNoFollow(const CStdStr& local, unsigned mode);
