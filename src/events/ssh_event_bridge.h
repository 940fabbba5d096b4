#pragma once

// Registers the domains' event managers as the SFTP service's event sink (g_SetSshEventSink);
// call once at start-up before the listeners accept. The unregister call clears it again.
void g_RegisterSshEventBridge();
void g_UnregisterSshEventBridge();
