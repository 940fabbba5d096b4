#pragma once

// Registers the domains' event managers as the FTP service's event sink (g_SetFtpEventSink);
// call once at start-up before the listeners accept. The unregister call clears it again.
void g_RegisterFtpEventBridge();
void g_UnregisterFtpEventBridge();
