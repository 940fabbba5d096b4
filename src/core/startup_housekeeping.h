#pragma once

#include <vector>

#include "core/std_string.h"

// File chores the start sequence runs once before the workers start. Each swallows its own
// failures: a failed step ends that chore and start-up goes on.

// Removes web-session files not touched for 600 seconds or more.
void clearExpiredSession();

// Removes below Data the temporary files that saves cut short by a crash left: those of the XML
// files ("<file>.tmp.XXXXXX") and of the link files ("<link id>.XXXXXX"). The files they were
// to replace are whole, old or new. Runs before the workers start, with no save in flight.
void removeInterruptedSaves();

// Brings back pages the administrator customised (kept as "<page>.bak").
void restoreCustomizedPage();

// Makes sure the default SSH host key file exists.
void createDefaultSSHKey();

// Installs the default login pictures and logo where they are missing.
void copyBackgroundImage();

// Writes a small file in each folder the server must write in from its first sign-in on (the
// session folders of the web client and the administration site, and Log) and removes it again.
// One sentence for each folder that cannot be written in, naming it and why (a full disk), for
// the start to say where the operator looks.
std::vector<CStdStr> unwritableFolders();
