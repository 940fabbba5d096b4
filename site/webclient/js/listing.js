// The folder's entries, their order and their rows. The entries come with the page as data;
// rows are made only as they scroll into view, and an action changes only the rows it touched.
// The listing is the bottom of the file manager: the selection, the menu and the actions build on
// it, and it learns of them only through the hooks the page gives it (initListing).

import { forgetKinds } from "./editor.js";
import { childKey, downloadLink, folderLink, listable } from "./folder.js";
import { api } from "./requests.js";
import { markShared } from "./share.js";
import { showThumbnail } from "./thumbnails.js";
import { show } from "./toast.js";
import { breakableName, element, sizeText } from "./transfer.js";

const table = document.getElementById("listing");
const body = table.tBodies[0];
const emptyNote = document.getElementById("empty");
const staleNote = document.getElementById("stale");
const more = document.getElementById("morerows");

export const CHUNK = 120;

export let entries = JSON.parse(document.getElementById("entries").textContent || "[]");
export const picked = new Set();
export let rendered = 0;
const order = { column: 0, ascending: true };

// Whether an entry has any action (a row without one gets no menu button), and what follows a
// change of the rows (the selection's bar).
const hooks = { hasActions: () => true, changed: () => {} };
export function initListing({ hasActions, changed }) {
  hooks.hasActions = hasActions;
  hooks.changed = changed;
}

export function selected() {
  return picked.size === 0 ? [] : entries.filter((entry) => picked.has(entry.key));
}

// Folders come first in ascending order and last in descending, as the columns' values say.
function compare(a, b) {
  let result = 0;
  if (a.dir !== b.dir) {
    result = a.dir ? -1 : 1;
  } else if (order.column === 1) {
    result = a.size - b.size;
  } else if (order.column === 2) {
    result = a.time < b.time ? -1 : a.time > b.time ? 1 : 0;
  }
  if (result === 0) {
    const x = a.lower ??= a.name.toLowerCase();
    const y = b.lower ??= b.name.toLowerCase();
    result = x < y ? -1 : x > y ? 1 : 0;
  }
  return order.ascending ? result : -result;
}

function makeRow(entry) {
  const row = element("tr", { className: entry.dir ? "folder" : "file" });
  row.entry = entry;
  row.dataset.name = entry.name;
  const pick = element("input", { type: "checkbox", className: "pick", checked: picked.has(entry.key) });
  pick.setAttribute("aria-label", "Select " + entry.name);
  const icon = element("span", { className: "icon" });
  icon.setAttribute("aria-hidden", "true");
  const link = element("a", {
    className: "name",
    href: entry.dir ? folderLink(childKey(entry.key)) : downloadLink(entry.key),
    title: entry.name,
  }, breakableName(entry.name));
  // A folder nothing can be done with here (a read-only one where sharing is off) has no menu;
  // a file always has Download.
  const menuButton = entry.dir && !hooks.hasActions(entry) ? ""
    : element("button", { type: "button", className: "menu", textContent: "\u22EF" });
  if (menuButton) {
    menuButton.setAttribute("aria-label", "Actions for " + entry.name);
  }
  row.append(
    element("td", {}, [element("span", { className: "namecell" }, [pick, icon, link])]),
    element("td", entry.dir ? { textContent: "Folder" }
      : { textContent: sizeText(entry.size), title: entry.size.toLocaleString("en") + " bytes" }),
    element("td", { textContent: entry.time }),
    element("td", { className: "more" }, [menuButton]));
  row.classList.toggle("selected", pick.checked);
  entry.row = row;
  if (entry.image) {
    showThumbnail(entry);
  }
  return row;
}

function rowOf(entry) {
  return entry.row || makeRow(entry);
}

export function renderMore(count = CHUNK) {
  const end = Math.min(entries.length, rendered + count);
  if (end > rendered) {
    const fragment = document.createDocumentFragment();
    for (let index = rendered; index < end; index += 1) {
      fragment.append(rowOf(entries[index]));
    }
    markShared(Array.from(fragment.children));
    body.append(fragment);
    rendered = end;
  }
  more.hidden = rendered >= entries.length;
  emptyNote.hidden = entries.length > 0 || !staleNote.hidden;
}

// More rows while the end of the drawn part is near the window's foot.
export function fillWindow() {
  if (rendered < entries.length && more.getBoundingClientRect().top < window.innerHeight + 800) {
    renderMore();
    requestAnimationFrame(fillWindow);
  }
}
new IntersectionObserver((records) => {
  if (records.some((record) => record.isIntersecting)) {
    fillWindow();
  }
}, { rootMargin: "800px" }).observe(more);

function removeAt(index) {
  const [entry] = entries.splice(index, 1);
  picked.delete(entry.key);
  if (index < rendered) {
    entry.row?.remove();
    rendered -= 1;
  }
}

function insertSorted(entry) {
  let low = 0;
  let high = entries.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (compare(entries[middle], entry) <= 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const wasComplete = rendered === entries.length;
  entries.splice(low, 0, entry);
  if (low < rendered || wasComplete) {
    body.insertBefore(rowOf(entry), body.rows[low] || null);
    rendered += 1;
  }
}

export function redrawRow(entry) {
  const old = entry.row;
  entry.row = null;
  entry.lower = undefined;
  if (old && old.isConnected) {
    old.replaceWith(makeRow(entry));
  }
}

// Brings the list in line with the server's, touching only rows that changed.
export async function sync(options = {}) {
  if (!listable) {
    return true;
  }
  const answer = await api("list", {}, options);
  if (!answer.ok) {
    // Without a session the list cannot follow the server's: it says so rather than showing
    // what it held before as what is there (an empty folder, while an upload's part is there).
    if (answer.expired) {
      staleNote.hidden = false;
      emptyNote.hidden = true;
    }
    show(answer.message, true);
    return false;
  }
  staleNote.hidden = true;
  const fresh = new Map(answer.entries.map((entry) => [entry.key, entry]));
  for (let index = entries.length - 1; index >= 0; index -= 1) {
    const entry = entries[index];
    const now = fresh.get(entry.key);
    if (!now || now.dir !== entry.dir) {
      removeAt(index);
      continue;
    }
    fresh.delete(entry.key);
    if (now.size !== entry.size || now.time !== entry.time) {
      entry.size = now.size;
      entry.time = now.time;
      redrawRow(entry);
    }
  }
  for (const entry of fresh.values()) {
    insertSorted(entry);
  }
  renderMore(0);
  forgetKinds();
  markShared(drawnRows());
  hooks.changed();
  return true;
}

export function drawnRows() {
  return Array.from(body.rows);
}

// Sorting reorders the entries and moves the rows already made; none is made again.
function sortBy(column) {
  const headers = table.tHead.rows[0].cells;
  order.ascending = order.column === column ? !order.ascending : true;
  order.column = column;
  for (const header of headers) {
    header.removeAttribute("aria-sort");
  }
  headers[column].setAttribute("aria-sort", order.ascending ? "ascending" : "descending");
  entries.sort(compare);
  const fragment = document.createDocumentFragment();
  for (let index = 0; index < rendered; index += 1) {
    fragment.append(rowOf(entries[index]));
  }
  body.replaceChildren(fragment);
}
Array.from(table.tHead.rows[0].cells).forEach((header, column) => {
  header.querySelector("button")?.addEventListener("click", () => sortBy(column));
});

// Runs an action and shows its outcome; the list follows the server's afterwards.
export async function act(action, fields, success) {
  const answer = await api(action, fields);
  await sync();
  if (!answer.ok) {
    show(answer.message || "The server could not do that.", true);
    return answer;
  }
  show(success);
  return answer;
}
