#pragma once

// Registers the domains' event managers as the HTTP service's event sink (g_SetWebEventSink);
// call once at start-up before the listeners accept. The unregister call clears it again.
void g_RegisterWebEventBridge();
void g_UnregisterWebEventBridge();
