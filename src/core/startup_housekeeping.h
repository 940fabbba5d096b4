#pragma once

// File chores the start sequence runs once before the workers start. Each swallows its own
// failures: a failed step ends that chore and start-up goes on.

// Removes web-session files not touched for 600 seconds or more.
void clearExpiredSession();

// Brings back pages the administrator customised (kept as "<page>.bak").
void restoreCustomizedPage();

// Makes sure the default SSH host key file exists.
void createDefaultSSHKey();

// Installs the default login pictures and logo where they are missing.
void copyBackgroundImage();
