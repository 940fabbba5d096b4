#pragma once

// Registers the domains' event managers for the web file functions (g_SetWebFileEvents); call
// once at start-up. The unregister call clears it again.
void g_RegisterWebFileEventBridge();
void g_UnregisterWebFileEventBridge();
