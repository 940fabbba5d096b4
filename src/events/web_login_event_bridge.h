#pragma once

// Registers the domains' event managers for the web login functions (g_SetWebLoginEvents); call
// once at start-up. The unregister call clears it again.
void g_RegisterWebLoginEventBridge();
void g_UnregisterWebLoginEventBridge();
