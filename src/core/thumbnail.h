#pragma once

#include "core/std_string.h"

// True for names ending, in any case, in ".jpg", "jpeg", ".png" or ".gif".
bool g_IsImagefile(const CStdStr& name);

// Writes a JPEG thumbnail of the picture at path, at most 120 x 120 and never enlarged, to
// webclient/thumbimg/<MD5 of the path>.jpg under the installation directory. The path's
// backslashes are turned into slashes in place, so both spellings share one thumbnail.
bool g_MakeThumbimage(CStdStr& path, int max_width);
