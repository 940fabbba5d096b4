// Thumbnails: asked for only when a row comes into view, a few requests at a time, several
// names a request. Their addresses are kept for the tab's life, so a folder opened again shows
// them from the browser's cache at once. A picture is previewed in a dialog.

import { downloadLink, folderKey } from "./folder.js";
import { api, encodeText, keysOf } from "./requests.js";
import { show } from "./toast.js";
import { element } from "./transfer.js";

const THUMB_BATCH = 8;
const THUMB_REQUESTS = 4;
// The server makes thumbnails beside the pages and says when one is still being made: such a row
// is asked for again after a pause that grows with each try.
const THUMB_TRIES = 40;
const THUMB_PAUSE_MS = 1000;
const THUMB_LONGEST_PAUSE_MS = 5000;
const thumbStore = "thumbs " + folderKey;
const knownThumbs = (() => {
  try {
    return JSON.parse(sessionStorage.getItem(thumbStore) || "{}");
  } catch {
    return {};
  }
})();
let thumbWaiting = [];
let thumbRequests = 0;
let storeTimer = 0;

function thumbTag(entry) {
  return `${entry.key} ${entry.size} ${entry.time}`;
}

function rememberThumbs() {
  clearTimeout(storeTimer);
  storeTimer = setTimeout(() => {
    try {
      sessionStorage.setItem(thumbStore, JSON.stringify(knownThumbs));
    } catch {
      // A full store only costs the quick start next time.
    }
  }, 300);
}

function placeThumbnail(entry, url) {
  const row = entry.row;
  if (!row || entry.thumbShown === url) {
    return;
  }
  const image = element("img", { className: "thumb", alt: "", decoding: "async" });
  image.width = 32;
  image.height = 32;
  image.title = "Preview " + entry.name;
  image.addEventListener("error", () => {
    // The kept address is stale (the server made the thumbnail afresh): ask again.
    delete knownThumbs[thumbTag(entry)];
    entry.thumbShown = null;
    image.replaceWith(element("span", { className: "icon" }));
    if (row.isConnected) {
      thumbWatcher.observe(row);
    }
  }, { once: true });
  image.src = url + "?v=" + encodeText(entry.size + "-" + entry.time);
  row.querySelector(".icon, img.thumb").replaceWith(image);
  entry.thumbShown = url;
}

function askAgainLater(entry) {
  entry.thumbTries = (entry.thumbTries || 0) + 1;
  if (entry.thumbTries > THUMB_TRIES) {
    return;
  }
  const pause = Math.min(THUMB_PAUSE_MS * entry.thumbTries, THUMB_LONGEST_PAUSE_MS);
  setTimeout(() => {
    if (entry.row && entry.row.isConnected && entry.row.entry === entry) {
      thumbWatcher.observe(entry.row);
    }
  }, pause);
}

function pumpThumbnails() {
  while (thumbRequests < THUMB_REQUESTS && thumbWaiting.length > 0) {
    const batch = thumbWaiting.splice(0, THUMB_BATCH);
    thumbRequests += 1;
    api("thumbs", { names: keysOf(batch) }, { keepPage: true }).then((answer) => {
      batch.forEach((entry, index) => {
        const url = answer.ok ? answer.urls[index] : "";
        if (url) {
          knownThumbs[thumbTag(entry)] = url;
          placeThumbnail(entry, url);
        } else if (answer.ok ? answer.later && answer.later[index] : answer.busy) {
          askAgainLater(entry);
        }
      });
      rememberThumbs();
    }).finally(() => {
      thumbRequests -= 1;
      pumpThumbnails();
    });
  }
}

const thumbWatcher = new IntersectionObserver((records) => {
  for (const record of records) {
    if (record.isIntersecting) {
      thumbWatcher.unobserve(record.target);
      const entry = record.target.entry;
      if (entry && entry.row === record.target) {
        thumbWaiting.push(entry);
      }
    }
  }
  pumpThumbnails();
}, { rootMargin: "200px" });

export function showThumbnail(entry) {
  const known = knownThumbs[thumbTag(entry)];
  if (known) {
    placeThumbnail(entry, known);
  } else {
    thumbWatcher.observe(entry.row);
  }
}

export function preview(entry) {
  document.getElementById("previewtitle").textContent = entry.name;
  const image = document.getElementById("previewimage");
  const dialog = document.getElementById("preview");
  image.alt = entry.name;
  image.onerror = () => {
    dialog.close();
    show(`${entry.name} cannot be shown as a picture: it may be damaged, not a picture, or no longer here. Download it to look at it.`, true);
  };
  image.src = downloadLink(entry.key);
  dialog.showModal();
}
