#pragma once

// Sends the web client's messages to the administrator (c_SendMessage) through the event mail
// of the domain, each on a detached thread. The daemon registers it at start-up and removes it
// before the domains go away.
void g_RegisterScriptMessageMailer();
void g_UnregisterScriptMessageMailer();
