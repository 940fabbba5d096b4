#pragma once

#include "core/std_string.h"

// True for names ending, in any case, in ".jpg", "jpeg", ".png" or ".gif".
bool g_IsImagefile(const CStdStr& name);

// The file name of a user's thumbnail of a local picture: 32 lower-case hexadecimal digits and
// ".jpg". Both halves are keyed with the server's thumbnail secret, so nobody can work a name
// out from a path; the first half marks the owner (domain and user), the second the picture.
// Empty when the secret cannot be read or made.
CStdStr g_ThumbnailName(const CStdStr& domain, const CStdStr& user, const CStdStr& local_path);
// Whether a thumbnail file name (no folder) carries the mark of this owner.
bool g_IsOwnThumbnail(const CStdStr& name, const CStdStr& domain, const CStdStr& user);
// webclient/thumbimg/<name> under the installation directory.
CStdStr g_ThumbnailFile(const CStdStr& name);
// Removes the user's thumbnail of the picture, which no longer shows it.
void g_DropThumbnail(const CStdStr& domain, const CStdStr& user, const CStdStr& local_path);

// Writes a JPEG thumbnail of the picture at path, at most 120 x 120 and never enlarged, to the
// file target. The path's backslashes are turned into slashes in place. Pictures whose declared
// size is beyond what one decode may take are refused before decoding. It decodes on the calling
// thread: the server calls it only from the thumbnail queue (CThumbnailQueue), whose threads
// bound how many decodes run at once.
bool g_MakeThumbimage(CStdStr& path, int max_width, const CStdStr& target);
