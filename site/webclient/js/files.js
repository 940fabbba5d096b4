// The file manager. The folder's entries come with the page as data; rows are made only as they
// scroll into view, and an action changes only the rows it touched. Names travel as keys (their
// bytes percent-encoded), so a name that is not UTF-8 reaches the server as it is on disk.

import { editAction, forgetKinds, initEditor, openEditor } from "./editor.js";
import { initShare, markShared, runShare, shareActions } from "./share.js";
import { breakableName, element, postWithProgress, sizeText } from "./transfer.js";

const folder = document.body.dataset.path || "/";
const folderKey = document.body.dataset.pathKey || "%2F";
// Where the account may not write, only reading actions are offered (the server tells the page
// so before anything is drawn), and Copy only to an account that may write somewhere. Sharing
// switched off in the domain is not offered at all.
const writable = document.body.dataset.writable !== "off";
// A drop box: the account may upload into the folder but not list it, so there is no list to
// follow.
const listable = document.body.dataset.listable !== "off";
const switchedOff = new Set([
  document.body.dataset.webLinks === "off" ? "share" : "",
  document.body.dataset.uploadLinks === "off" ? "uploadlink" : "",
  document.body.dataset.copyable === "off" ? "copy" : "",
  ...(writable ? [] : ["rename", "move", "zip", "unzip", "uploadlink", "delete"]),
]);
const table = document.getElementById("listing");
const body = table.tBodies[0];
const toast = document.getElementById("toast");
const message = document.getElementById("message");
const emptyNote = document.getElementById("empty");
const staleNote = document.getElementById("stale");
const more = document.getElementById("morerows");
const menu = document.getElementById("menu");
const IMAGE = /\.(png|jpe?g|gif)$/i;
const CHUNK = 120;

// Percent-encoding of a form value or a key, as the server's pages encode: letters, digits and
// "-_.~" stay.
function encodeText(text) {
  return Array.from(new TextEncoder().encode(String(text)), (byte) =>
    (byte >= 48 && byte <= 57) || (byte >= 65 && byte <= 90) || (byte >= 97 && byte <= 122) ||
    byte === 45 || byte === 95 || byte === 46 || byte === 126
      ? String.fromCharCode(byte)
      : "%" + byte.toString(16).toUpperCase().padStart(2, "0")).join("");
}

const keyOf = encodeText;

// Values given as { key } are sent as they are: they already are the name's bytes, encoded.
function formBody(fields) {
  return Object.entries(fields)
    .map(([name, value]) => encodeText(name) + "=" + (typeof value === "object" ? value.key : encodeText(value)))
    .join("&");
}

function keysOf(entries) {
  return { key: entries.map((entry) => entry.key).join("%0A") };
}

let leaving = false;

// keepPage: an ended session is left to the caller instead of going to the sign-in. Requests the
// page makes by itself (thumbnails, kinds, shares) keep it, so that a sign-out elsewhere never
// takes the page away from under what the person is typing.
async function post(fields, { keepPage = false } = {}) {
  let answer;
  try {
    const response = await fetch("/api.html", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Requested-With": "files" },
      body: formBody(fields),
      credentials: "same-origin",
    });
    answer = await response.json();
  } catch {
    return { ok: false, message: "The server could not be reached. Check your connection and try again." };
  }
  // The first request that finds the session ended leads to the sign-in; the ones after it (the
  // list's refresh after a change) would take away what it says.
  if (answer.expired && !keepPage && !leaving) {
    leaving = true;
    const unsent = keepUnsent(fields);
    window.location.href = "/login.html?next=" +
      encodeURIComponent(location.pathname + (unsent ? withUnsent(location.search) : location.search)) +
      (answer.why ? "&why=" + encodeURIComponent(answer.why) : "");
  }
  return answer;
}

// A change sent after the session ended (a sign-out in another tab, a restart) was not made. It
// is kept in this tab while the user signs in, and the page that comes back offers it again: a
// name typed for a new folder or file is filled in once more; any other change is named as not
// done. The address says so to the sign-in page with "unsent=1".
const UNSENT = "unsent-change";
const UNSENT_WORDS = {
  mkdir: "making the folder", newfile: "making the file", rename: "the rename", move: "the move",
  copy: "the copy", zip: "the zip", unzip: "the unzip", delete: "the deletion",
};

function keepUnsent(fields) {
  if (!UNSENT_WORDS[fields.action]) {
    return false;
  }
  try {
    sessionStorage.setItem(UNSENT, JSON.stringify({
      page: location.pathname + location.search,
      action: fields.action,
      name: typeof fields.name === "string" ? fields.name : "",
    }));
  } catch {
    // Without storage the sign-in page still says that nothing was done.
  }
  return true;
}

function withUnsent(search) {
  return (search ? search + "&" : "?") + "unsent=1";
}

// The change kept for this page, once: null when there is none.
function takeUnsent() {
  const search = location.search.replace(/([?&])unsent=1(&|$)/, (_, before, after) => (after ? before : ""));
  if (search === location.search) {
    return null;
  }
  history.replaceState(history.state, "", location.pathname + search + location.hash);
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(UNSENT) || "null");
    sessionStorage.removeItem(UNSENT);
  } catch {
    kept = null;
  }
  return kept && kept.page === location.pathname + search ? kept : { action: "" };
}

function api(action, fields = {}, options = {}) {
  return post({ action, path: { key: folderKey }, ...fields }, options);
}

// Outcomes appear in a toast at the foot of the window, where the eye is after an action.
let toastTimer = 0;
function show(text, error = false) {
  clearTimeout(toastTimer);
  delete toast.dataset.about;
  message.textContent = text;
  toast.classList.toggle("error", error);
  message.classList.toggle("error", error);
  toast.setAttribute("role", error ? "alert" : "status");
  toast.hidden = !text;
  keepToastRoom();
  clearRowsOfToast();
  if (text && !error) {
    toastTimer = setTimeout(() => { toast.hidden = true; keepToastRoom(); }, 8000);
  }
}
document.getElementById("toastclose").addEventListener("click", () => show(""));

// While the toast shows, the foot of the window it takes is kept out of the page's view for
// scrolling: whatever is brought into view (a focused button, a row) stops above it.
function keepToastRoom() {
  let room = 0;
  if (!toast.hidden) {
    const gap = parseFloat(getComputedStyle(toast).bottom) || 0;
    room = Math.ceil(toast.getBoundingClientRect().height + gap + 8);
  }
  document.documentElement.style.scrollPaddingBottom = room ? `${room}px` : "";
}
new ResizeObserver(keepToastRoom).observe(toast);

// An upload row whose buttons the toast would cover is brought out from under it: the first
// such row, since the toast lies over one place of the page.
function clearRowsOfToast() {
  if (toast.hidden) {
    return;
  }
  const covered = Array.from(document.querySelectorAll("#uploadlist li.failed .uploadbuttons"))
    .find((buttons) => buttons.childElementCount > 0 && overToast(buttons));
  clearOfToast(covered?.closest("li"));
}
// Rows move as the panel's summary and their texts grow and shrink.
new ResizeObserver(clearRowsOfToast).observe(document.getElementById("uploads"));

function overToast(target) {
  const over = toast.getBoundingClientRect();
  const box = target.getBoundingClientRect();
  return box.bottom > over.top && box.top < over.bottom;
}

// Brings out from under the toast what it would cover; what lies elsewhere stays where it is.
function clearOfToast(target) {
  if (toast.hidden || !target) {
    return;
  }
  if (overToast(target)) {
    target.scrollIntoView({ block: "nearest" });
  }
}

function childKey(key) {
  return (folderKey === "%2F" ? "" : folderKey) + "%2F" + key;
}

function folderLink(pathKey) {
  return "/main.html?path=" + pathKey;
}

function downloadLink(key, pathKey = folderKey) {
  return "/file?download&filename=" + key + "&nowpath=" + pathKey;
}

// Entries, their order and their rows

let entries = JSON.parse(document.getElementById("entries").textContent || "[]");
const picked = new Set();
let rendered = 0;
const order = { column: 0, ascending: true };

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
  const menuButton = entry.dir && actionsFor([entry]).length === 0 ? ""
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

function renderMore(count = CHUNK) {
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
function fillWindow() {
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

function redrawRow(entry) {
  const old = entry.row;
  entry.row = null;
  entry.lower = undefined;
  if (old && old.isConnected) {
    old.replaceWith(makeRow(entry));
  }
}

// Brings the list in line with the server's, touching only rows that changed.
async function sync(options = {}) {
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
  updateSelection();
  return true;
}

function drawnRows() {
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
async function act(action, fields, success) {
  const answer = await api(action, fields);
  await sync();
  if (!answer.ok) {
    show(answer.message || "The server could not do that.", true);
    return answer;
  }
  show(success);
  return answer;
}

// Selection

function selected() {
  return picked.size === 0 ? [] : entries.filter((entry) => picked.has(entry.key));
}

function setPicked(entry, on) {
  if (on) {
    picked.add(entry.key);
  } else {
    picked.delete(entry.key);
  }
  if (entry.row) {
    entry.row.querySelector(".pick").checked = on;
    entry.row.classList.toggle("selected", on);
  }
}


const pickAll = document.getElementById("pickall");
const bar = document.getElementById("selectionbar");
const barActions = document.getElementById("selectionactions");

// The actions that fit the entries, in menu order: [name, label, enabled], enabled null while the
// server has yet to say (a file's kind, the share list). Which actions are listed depends on the
// entries alone, so no item moves under the pointer when such an answer arrives.
function actionsFor(list) {
  const single = list.length === 1 ? list[0] : null;
  const actions = [];
  if (single && !single.dir) {
    actions.push(["download", "Download"]);
    if (single.image) {
      actions.push(["preview", "Preview"]);
    }
    const edit = editAction(single);
    if (edit) {
      actions.push(writable ? edit : ["edit", "View", ...edit.slice(2)]);
    }
  }
  if (single) {
    actions.push(["rename", "Rename"]);
  }
  actions.push(["move", "Move"], ["copy", "Copy"], ["zip", "Zip"]);
  if (single && !single.dir && /\.zip$/i.test(single.name)) {
    actions.push(["unzip", "Unzip"]);
  }
  actions.push(...shareActions(single));
  actions.push(["delete", "Delete"]);
  return actions.filter(([name]) => !switchedOff.has(name));
}

function actionButton([name, label, enabled = true, reason = "", brief = ""], list, afterwards) {
  const button = element("button", { type: "button", className: name === "delete" ? "danger" : "" },
    [element("span", { textContent: label }), element("span", { className: "why" })]);
  button.dataset.action = name;
  setEnabled(button, enabled, reason, brief);
  button.addEventListener("click", () => {
    afterwards?.();
    run(name, list);
  });
  return button;
}

// A disabled action says why, where the server gave a reason: in full as its title, and in a
// word or two beside its label in the menu, which has room for them, so no item moves.
function setEnabled(button, enabled, reason = "", brief = "") {
  button.disabled = enabled !== true;
  if (enabled === null) {
    button.setAttribute("aria-busy", "true");
  } else {
    button.removeAttribute("aria-busy");
  }
  const why = enabled === false ? reason : "";
  button.querySelector(".why").textContent = why && brief ? ` (${brief})` : "";
  if (why) {
    button.title = why;
  } else {
    button.removeAttribute("title");
  }
}

function enableKnown(holder, actions) {
  const known = new Map(actions.map(([name, , on = true, ...why]) => [name, [on, ...why]]));
  for (const button of holder.querySelectorAll("button")) {
    setEnabled(button, ...(known.get(button.dataset.action) || [false]));
  }
}

// The bar is drawn once per selection; later calls for the same one only enable what became known.
let barDrawnFor = "";

function updateSelection() {
  const list = selected();
  pickAll.checked = list.length > 0 && list.length === entries.length;
  pickAll.indeterminate = list.length > 0 && list.length < entries.length;
  bar.hidden = list.length === 0;
  if (list.length === 0) {
    barDrawnFor = "";
    return;
  }
  document.getElementById("selectioncount").textContent =
    list.length === 1 ? "1 selected" : `${list.length} selected`;
  const actions = actionsFor(list);
  const drawnFor = list.map((entry) => entry.key).join("\n") + "\n\n" + actions.map(([name]) => name).join(" ");
  if (drawnFor === barDrawnFor) {
    enableKnown(barActions, actions);
    return;
  }
  barDrawnFor = drawnFor;
  barActions.replaceChildren(...actions.map((action) => actionButton(action, list)));
}

pickAll.addEventListener("change", () => {
  if (pickAll.checked) {
    for (const entry of entries) {
      picked.add(entry.key);
    }
  } else {
    picked.clear();
  }
  for (let index = 0; index < rendered; index += 1) {
    const row = entries[index].row;
    row.querySelector(".pick").checked = pickAll.checked;
    row.classList.toggle("selected", pickAll.checked);
  }
  updateSelection();
});

body.addEventListener("change", (event) => {
  if (event.target.classList.contains("pick")) {
    setPicked(event.target.closest("tr").entry, event.target.checked);
    updateSelection();
  }
});

body.addEventListener("click", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  if (event.target.closest("button.menu")) {
    const box = event.target.getBoundingClientRect();
    openMenu(box.left, box.bottom, row, event.target.closest("button.menu"));
    return;
  }
  if (event.target.closest("img.thumb")) {
    run("preview", [row.entry]);
    return;
  }
  if (event.target.closest("a, input, button")) {
    return;
  }
  setPicked(row.entry, !picked.has(row.entry.key));
  updateSelection();
});

body.addEventListener("contextmenu", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  if (openMenu(event.clientX, event.clientY, row, row.querySelector("button.menu"))) {
    event.preventDefault();
  }
});

// Context menu

let menuList = [];
// The control the menu was opened from, where the keyboard returns when it is dismissed.
let menuOpener = null;

// The row the menu was opened on, marked while it is open.
let menuRow = null;

function closeMenu() {
  menu.hidden = true;
  menuRow?.classList.remove("menuopen");
  menuRow = null;
}

// The menu of a selected row acts on the whole selection; that of another row on the row alone,
// leaving the selection as it was: the selection bar neither appears nor changes, so nothing on
// the page moves under the menu.
// False, and nothing opened, when no action fits.
function openMenu(x, y, row, opener = null) {
  const list = picked.has(row.entry.key) ? selected() : [row.entry];
  closeMenu();
  const actions = actionsFor(list);
  if (actions.length === 0) {
    return false;
  }
  menuRow = row;
  row.classList.add("menuopen");
  menuList = list;
  menuOpener = opener;
  menu.replaceChildren(...actions.map((action) => {
    const button = actionButton(action, list, closeMenu);
    button.setAttribute("role", "menuitem");
    return button;
  }));
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x, document.documentElement.clientWidth - width - 4)) + "px";
  menu.style.top = Math.max(4, Math.min(y, window.innerHeight - height - 4)) + "px";
  menu.querySelector("button:enabled")?.focus();
  return true;
}

document.addEventListener("click", (event) => {
  if (!menu.hidden && !menu.contains(event.target) && !event.target.closest("button.menu")) {
    closeMenu();
  }
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !menu.hidden) {
    closeMenu();
    menuOpener?.focus();
  }
});

// Arrow keys, Home and End move among the items that can be used; Tab leaves the menu.
menu.addEventListener("keydown", (event) => {
  const items = Array.from(menu.querySelectorAll("button:not(:disabled)"));
  const at = items.indexOf(document.activeElement);
  const target = {
    ArrowDown: items[(at + 1) % items.length],
    ArrowUp: items[at <= 0 ? items.length - 1 : at - 1],
    Home: items[0],
    End: items[items.length - 1],
  }[event.key];
  if (target) {
    event.preventDefault();
    target.focus();
  } else if (event.key === "Tab") {
    event.preventDefault();
    closeMenu();
    menuOpener?.focus();
  }
});

// The name dialog: resolves with the text typed, or null when cancelled. check returns an
// error text for a value that cannot be used.
const ask = document.getElementById("ask");
function askFor(title, label, value, ok, check, note = "") {
  document.getElementById("asktitle").textContent = title;
  document.getElementById("asknote").textContent = note;
  document.getElementById("asknote").hidden = !note;
  document.getElementById("asklabel").textContent = label;
  document.getElementById("askok").textContent = ok;
  const input = document.getElementById("askinput");
  const error = document.getElementById("askerror");
  if (ok !== "Move" && ok !== "Copy") {
    input.removeAttribute("list");
    input.placeholder = "";
  }
  input.value = value;
  error.hidden = true;
  // Where the keyboard goes back to: the control the dialog was opened from, or for an action
  // of the menu (closed by now) the control the menu was opened from.
  const active = document.activeElement;
  const opener = active && active !== document.body && !menu.contains(active) ? active : menuOpener;
  return new Promise((resolve) => {
    const form = document.getElementById("askform");
    const cancel = document.getElementById("askcancel");
    const finish = (result) => {
      form.removeEventListener("submit", submit);
      cancel.removeEventListener("click", dismiss);
      ask.removeEventListener("cancel", dismiss);
      ask.close();
      if (opener?.isConnected) {
        opener.focus();
      }
      resolve(result);
    };
    const submit = (event) => {
      event.preventDefault();
      const text = input.value.trim();
      const problem = check ? check(text) : "";
      if (problem) {
        error.textContent = problem;
        error.hidden = false;
        input.focus();
        return;
      }
      finish(text);
    };
    const dismiss = (event) => {
      event?.preventDefault();
      finish(null);
    };
    form.addEventListener("submit", submit);
    cancel.addEventListener("click", dismiss);
    ask.addEventListener("cancel", dismiss);
    ask.showModal();
    input.focus();
    const dot = value.lastIndexOf(".");
    input.setSelectionRange(0, dot > 0 ? dot : value.length);
  });
}

// The server takes * and ? in a name for wildcards, so it cannot store such a name.
function nameProblem(text) {
  if (!text) {
    return "Type a name.";
  }
  if (/[\/\\*?]/.test(text)) {
    return "A name cannot contain any of these characters: / \\ * ?";
  }
  if (text === "." || text === "..") {
    return "A name cannot be . or ..";
  }
  // The file systems' limit is in bytes: a letter outside ASCII takes two to four.
  const bytes = new TextEncoder().encode(text).length;
  if (bytes > 255) {
    return `A name can be at most 255 bytes long; this one has ${bytes}.`;
  }
  return "";
}

function folderProblem(text) {
  if (!text.startsWith("/")) {
    return "Type a folder path starting with /, for example /docs.";
  }
  if (text.split("/").includes("..")) {
    return "A folder path cannot contain ..";
  }
  return "";
}

// Folders to choose from in the Move and Copy dialog, so a target need not be typed: this
// folder, the folders above it, the folders in it and the bookmarked ones.
let bookmarked = [];
function offerFolders(list) {
  const moving = new Set(list.filter((entry) => entry.dir).map((entry) => entry.name));
  const choices = new Set(["/"]);
  const parts = folder.split("/").filter(Boolean);
  for (let index = 1; index <= parts.length; index += 1) {
    choices.add("/" + parts.slice(0, index).join("/"));
  }
  for (const entry of entries) {
    if (entry.dir && !moving.has(entry.name)) {
      choices.add((folder === "/" ? "" : folder) + "/" + entry.name);
    }
  }
  bookmarked.forEach((path) => choices.add(path));
  choices.delete(folder);
  document.getElementById("folderchoices").replaceChildren(
    ...Array.from(choices).sort().map((path) => element("option", { value: path })));
  const input = document.getElementById("askinput");
  input.setAttribute("list", "folderchoices");
  input.placeholder = "Choose or type a folder, such as /docs";
}

// A folder cannot go into itself or a folder below it.
function intoItself(list, target, verb) {
  const path = target.replace(/\/+$/, "") || "/";
  const inside = list.find((entry) => {
    const own = (folder === "/" ? "" : folder) + "/" + entry.name;
    return entry.dir && (path === own || path.startsWith(own + "/"));
  });
  return inside ? `A folder cannot be ${verb === "Move" ? "moved" : "copied"} into itself: “${inside.name}” holds ${path}. Choose a folder outside it.` : "";
}

function nameList(list) {
  return list.map((entry) => `“${entry.name}”`).join(", ");
}

// Thumbnails: asked for only when a row comes into view, a few requests at a time, several
// names a request. Their addresses are kept for the tab's life, so a folder opened again shows
// them from the browser's cache at once.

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

function showThumbnail(entry) {
  const known = knownThumbs[thumbTag(entry)];
  if (known) {
    placeThumbnail(entry, known);
  } else {
    thumbWatcher.observe(entry.row);
  }
}

function preview(entry) {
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

// Actions

async function rename(entry) {
  const to = await askFor("Rename", "New name", entry.name, "Rename", nameProblem);
  if (!to || to === entry.name) {
    return;
  }
  const answer = await api("rename", { name: { key: entry.key }, to });
  if (!answer.ok) {
    // The list may be what changed (another tab, another client): it follows the server's.
    await sync();
    show(answer.message || "The server could not do that.", true);
    return;
  }
  const wasPicked = picked.delete(entry.key);
  entry.name = to;
  entry.key = keyOf(to);
  entry.image = !entry.dir && IMAGE.test(to);
  entry.thumbShown = null;
  if (wasPicked) {
    picked.add(entry.key);
  }
  redrawRow(entry);
  updateSelection();
  show(`Renamed to ${to}.`);
}

// Says what an action that skips what it cannot do really did, from the list afterwards.
async function reportLeftOver(list, answer, verb, success) {
  await sync();
  const present = new Set(entries.map((entry) => entry.key));
  const stayed = list.filter((entry) => present.has(entry.key));
  if (stayed.length === 0) {
    show(success);
    return;
  }
  const gone = list.length - stayed.length;
  const what = stayed.length === list.length ? "Nothing was" : gone === 1 ? "Only 1 item was" : `Only ${gone} items were`;
  const reason = !answer.ok && answer.message ? answer.message
    : "Check your rights on them, or whether a folder holds files you may not remove.";
  show(`${what} ${verb.toLowerCase()}. Still here: ${nameList(stayed)}. ${reason}`, true);
}

async function run(action, list) {
  const single = list[0];
  switch (action) {
    case "download":
      window.location.href = downloadLink(single.key);
      break;
    case "preview":
      preview(single);
      break;
    case "edit":
      openEditor(single);
      break;
    case "rename":
      rename(single);
      break;
    case "move":
    case "copy": {
      const verb = action === "move" ? "Move" : "Copy";
      offerFolders(list);
      const target = await askFor(`${verb} ${list.length === 1 ? single.name : list.length + " items"}`,
        "To folder", "", verb, (text) => folderProblem(text) || intoItself(list, text, verb));
      if (!target) {
        break;
      }
      show(action === "move" ? "Moving… You stay signed in while it runs." : "Copying… You stay signed in while it runs.");
      if (action === "copy") {
        act("copy", { names: keysOf(list), target }, `Copied to ${target}.`);
        break;
      }
      const answer = await api("move", { names: keysOf(list), target });
      if (!answer.ok) {
        show(answer.message || "The server could not do that.", true);
        sync();
        break;
      }
      reportLeftOver(list, answer, "Moved", `Moved to ${target}.`);
      break;
    }
    case "zip": {
      const suggestion = (list.length === 1 ? single.name.replace(/\.[^.]*$/, "") || single.name : "archive") + ".zip";
      const archive = await askFor("Zip", "Archive name", suggestion, "Zip", nameProblem);
      if (archive) {
        show("Zipping…");
        act("zip", { names: keysOf(list), archive }, `Made ${/\.zip$/i.test(archive) ? archive : archive + ".zip"}.`);
      }
      break;
    }
    case "unzip":
      show("Unzipping…");
      act("unzip", { name: { key: single.key } }, `Unpacked ${single.name}.`);
      break;
    case "delete": {
      const what = list.length === 1 ? `“${single.name}”` : `these ${list.length} items`;
      if (!window.confirm(`Delete ${what}? This cannot be undone.`)) {
        break;
      }
      // The server does not tell a name that was already gone from one it deleted: the list
      // is looked at first, so only what was there is reported as deleted.
      await sync();
      const listed = new Set(entries.map((entry) => entry.key));
      const here = list.filter((entry) => listed.has(entry.key));
      const gone = list.filter((entry) => !listed.has(entry.key));
      const goneText = gone.length === 0 ? ""
        : `${nameList(gone)} ${gone.length === 1 ? "was" : "were"} already gone.`;
      if (here.length === 0) {
        show(`Nothing was deleted: ${goneText}`, true);
        break;
      }
      const answer = await api("delete", {
        folders: keysOf(here.filter((entry) => entry.dir)),
        files: keysOf(here.filter((entry) => !entry.dir)),
      });
      if (!answer.ok && answer.code === undefined) {
        show(answer.message || "The server could not do that.", true);
        break;
      }
      reportLeftOver(here, answer, "Deleted",
        (here.length === 1 ? `Deleted ${here[0].name}.` : `Deleted ${here.length} items.`) +
        (goneText ? ` ${goneText}` : ""));
      break;
    }
    default:
      runShare(action, single);
      break;
  }
}

async function newFolder(value = "", note = "") {
  const name = await askFor("New folder", "Folder name", value, "Create", nameProblem, note);
  if (name) {
    act("mkdir", { name }, `Made folder ${name}.`);
  }
}

async function newFile(value = "new.txt", note = "") {
  const name = await askFor("New file", "File name", value, "Create", nameProblem, note);
  if (name) {
    act("newfile", { name }, `Made file ${name}.`);
  }
}

document.getElementById("newfolder").addEventListener("click", () => newFolder());
document.getElementById("newfile").addEventListener("click", () => newFile());

// After signing in again: the change that was not made is offered or named.
function offerUnsent() {
  const kept = takeUnsent();
  if (!kept) {
    return;
  }
  const ended = "Your session had ended (you were signed out, or the server restarted), so";
  if (kept.action === "mkdir" && kept.name && writable) {
    newFolder(kept.name, `${ended} the folder “${kept.name}” was not made. Press Create to make it now.`);
  } else if (kept.action === "newfile" && kept.name && writable) {
    newFile(kept.name, `${ended} the file “${kept.name}” was not made. Press Create to make it now.`);
  } else {
    const what = UNSENT_WORDS[kept.action] || "your last change";
    show(`${ended} ${what} was not done. Look at the list and make it again.`, true);
  }
}

// Bookmarks

const star = document.getElementById("bookmark");

function showBookmarks(list) {
  bookmarked = list;
  const items = list.map((path) => {
    const link = element("a", { href: folderLink(keyOf(path)), textContent: path });
    const remove = element("button", { type: "button", className: "link", textContent: "Remove" });
    remove.setAttribute("aria-label", "Remove bookmark " + path);
    remove.addEventListener("click", async () => {
      const answer = await post({ action: "unbookmark", path });
      if (answer.ok) {
        showBookmarks(answer.bookmarks);
      }
    });
    return element("li", {}, [link, remove]);
  });
  document.getElementById("bookmarklist").replaceChildren(...items);
  document.getElementById("nobookmarks").hidden = list.length > 0;
  const marked = list.includes(folder);
  star.setAttribute("aria-pressed", String(marked));
  star.textContent = marked ? "\u2605 Bookmarked" : "\u2606 Bookmark";
  star.title = marked ? "Remove the bookmark of this folder" : "Bookmark this folder";
}

star.addEventListener("click", async () => {
  const marked = star.getAttribute("aria-pressed") === "true";
  const answer = await api(marked ? "unbookmark" : "bookmark");
  if (answer.ok) {
    showBookmarks(answer.bookmarks);
    show(marked ? "Bookmark removed." : "Folder bookmarked.");
  } else {
    show(answer.message, true);
  }
});

// Search

const results = document.getElementById("searchresults");
document.getElementById("searchform").addEventListener("submit", async (event) => {
  event.preventDefault();
  const query = document.getElementById("query").value;
  const list = document.getElementById("resultlist");
  list.replaceChildren(element("li", { className: "hint", textContent: "Searching…" }));
  results.hidden = false;
  const answer = await api("search", { query });
  if (!answer.ok) {
    list.replaceChildren(element("li", { className: "message error", textContent: answer.message }));
    return;
  }
  if (answer.results.length === 0) {
    list.replaceChildren(element("li", { className: "hint", textContent: "Nothing found." }));
    return;
  }
  // A folder's path ends in a slash: its result opens it.
  const folders = answer.results.filter((path) => path.endsWith("/")).length;
  const found = answer.results.map((path) => {
    if (path.endsWith("/")) {
      const folder = path.slice(0, -1);
      return element("li", {}, [element("a", { href: folderLink(keyOf(folder)), textContent: path,
        className: "found folder", title: "Open this folder" })]);
    }
    const cut = path.lastIndexOf("/");
    const where = cut > 0 ? path.slice(0, cut) : "/";
    const name = path.slice(cut + 1);
    const file = element("a", { href: downloadLink(keyOf(name), keyOf(where)), textContent: path, className: "found" });
    const open = element("a", { href: folderLink(keyOf(where)), textContent: "Open folder", className: "hint" });
    return element("li", {}, [file, open]);
  });
  const count = answer.results.length.toLocaleString("en");
  const files = answer.results.length - folders;
  const counted = (n, one, many) => (n === 1 ? `1 ${one}` : `${n.toLocaleString("en")} ${many}`);
  const total = folders === 0 ? counted(files, "file", "files")
    : files === 0 ? counted(folders, "folder", "folders")
      : `${counted(files, "file", "files")} and ${counted(folders, "folder", "folders")}`;
  const summary = answer.cut
    ? element("li", { id: "searchcut", className: "message notice",
      textContent: `The search stopped after ${count} ${folders ? "files and folders" : "files"}, the most it lists at once; there may be more. ` +
        "These are the first it came upon, sorted by name: not the first by name. " +
        "Search in a sub-folder or add words to see the rest." })
    : element("li", { id: "searchcount", className: "hint",
      textContent: `${total} found.` });
  list.replaceChildren(summary, ...found);
});
document.getElementById("closesearch").addEventListener("click", () => {
  results.hidden = true;
});

// Uploads: each file in a request of its own, one after another, each with its progress bar
// and a Cancel button. A file that stopped half-way keeps its bytes on the server; the user is
// told and can continue it or remove it.

const uploads = document.getElementById("uploads");
const uploadList = document.getElementById("uploadlist");
const dropzone = document.getElementById("dropzone");
let uploading = Promise.resolve();
let running = 0;

function uploadUrl(query = "", pathKey = folderKey) {
  return "/upload.html?nowpath=" + pathKey + (query ? "&" + query : "");
}

// The key of the folder a chosen file goes to: this one, or the one its path below it names.
function targetFolderKey(relative) {
  return folderKeyOf(relative ? relative.split("/").slice(0, -1) : []);
}

window.addEventListener("beforeunload", (event) => {
  if (running > 0) {
    event.preventDefault();
    event.returnValue = "";
  }
});

function sendFile(job, offset) {
  const form = new FormData();
  if (job.relative) {
    form.append("rpath", job.relative);
  }
  form.append("files", offset > 0 ? job.file.slice(offset) : job.file, job.file.name);
  return postWithProgress(uploadUrl(), form, {
    offset: offset > 0 ? offset : null,
    onStart: (request) => { job.request = request; },
    onProgress: (loaded, total) => {
      job.bar.max = total + offset;
      job.bar.value = loaded + offset;
      summarise();
    },
  });
}

// The page's answer about uploads in a folder; null when the server could not be reached.
async function askUpload(query, pathKey = folderKey) {
  try {
    const response = await fetch(uploadUrl(query, pathKey), { credentials: "same-origin" });
    return await response.json();
  } catch {
    return null;
  }
}

function askAboutJob(job, query) {
  return askUpload(query, job.folderKey);
}

// Why the server refused an upload without saying (or closed it without an answer): as the
// session recorded it, or else by the server's test of that file in this folder. Null when the
// server could not be reached.
async function refusalReason(job) {
  const status = await askAboutJob(job, `status=1&name=${keyOf(job.file.name)}&bytes=${job.file.size}`);
  if (status === null) {
    return null;
  }
  // A folder the server could not make: something of its name may be in the way.
  if (!status.login && !status.busy && (!status.message || status.code === "-6")) {
    const found = await whatIsThere([{ file: job.file, relative: job.relative }], { keepPage: true });
    const obstacle = found instanceof Map ? obstacleOf(job, found) : "";
    if (obstacle) {
      return obstacle;
    }
  }
  return status.message || "The upload did not finish; the connection may have been lost. Try again.";
}

function setState(job, text, kind = "") {
  // A row that did not upload shows what the server kept of its file, as the whole's bar counts
  // it, not what was sent before the refusal.
  if (kind === "error") {
    job.bar.max = Math.max(job.file.size, 1);
    job.bar.value = Math.min(job.stored || 0, job.file.size);
  }
  job.state.textContent = text;
  job.state.className = kind === "error" ? "message error" : "hint";
  job.item.classList.toggle("failed", kind === "error");
  job.item.classList.toggle("done", kind === "done");
  summarise();
}

// The whole of the uploads in the panel, above their list, which scrolls when it is long.
const uploadJobs = [];
const uploadSummary = document.getElementById("uploadsummary");
const uploadOverall = document.getElementById("uploadoverall");
let summaryFrame = 0;
function summarise() {
  cancelAnimationFrame(summaryFrame);
  summaryFrame = requestAnimationFrame(() => {
    let done = 0;
    let failed = 0;
    let bytes = 0;
    let sent = 0;
    // A file that was not uploaded counts with what the server kept of it, not with what was
    // sent of it.
    for (const job of uploadJobs) {
      const finished = job.item.classList.contains("done");
      const refused = job.item.classList.contains("failed");
      done += finished ? 1 : 0;
      failed += refused ? 1 : 0;
      bytes += job.file.size;
      sent += finished ? job.file.size
        : refused ? job.stored || 0 : Math.min(job.file.size, Number(job.bar.value) || 0);
    }
    uploadSummary.textContent = `${done} of ${uploadJobs.length} files done` +
      (failed ? `, ${failed} not uploaded` : "") + ` · ${sizeText(sent)} of ${sizeText(bytes)}`;
    uploadOverall.max = Math.max(bytes, 1);
    uploadOverall.value = sent;
  });
}

// A red message about uploads that did not finish is taken back once none is left unfinished.
function clearUploadFailure() {
  if (toast.dataset.about === "uploads" && !uploadJobs.some((job) => job.item.classList.contains("failed"))) {
    show("");
  }
}

// A row's new buttons are offered where they can be pressed, not under the message.
function jobButtons(job, ...buttons) {
  job.buttons.replaceChildren(...buttons);
  if (buttons.length > 0) {
    clearOfToast(job.item);
  }
}

function jobButton(label, name, handler) {
  const button = element("button", { type: "button", textContent: label, className: "small" });
  button.dataset.do = name;
  button.addEventListener("click", handler);
  return button;
}

async function sendJob(job, offset = 0) {
  running += 1;
  setState(job, offset > 0 ? `Continuing at ${sizeText(offset)}` : sizeText(job.file.size));
  jobButtons(job, jobButton("Cancel", "cancel", () => job.request?.abort()));
  const answer = await sendFile(job, offset);
  running -= 1;
  jobButtons(job);
  if (answer && answer.done) {
    // A continued file is whole only if what it was joined to was this file's start: the
    // server's copy is compared with the chosen file before the row says so.
    return offset > 0 ? confirmWhole(job) : finished(job);
  }
  // A folder the server could not make may have something of its name in the way, which the
  // longer look of refusalReason finds.
  const told = answer?.code !== "-6" ? answer?.message : "";
  const reason = answer?.cancelled ? "Cancelled." : told || await refusalReason(job);
  if (reason === null) {
    return waitForServer(job);
  }
  return offerPartial(job, reason, "ask", Boolean(answer?.cancelled));
}

// The size of the file on the server: 0 when there is none or it may not be read, null when
// the server could not be reached, and undefined when it answered without a session.
async function storedState(job) {
  const answer = await askAboutJob(job, "size=" + keyOf(job.file.name));
  if (answer === null) {
    return null;
  }
  return answer.login || answer.busy ? undefined : { size: answer.size || 0, writing: answer.writing === true };
}

async function storedSize(job) {
  const state = await storedState(job);
  return state ? state.size : state;
}

// What the server holds of a stopped upload once it has stored all it received: after a Cancel
// the server may still be writing what was in flight, so the size is read once the server says
// no transfer writes the file any more, and it stays put.
async function settledSize(job) {
  let state = await storedState(job);
  for (let round = 0; round < 240 && state; round += 1) {
    await new Promise((resolve) => { setTimeout(resolve, 250); });
    const now = await storedState(job);
    if (!now || (!now.writing && !state.writing && now.size === state.size)) {
      state = now || state;
      break;
    }
    state = now;
  }
  return state ? state.size : state;
}

// CRC-32 as zlib computes it, of the first bytes of a local file, read a piece at a time.
const CRC_TABLE = Array.from({ length: 256 }, (_, index) => {
  let value = index;
  for (let bit = 0; bit < 8; bit += 1) {
    value = value & 1 ? 0xEDB88320 ^ (value >>> 1) : value >>> 1;
  }
  return value >>> 0;
});
const CRC_PIECE = 4 << 20;

async function crcOfStart(file, bytes) {
  let crc = 0xFFFFFFFF;
  for (let at = 0; at < bytes; at += CRC_PIECE) {
    const data = new Uint8Array(await file.slice(at, Math.min(bytes, at + CRC_PIECE)).arrayBuffer());
    for (let index = 0; index < data.length; index += 1) {
      crc = CRC_TABLE[(crc ^ data[index]) & 0xFF] ^ (crc >>> 8);
    }
  }
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

// The server's checksum answer. While its checksum threads are busy it answers 503: the page
// asks again after the pause the server names, a few times, before it gives up (null).
const CHECKSUM_TRIES = 4;
async function askChecksum(query, pathKey) {
  for (let tries = 1; ; tries += 1) {
    try {
      const response = await fetch(uploadUrl(query, pathKey), { credentials: "same-origin" });
      if (response.status !== 503) {
        return await response.json();
      }
      if (tries === CHECKSUM_TRIES) {
        return null;
      }
      const pause = Math.min(Number(response.headers.get("Retry-After")) || 5, 30);
      await new Promise((resolve) => { setTimeout(resolve, pause * 1000); });
    } catch {
      return null;
    }
  }
}

// True only when the file's first bytes on the server are known to be the start of the chosen
// file, by their checksum against the chosen file's: only then may the rest be added to them.
// Null when the server gave no checksum (unreachable, or still busy with checksums).
async function startsAs(file, pathKey, present) {
  if (!(present >= 0 && present < file.size)) {
    return false;
  }
  if (present === 0) {
    return true;
  }
  const answer = await askChecksum(`crc=${keyOf(file.name)}&bytes=${present}`, pathKey);
  if (answer === null) {
    return null;
  }
  if (!/^[0-9A-F]{1,8}$/i.test(answer.crc || "")) {
    return false;
  }
  return parseInt(answer.crc, 16) === await crcOfStart(file, present);
}

// Continues from what the server holds now, not from what it held when the upload stopped,
// and only onto bytes that are the start of this file.
async function continueUpload(job) {
  jobButtons(job);
  setState(job, "Checking what the server has…");
  const present = await settledSize(job);
  if (typeof present !== "number") {
    await (present === null ? waitForServer(job) : offerSignIn(job));
    return false;
  }
  if (present === job.file.size) {
    return confirmWhole(job);
  }
  const starts = present > 0 ? await startsAs(job.file, job.folderKey, present) : true;
  if (starts === null) {
    return offerPartial(job, "The server could not check the start of its file just now, so the upload was not continued. Try Continue again in a moment.", present);
  }
  if (!starts) {
    offerReplace(job, "The file on the server no longer starts as yours does, so it was not continued. Replace it to send your file whole.");
    return false;
  }
  return sendJob(job, present);
}

function finished(job) {
  job.bar.value = job.bar.max;
  setState(job, "Done", "done");
  return true;
}

function offerReplace(job, text) {
  setState(job, text, "error");
  jobButtons(job, jobButton("Replace", "replace", async () => {
    if (await sendJob(job, 0)) {
      await afterUpload();
    }
  }));
}

// True when the server's file has the chosen file's size and checksum, false when it differs,
// null when the server could not be asked (unreachable, or no checksum to be had now),
// undefined when it answered without a session.
async function sameAsChosen(job) {
  const size = await storedSize(job);
  if (typeof size !== "number") {
    return size;
  }
  if (size !== job.file.size) {
    return false;
  }
  const answer = await askAboutJob(job, `crc=${keyOf(job.file.name)}&bytes=${job.file.size}`);
  if (answer === null) {
    return null;
  }
  if (answer.login || answer.busy) {
    return undefined;
  }
  // No checksum: the file is busy with another transfer, or could not be read just now.
  if (!/^[0-9A-F]{1,8}$/i.test(answer.crc || "")) {
    return null;
  }
  return parseInt(answer.crc, 16) === await crcOfStart(job.file, job.file.size);
}

// A file that should now be whole on the server is called done only once it is known to be
// byte for byte the chosen one; while the server cannot be reached, the row waits and asks again.
async function confirmWhole(job) {
  setState(job, "Checking the file on the server…");
  for (let pause = 1000; ; pause = Math.min(pause * 2, 10000)) {
    const same = await sameAsChosen(job);
    if (same === true) {
      return finished(job);
    }
    if (same === false) {
      offerReplace(job, "The file on the server is not the same as yours. Replace it to send your file whole.");
      return false;
    }
    if (same === undefined) {
      offerSignIn(job);
      return false;
    }
    setState(job, "The server could not yet be asked whether its file matches yours. Waiting for the server to answer…", "error");
    await new Promise((resolve) => { setTimeout(resolve, pause); });
    if (!job.item.isConnected) {
      return false;
    }
  }
}

async function afterUpload() {
  await sync();
  clearUploadFailure();
}

// The server did not answer: the row waits until it does, then asks what it stored.
async function waitForServer(job) {
  setState(job, "The server could not be reached, so the upload stopped. Waiting for the server to answer…", "error");
  for (let pause = 1000; ; pause = Math.min(pause * 2, 10000)) {
    await new Promise((resolve) => { setTimeout(resolve, pause); });
    if (!job.item.isConnected) {
      return false;
    }
    const present = await storedSize(job);
    if (present === null) {
      continue;
    }
    if (present === undefined) {
      offerSignIn(job);
      return false;
    }
    return offerPartial(job, "The connection to the server was lost.", present, true);
  }
}

// The session ended while the upload ran (the server restarted, or it was signed out): the
// user signs in again in another tab, and the row then asks what the server holds.
function offerSignIn(job) {
  setState(job, "Your session ended, so the server cannot be asked what it holds of this file. Sign in again in the tab that Sign in opens, then press Continue here.", "error");
  jobButtons(job,
    jobButton("Sign in", "signin", () => {
      window.open("/main.html", "_blank", "noopener");
    }),
    jobButton("Continue", "resume", async () => {
      if (await continueUpload(job)) {
        await afterUpload();
      }
    }));
}

// After a stop: is part of the file on the server? Then say so, with Continue and Delete.
// stopped: the upload was cancelled or cut off rather than refused, so all of it may have
// reached the server before the stop took effect. True when the file is there whole.
async function offerPartial(job, reason, known = "ask", stopped = false) {
  const present = known === "ask" ? await settledSize(job) : known;
  if (present === null) {
    return waitForServer(job);
  }
  if (present === undefined) {
    offerSignIn(job);
    return false;
  }
  if (stopped && present > 0 && present === job.file.size) {
    const whole = await confirmWhole(job);
    if (whole) {
      setState(job, "Done: all of it had reached the server before the upload was stopped.", "done");
    }
    return whole;
  }
  if (!(present > 0 && present < job.file.size)) {
    job.stored = 0;
    setState(job, reason, "error");
    return false;
  }
  job.stored = present;
  setState(job, `${reason} ${sizeText(present)} of ${sizeText(job.file.size)} was stored as a partial file.`, "error");
  jobButtons(job,
    jobButton("Continue", "resume", async () => {
      if (await continueUpload(job)) {
        await afterUpload();
      }
    }),
    jobButton("Delete", "discard", async () => {
      const name = keyOf(job.file.name);
      const answer = await post({ action: "delete", path: { key: job.folderKey }, files: { key: name } });
      await sync();
      // Asked by name, since the list leaves hidden files out; where the server does not tell
      // of the name, the deletion's own answer says.
      const after = await post({ action: "present", path: { key: job.folderKey }, names: { key: name } });
      const stayed = !after.ok || after.entries.some((entry) => !entry.unknown || !answer.ok);
      jobButtons(job);
      if (!stayed) {
        job.stored = 0;
      }
      setState(job, stayed ? answer.message || "The partial file could not be deleted." : "Partial file deleted.",
        stayed ? "error" : "");
      if (!stayed) {
        clearUploadFailure();
      }
    }));
  return false;
}

// A row of the Uploads panel for a chosen file, with its progress bar, state and buttons.
function uploadRow(file, relative) {
  const bar = element("progress", { max: Math.max(file.size, 1), value: 0 });
  bar.setAttribute("aria-label", "Upload of " + (relative || file.name));
  const state = element("span", { className: "hint", textContent: "Waiting" });
  const buttons = element("span", { className: "uploadbuttons" });
  const item = element("li", {}, [element("span", { className: "uploadname", title: relative || file.name }, breakableName(relative || file.name)), bar, state, buttons]);
  item.dataset.name = file.name;
  uploadList.append(item);
  uploads.hidden = false;
  const job = { file, relative, folderKey: targetFolderKey(relative), bar, state, item, buttons, cancelled: false, stored: 0 };
  uploadJobs.push(job);
  summarise();
  return job;
}

function queueUpload(file, relative, resume = false) {
  const job = uploadRow(file, relative);
  jobButtons(job, jobButton("Cancel", "cancel", () => {
    job.cancelled = true;
  }));
  const previous = uploading;
  const result = (async () => {
    running += 1;
    await previous;
    running -= 1;
    if (job.cancelled) {
      jobButtons(job);
      setState(job, "Cancelled.", "error");
      return false;
    }
    return resume ? continueUpload(job) : sendJob(job);
  })();
  uploading = result;
  return result;
}

// The names an item's path below this folder passes through: its folders, then its own name
// (the file's, or an empty folder's last).
function stepsOf(item) {
  const parts = item.relative ? item.relative.split("/").filter(Boolean) : [];
  return item.file ? [...parts.slice(0, -1), item.file.name] : parts;
}

function folderKeyOf(parts) {
  let key = folderKey;
  for (const part of parts) {
    key = (key === "%2F" ? "" : key) + "%2F" + keyOf(part);
  }
  return key;
}

// What the server holds at every name the items would take: folder key → (name key → entry),
// hidden names included, as the server itself tells (a listing leaves hidden ones out); an entry
// is unknown where the server does not tell (a hidden name in a folder the account may not
// list). A folder that is not there, that a file stands in for or that is unknown is not asked
// about. Resolves with the answer instead when the server could not be asked (unreachable, or
// busy with a job of the session): nothing is sent that might replace a file unasked.
const PRESENT_BATCH = 400;
async function whatIsThere(items, options = {}) {
  const asked = new Map();
  for (const item of items) {
    const steps = stepsOf(item);
    steps.forEach((name, index) => {
      const key = folderKeyOf(steps.slice(0, index));
      if (!asked.has(key)) {
        asked.set(key, { depth: index, parent: index > 0 ? folderKeyOf(steps.slice(0, index - 1)) : "", own: index > 0 ? keyOf(steps[index - 1]) : "", names: new Set() });
      }
      asked.get(key).names.add(keyOf(name));
    });
  }
  const found = new Map();
  const folders = Array.from(asked.entries()).sort((a, b) => a[1].depth - b[1].depth);
  for (const [key, { depth, parent, own, names }] of folders) {
    found.set(key, new Map());
    if (depth > 0 && !found.get(parent)?.get(own)?.dir) {
      continue;
    }
    const list = Array.from(names);
    for (let start = 0; start < list.length; start += PRESENT_BATCH) {
      const answer = await post({ action: "present", path: { key },
        names: { key: list.slice(start, start + PRESENT_BATCH).join("%0A") } }, options);
      if (!answer.ok) {
        return answer;
      }
      for (const entry of answer.entries) {
        found.get(key).set(entry.key, entry);
      }
    }
  }
  return found;
}

// What is at the item's own name: the server's entry, undefined when nothing is there, or an
// unknown entry when the server does not tell of it or of a folder on the way to it.
function entryAt(item, found) {
  const steps = stepsOf(item);
  for (let index = 0; index < steps.length; index += 1) {
    const entry = found.get(folderKeyOf(steps.slice(0, index)))?.get(keyOf(steps[index]));
    if (!entry || entry.unknown || index === steps.length - 1) {
      return entry;
    }
    if (!entry.dir) {
      return undefined;
    }
  }
  return undefined;
}

// Why an item cannot go where it should, from what is there: a file where one of its folders
// should be, or (for a file) a folder of its name. "" when nothing is in the way, or when the
// server does not tell what is there.
function obstacleOf(item, found) {
  const steps = stepsOf(item);
  const folders = item.file ? steps.length - 1 : steps.length;
  for (let index = 0; index < steps.length; index += 1) {
    const entry = found.get(folderKeyOf(steps.slice(0, index)))?.get(keyOf(steps[index]));
    if (!entry || entry.unknown) {
      return "";
    }
    const path = steps.slice(0, index + 1).join("/");
    if (index < folders && !entry.dir) {
      return `A file named “${path}” is where a folder of that name should go, so ${item.file ? "this file could not be stored" : "this folder could not be made"}. Rename or move that file, then try again.`;
    }
    if (index === folders && item.file && entry.dir) {
      return `A folder named “${path}” is already here, so this file cannot be stored under its name. Rename one of them, then try again.`;
    }
  }
  return "";
}

// Asks before replacing files already there, listed or hidden, in this folder or in the folders
// a chosen folder's files go to: resolves with the files to send. Where every such file on the
// server is the start of the chosen one (a stopped upload's part), the user may continue them
// instead. A name the server does not tell of is asked about as one that may be there.
const replaceDialog = document.getElementById("replace");
async function confirmReplace(chosen, found) {
  const present = (item) => entryAt(item, found);
  const clashes = chosen.filter((item) => present(item));
  const unknown = (item) => present(item).unknown === true;
  if (clashes.length === 0) {
    return chosen;
  }
  let partial = clashes.every((item) => present(item).size >= 0 && present(item).size < item.file.size);
  if (partial) {
    show("Checking the files already here…");
    let unchecked = false;
    for (const item of clashes) {
      const starts = await startsAs(item.file, item.folderKey, present(item).size);
      if (!starts) {
        partial = false;
        unchecked = starts === null;
        break;
      }
    }
    show(unchecked ? "The server is too busy to check the files already here just now, so Continue is not offered. To continue them instead, choose Cancel and try again in a moment." : "", unchecked);
  }
  const label = (item) => item.relative || item.file.name;
  // Hidden: the file, or a folder on its way there, is one the list leaves out.
  const hiddenStep = (item) => {
    const steps = stepsOf(item);
    const at = steps.findIndex((name, index) => found.get(folderKeyOf(steps.slice(0, index)))?.get(keyOf(name))?.hidden);
    return at < 0 ? null : steps.slice(0, at + 1).join("/");
  };
  const hidden = new Map(clashes.map((item) => [item, hiddenStep(item)]));
  document.getElementById("replacelist").replaceChildren(...clashes.map((item) => {
    const row = element("li", { title: label(item) }, [element("span", { className: "name", textContent: label(item) })]);
    const step = hidden.get(item);
    if (unknown(item)) {
      row.append(element("span", { className: "badge unknownfile", textContent: "may be here" }));
    } else if (step !== null) {
      const badge = element("span", { className: "badge hiddenfile", textContent: "hidden" });
      if (step !== label(item)) {
        badge.title = `In the hidden folder “${step}”`;
      }
      row.append(badge);
    }
    return row;
  }));
  document.getElementById("replacehidden").hidden = !clashes.some((item) => !unknown(item) && hidden.get(item) !== null);
  const untold = clashes.some(unknown);
  document.getElementById("replaceunknown").hidden = !untold;
  document.getElementById("replacetitle").textContent = clashes.length === 1
    ? `“${label(clashes[0])}” ${untold ? "may already be" : "is already"} here`
    : `${clashes.length} files ${untold ? "may already be" : "are already"} here`;
  // Skip would leave nothing to send: Cancel does that, and the note names what is offered.
  const skippable = clashes.length < chosen.length;
  document.getElementById("replaceskip").hidden = !skippable;
  document.getElementById("replaceunknownskip").hidden = !skippable;
  document.getElementById("replaceunknowncancel").hidden = skippable;
  document.getElementById("replacecontinue").hidden = !partial;
  document.getElementById("replacepartial").hidden = !partial;
  return new Promise((resolve) => {
    const choose = (choice) => () => {
      replaceDialog.close();
      if (choice === "continue") {
        clashes.forEach((item) => { item.resume = true; });
      }
      resolve(choice === "replace" || choice === "continue" ? chosen
        : choice === "skip" ? chosen.filter((item) => !clashes.includes(item)) : []);
    };
    document.getElementById("replaceok").onclick = choose("replace");
    document.getElementById("replaceskip").onclick = choose("skip");
    document.getElementById("replacecontinue").onclick = choose("continue");
    document.getElementById("replacecancel").onclick = choose("cancel");
    replaceDialog.oncancel = choose("cancel");
    replaceDialog.showModal();
    // A long list scrolls within the dialog; the dialog itself opens at its title.
    replaceDialog.scrollTop = 0;
    document.getElementById("replacelist").scrollTop = 0;
  });
}

// A row of the Uploads panel for a folder of a dropped tree that holds nothing.
function folderRow(path, text, kind) {
  const state = element("span", { className: kind === "error" ? "message error" : "hint", textContent: text });
  const item = element("li", { className: kind === "error" ? "failed" : "done" },
    [element("span", { className: "uploadname", title: path + "/" }, breakableName(path + "/")), element("span"), state]);
  item.dataset.folder = path;
  uploadList.append(item);
  uploads.hidden = false;
  return kind !== "error";
}

// Makes the empty folders of a dropped tree, each step of its path in turn; a step already
// there is used as it is.
async function makeFolders(paths) {
  let made = 0;
  for (const path of paths) {
    const parts = path.split("/").filter(Boolean);
    let problem = "";
    for (let index = 0; index < parts.length && !problem; index += 1) {
      const answer = await post({ action: "mkdir", path: { key: folderKeyOf(parts.slice(0, index)) }, name: parts[index] },
        { keepPage: true });
      if (!answer.ok && answer.code !== -4) {
        problem = answer.message || "The folder could not be made.";
      }
    }
    made += folderRow(path, problem || "Folder made", problem ? "error" : "done") ? 1 : 0;
  }
  return made;
}

function counted(count, one, many) {
  return count === 1 ? `1 ${one}` : `${count} ${many}`;
}

// Uploads the chosen files (each { file, relative }) and makes the empty folders of a dropped
// tree (their paths below this folder). What is in the way of an item is said in its row and
// nothing is sent for it; files that would replace one there are sent only when the user says so.
async function uploadAll(chosen, emptyFolders = []) {
  for (const item of chosen) {
    item.folderKey = targetFolderKey(item.relative);
  }
  const folderItems = emptyFolders.map((path) => ({ relative: path }));
  const found = await whatIsThere([...chosen, ...folderItems]);
  if (!(found instanceof Map)) {
    show(`Nothing was uploaded: the server could not say what is already there. ${found.message || ""}`.trim(), true);
    return;
  }
  const blocked = new Map(chosen.map((item) => [item, obstacleOf(item, found)]).filter(([, why]) => why));
  const sendable = chosen.filter((item) => !blocked.has(item));
  const files = await confirmReplace(sendable, found);
  if (files.length === 0 && sendable.length > 0) {
    return;
  }
  for (const [item, why] of blocked) {
    const job = uploadRow(item.file, item.relative);
    setState(job, why, "error");
  }
  const outcome = await Promise.all(files.map((item) => queueUpload(item.file, item.relative, item.resume)));
  let folders = 0;
  let folderFailures = 0;
  if (emptyFolders.length > 0) {
    const wanted = folderItems.filter((item) => {
      const why = obstacleOf(item, found);
      if (why) {
        folderRow(item.relative, why, "error");
        folderFailures += 1;
      }
      return !why;
    });
    folders = await makeFolders(wanted.map((item) => item.relative));
    folderFailures += wanted.length - folders;
  }
  // An upload cut by an ended session waits in its row for the user to sign in again: the
  // page, which holds the chosen files, stays.
  await sync({ keepPage: true });
  const failed = outcome.filter((done) => !done).length + blocked.size;
  if (failed || folderFailures) {
    const parts = [];
    if (failed) {
      parts.push(failed === 1 ? "One file was not uploaded" : `${failed} files were not uploaded`);
    }
    if (folderFailures) {
      parts.push(folderFailures === 1 ? "one folder was not made" : `${folderFailures} folders were not made`);
    }
    const text = parts.join(" and ");
    show(`${text.charAt(0).toUpperCase()}${text.slice(1)}; see Uploads.`, true);
    toast.dataset.about = "uploads";
  } else {
    const parts = [];
    if (files.length > 0) {
      parts.push(`${counted(files.length, "file", "files")} uploaded`);
    }
    if (folders > 0) {
      parts.push(`${counted(folders, "folder", "folders")} made`);
    }
    show(parts.length ? `${parts.join(", ")}.` : "Nothing was chosen to upload.");
  }
}

const uploadInput = document.getElementById("uploadinput");
document.getElementById("uploadbutton").addEventListener("click", () => uploadInput.click());
uploadInput.addEventListener("change", () => {
  const files = Array.from(uploadInput.files, (file) => ({ file, relative: "" }));
  uploadInput.value = "";
  uploadAll(files);
});
// A chosen folder's files keep their paths below it, as a dropped folder's do.
const folderInput = document.getElementById("uploadfolderinput");
document.getElementById("uploadfolderbutton").addEventListener("click", () => folderInput.click());
folderInput.addEventListener("change", () => {
  const files = Array.from(folderInput.files, (file) => ({ file, relative: file.webkitRelativePath || "" }));
  folderInput.value = "";
  uploadAll(files);
});
document.getElementById("closeuploads").addEventListener("click", () => {
  if (running > 0) {
    show("Uploads are still running. Cancel them first.", true);
    return;
  }
  uploads.hidden = true;
  uploadList.replaceChildren();
  uploadJobs.length = 0;
});

function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types || []).includes("Files");
}

// The files of a dropped folder, each with its path below the folder's parent; the paths of
// the folders in it that hold nothing go to empty, since no file's path makes them.
async function filesOfEntry(entry, path, into, empty) {
  if (entry.isFile) {
    const file = await new Promise((resolve) => entry.file(resolve, () => resolve(null)));
    if (file) {
      into.push({ file, relative: path + file.name });
    }
    return;
  }
  const reader = entry.createReader();
  let children = 0;
  for (;;) {
    const batch = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
    if (batch.length === 0) {
      break;
    }
    children += batch.length;
    for (const child of batch) {
      await filesOfEntry(child, path + entry.name + "/", into, empty);
    }
  }
  if (children === 0) {
    empty.push(path + entry.name);
  }
}

let dragDepth = 0;
document.addEventListener("dragenter", (event) => {
  if (carriesFiles(event) && writable) {
    dragDepth += 1;
    dropzone.hidden = false;
  }
});
document.addEventListener("dragleave", (event) => {
  if (carriesFiles(event)) {
    dragDepth = Math.max(0, dragDepth - 1);
    dropzone.hidden = dragDepth === 0;
  }
});
document.addEventListener("dragover", (event) => {
  if (carriesFiles(event)) {
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  }
});
document.addEventListener("drop", async (event) => {
  if (!carriesFiles(event)) {
    return;
  }
  event.preventDefault();
  dragDepth = 0;
  dropzone.hidden = true;
  if (!writable) {
    show("You may not upload into this folder.", true);
    return;
  }
  const chosen = [];
  const folders = [];
  for (const item of event.dataTransfer.items) {
    if (item.kind !== "file") {
      continue;
    }
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) {
      folders.push(entry);
    } else {
      const file = item.getAsFile();
      if (file) {
        chosen.push({ file, relative: "" });
      }
    }
  }
  // Entries must be read after the event's items are taken: they stay valid, the items do not.
  const empty = [];
  for (const entry of folders) {
    await filesOfEntry(entry, "", chosen, empty);
  }
  uploadAll(chosen, empty);
});

// Start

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
