// The file manager. This module starts it; its parts are the modules it imports: the listing and
// its selection, the actions with their menu and dialogs, thumbnails, bookmarks, search and
// uploads.

import { actionButton, actionsFor, enableKnown, offerUnsent, run } from "./actions.js";
import { showBookmarks } from "./bookmarks.js";
import { initEditor } from "./editor.js";
import { folder } from "./folder.js";
import { CHUNK, drawnRows, entries, fillWindow, initListing, renderMore, sync } from "./listing.js";
import { initMenu, menu, menuList } from "./menu.js";
import { api } from "./requests.js";
import "./search.js";
import { initSelection, updateSelection } from "./selection.js";
import { initShare, markShared } from "./share.js";
import { show } from "./toast.js";
import "./upload-choice.js";

// The layers learn of those above them only through these hooks: the listing below, the menu and
// the selection on it, the actions on top.
initListing({ hasActions: (entry) => actionsFor([entry]).length > 0, changed: updateSelection });
initMenu({ actionsFor, actionButton });
initSelection({ actionsFor, actionButton, enableKnown, run });

// The menu and the selection bar enable what becomes known of the selected items.
function refreshActions() {
  updateSelection();
  if (!menu.hidden) {
    enableKnown(menu, actionsFor(menuList));
  }
}
initEditor({ api, show, folder, refresh: sync, listed: () => entries, onKindKnown: refreshActions });
initShare({ api, show, onSharesKnown: () => { markShared(drawnRows()); refreshActions(); } });
renderMore(CHUNK);
fillWindow();
updateSelection();
offerUnsent();
api("bookmarks", {}, { keepPage: true }).then((answer) => {
  if (answer.ok) {
    showBookmarks(answer.bookmarks);
  }
});
