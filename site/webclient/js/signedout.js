// After signing out nothing of the user's stays in this browser: neither texts the editor kept
// because they were not saved, nor the thumbnails' addresses.

import { forgetAllDrafts } from "./drafts.js";

forgetAllDrafts();
try {
  sessionStorage.clear();
} catch {
  // No storage: nothing was kept.
}
