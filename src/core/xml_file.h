#pragma once

#include <functional>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/std_string.h"

// Every XML file of the server is read and written through these functions, never through
// TinyXML's own LoadFile and SaveFile.
//
// A save first copies a non-empty file to "<file>.bakfile", writes the new text to a temporary
// file beside it under an exclusive lock on the old file, flushes it to disk and renames it over
// the old file, then syncs the folder; the backup goes once the new file is in place. A crash or
// a full disk therefore leaves either the old file or the new one, never a part of one. Files are
// created with mode 0600: settings and account files hold secrets.
//
// A load restores a missing or empty file from its backup, and falls back to the backup when the
// file does not parse or has no root element. A damaged file is first copied to "<file>.damaged",
// so neither the backup nor a later save takes its text. Each of these is told to the recovery
// log, a damaged file with the line and column where it broke.
//
// White-space condensing is switched off, so that element text reads back exactly as written.

// Places or removes a POSIX record lock over the whole file with flock's operation bits:
// LOCK_UN (8), LOCK_SH (1), LOCK_EX (2), in that order of precedence, with LOCK_NB (4) to fail at
// once instead of waiting. Answers 0, or -1 with errno set. The third argument is not used.
int emul_flock(int fd, int operation, long unused = 0);

// Where loads tell of a file they restored or set aside; nothing is told without one. The
// daemon points it at its system log.
void g_SetXmlRecoveryLog(std::function<void(const CStdStr& line)> log);

// Loads path into doc and remembers path as the document's value. True when a document was
// parsed without error.
bool g_LoadXmlFile(TiXmlDocument& doc, const CStdStr& path,
                   TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
// Where and why the last load of doc failed, for a log line: "line 6, column 1: Error reading end
// tag.", or "at the end of the file: ..." for a file cut short. A failed g_LoadXmlFile leaves the
// error of the file itself in doc, not the backup's.
CStdStr g_XmlErrorText(const TiXmlDocument& doc);
// Loads the file the document's value names.
bool g_LoadXmlFile(TiXmlDocument& doc, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

// Writes doc to path. True when the new text reached the disk and replaced the file, or when the
// document printed as nothing (the file is then left as it was).
bool g_SaveXmlFile(const TiXmlDocument& doc, const CStdStr& path);
// Writes the document to the file its value names.
bool g_SaveXmlFile(const TiXmlDocument& doc);
// As g_SaveXmlFile without the backup copy, for files written often (the account files, the
// bookings kept for a store): the rename of the synced new text is already the one step that
// replaces the old, and a backup an interrupted save of an older release left still goes.
bool g_ReplaceXmlFile(const TiXmlDocument& doc, const CStdStr& path);
// Writes text as it stands, the way g_SaveXmlFile writes a document: for an edit that keeps the
// rest of a file byte for byte. The caller makes sure the text parses.
bool g_SaveXmlText(const std::string& text, const CStdStr& path);

// While an object of this lives on a thread, the saves of that thread leave the sync of the
// folders they renamed their files in to its end, which syncs each folder once: files written
// together reach the disk with one sync of their folder. A save in the round is whole on the
// disk only once the round ends. Rounds on one thread do not nest: an inner one does nothing.
class CFolderSyncRound {
public:
    CFolderSyncRound();
    ~CFolderSyncRound();
    CFolderSyncRound(const CFolderSyncRound&) = delete;
    CFolderSyncRound& operator=(const CFolderSyncRound&) = delete;

private:
    std::vector<std::string>* m_pOuter;
    std::vector<std::string> m_folders;
};

// The errno of the calling thread's most recent save that failed since the thread last called
// g_ClearXmlSaveError, 0 when none did. A success does not clear it, so a caller that makes
// several saves for one change learns of any that failed. Like errno it is per thread: a page's
// function clears it, makes its change and reads it on the same thread.
int g_XmlSaveError();
void g_ClearXmlSaveError();
// Records a save refused before any write, as a failed write records its errno.
void g_NoteXmlSaveError(int error);
// Why a save failed, as the end of a sentence for a person: "the disk is full".
CStdStr g_SaveErrorText(int error);
