// The file manager: selection, actions through /api.html, thumbnails, the editor, bookmarks
// and search. The rows the server rendered are used as they are until the first change.

import { editAction, forgetKinds, initEditor, openEditor } from "./editor.js";
import { initShare, markShared, runShare, shareActions } from "./share.js";

const folder = document.body.dataset.path || "/";
const table = document.getElementById("listing");
const body = table.tBodies[0];
const message = document.getElementById("message");
const menu = document.getElementById("menu");
const IMAGE = /\.(png|jpe?g|gif)$/i;

// keepPage: an ended session is left to the caller instead of going to the sign-in.
async function api(action, fields = {}, { keepPage = false } = {}) {
  const form = new URLSearchParams({ action, path: folder, ...fields });
  let answer;
  try {
    const response = await fetch("/api.html", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Requested-With": "files" },
      body: form,
      credentials: "same-origin",
    });
    answer = await response.json();
  } catch {
    return { ok: false, message: "The server could not be reached. Check your connection and try again." };
  }
  if (answer.expired && !keepPage) {
    window.location.href = "/login.html?next=" + encodeURIComponent(location.pathname + location.search);
  }
  return answer;
}

function show(text, error = false) {
  message.textContent = text;
  message.classList.toggle("error", error);
  message.setAttribute("role", error ? "alert" : "status");
  message.hidden = !text;
}

function joined(name) {
  return (folder === "/" ? "" : folder) + "/" + name;
}

function folderLink(path) {
  return "/main.html?path=" + encodeURIComponent(path);
}

function downloadLink(name, path = folder) {
  return "/file?download&filename=" + encodeURIComponent(name) + "&nowpath=" + encodeURIComponent(path);
}

function sizeText(size) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

function element(tag, properties = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, properties);
  node.append(...children);
  return node;
}

function makeRow(entry) {
  const row = element("tr", { className: entry.dir ? "folder" : "file" });
  row.dataset.name = entry.name;
  if (entry.image) {
    row.dataset.image = "1";
  }
  const pick = element("input", { type: "checkbox", className: "pick" });
  pick.setAttribute("aria-label", "Select " + entry.name);
  const icon = element("span", { className: "icon" });
  icon.setAttribute("aria-hidden", "true");
  const link = element("a", {
    className: "name",
    href: entry.dir ? folderLink(joined(entry.name)) : downloadLink(entry.name),
    textContent: entry.name,
  });
  const nameCell = element("td", {}, [pick, icon, link]);
  nameCell.dataset.sort = (entry.dir ? "0" : "1") + entry.name.toLowerCase();
  const sizeCell = element("td", { textContent: entry.dir ? "Folder" : sizeText(entry.size) });
  sizeCell.dataset.sort = entry.dir ? -1 : entry.size;
  const timeCell = element("td", { textContent: entry.time });
  timeCell.dataset.sort = entry.time;
  const more = element("button", { type: "button", className: "menu", innerHTML: "&#8943;" });
  more.setAttribute("aria-label", "Actions for " + entry.name);
  row.append(nameCell, sizeCell, timeCell, element("td", { className: "more" }, [more]));
  return row;
}

async function refresh() {
  const answer = await api("list");
  if (!answer.ok) {
    show(answer.message, true);
    return false;
  }
  body.replaceChildren(...answer.entries.map(makeRow));
  const header = table.tHead.rows[0].cells[0];
  for (const cell of table.tHead.rows[0].cells) {
    cell.removeAttribute("aria-sort");
  }
  header.setAttribute("aria-sort", "ascending");
  forgetKinds();
  markShared(rows());
  updateSelection();
  loadThumbnails();
  return true;
}

// Runs an action, shows its outcome and lists the folder again.
async function act(action, fields, success) {
  const answer = await api(action, fields);
  if (!answer.ok) {
    show(answer.message || "The server could not do that.", true);
    await refresh();
    return answer;
  }
  await refresh();
  show(success);
  return answer;
}

// Selection

function rows() {
  return Array.from(body.rows);
}

function selected() {
  return rows().filter((row) => row.querySelector(".pick").checked);
}

function selectOnly(row) {
  for (const other of rows()) {
    other.querySelector(".pick").checked = other === row;
  }
  updateSelection();
}

const pickAll = document.getElementById("pickall");
const bar = document.getElementById("selectionbar");
const barActions = document.getElementById("selectionactions");

function entryOf(row) {
  return { name: row.dataset.name, dir: row.classList.contains("folder"), image: row.dataset.image === "1" };
}

// The actions that fit the entries, in menu order.
function actionsFor(entries) {
  const single = entries.length === 1 ? entries[0] : null;
  const list = [];
  if (single && !single.dir) {
    list.push(["download", "Download"]);
    if (single.image) {
      list.push(["preview", "Preview"]);
    }
    const edit = editAction(single);
    if (edit) {
      list.push(edit);
    }
  }
  if (single) {
    list.push(["rename", "Rename"]);
  }
  list.push(["move", "Move"], ["copy", "Copy"], ["zip", "Zip"]);
  if (single && !single.dir && /\.zip$/i.test(single.name)) {
    list.push(["unzip", "Unzip"]);
  }
  list.push(...shareActions(single));
  list.push(["delete", "Delete"]);
  return list;
}

function actionButton([name, label], entries, afterwards) {
  const button = element("button", { type: "button", textContent: label, className: name === "delete" ? "danger" : "" });
  button.dataset.action = name;
  button.addEventListener("click", () => {
    afterwards?.();
    run(name, entries);
  });
  return button;
}

function updateSelection() {
  const picked = selected();
  for (const row of rows()) {
    row.classList.toggle("selected", row.querySelector(".pick").checked);
  }
  pickAll.checked = picked.length > 0 && picked.length === rows().length;
  pickAll.indeterminate = picked.length > 0 && picked.length < rows().length;
  bar.hidden = picked.length === 0;
  if (picked.length === 0) {
    return;
  }
  document.getElementById("selectioncount").textContent =
    picked.length === 1 ? "1 selected" : `${picked.length} selected`;
  const entries = picked.map(entryOf);
  barActions.replaceChildren(...actionsFor(entries).map((action) => actionButton(action, entries)));
}

pickAll.addEventListener("change", () => {
  for (const row of rows()) {
    row.querySelector(".pick").checked = pickAll.checked;
  }
  updateSelection();
});

body.addEventListener("change", (event) => {
  if (event.target.classList.contains("pick")) {
    updateSelection();
  }
});

body.addEventListener("click", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  if (event.target.closest("button.menu")) {
    if (!row.querySelector(".pick").checked) {
      selectOnly(row);
    }
    const box = event.target.getBoundingClientRect();
    openMenu(box.left, box.bottom);
    return;
  }
  if (event.target.closest("img.thumb")) {
    run("preview", [entryOf(row)]);
    return;
  }
  if (event.target.closest("a, input, button")) {
    return;
  }
  const pick = row.querySelector(".pick");
  pick.checked = !pick.checked;
  updateSelection();
});

body.addEventListener("contextmenu", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  event.preventDefault();
  if (!row.querySelector(".pick").checked) {
    selectOnly(row);
  }
  openMenu(event.clientX, event.clientY);
});

// Context menu

function closeMenu() {
  menu.hidden = true;
}

function openMenu(x, y) {
  const entries = selected().map(entryOf);
  if (entries.length === 0) {
    return;
  }
  menu.replaceChildren(...actionsFor(entries).map((action) => {
    const button = actionButton(action, entries, closeMenu);
    button.setAttribute("role", "menuitem");
    return button;
  }));
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x, window.innerWidth - width - 4)) + "px";
  menu.style.top = Math.max(4, Math.min(y, window.innerHeight - height - 4)) + "px";
  menu.querySelector("button")?.focus();
}

document.addEventListener("click", (event) => {
  if (!menu.hidden && !menu.contains(event.target) && !event.target.closest("button.menu")) {
    closeMenu();
  }
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    closeMenu();
  }
});

// The name dialog: resolves with the text typed, or null when cancelled. check returns an
// error text for a value that cannot be used.
const ask = document.getElementById("ask");
function askFor(title, label, value, ok, check) {
  document.getElementById("asktitle").textContent = title;
  document.getElementById("asklabel").textContent = label;
  document.getElementById("askok").textContent = ok;
  const input = document.getElementById("askinput");
  const error = document.getElementById("askerror");
  input.value = value;
  error.hidden = true;
  return new Promise((resolve) => {
    const form = document.getElementById("askform");
    const cancel = document.getElementById("askcancel");
    const finish = (result) => {
      form.removeEventListener("submit", submit);
      cancel.removeEventListener("click", dismiss);
      ask.removeEventListener("cancel", dismiss);
      ask.close();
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

function nameProblem(text) {
  if (!text) {
    return "Type a name.";
  }
  if (/[\/\\]/.test(text) || text === "." || text === "..") {
    return "A name cannot contain / or \\ or be . or ..";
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

function names(entries) {
  return entries.map((entry) => entry.name).join("\n");
}

// Thumbnails and preview

async function loadThumbnails() {
  for (const row of rows().filter((row) => row.dataset.image === "1")) {
    const answer = await api("thumb", { name: row.dataset.name });
    if (answer.ok && row.isConnected) {
      const image = element("img", { className: "thumb", src: answer.url, alt: "" });
      image.title = "Preview " + row.dataset.name;
      row.querySelector(".icon").replaceWith(image);
    }
  }
}

function preview(entry) {
  document.getElementById("previewtitle").textContent = entry.name;
  const image = document.getElementById("previewimage");
  image.alt = entry.name;
  image.src = downloadLink(entry.name);
  document.getElementById("preview").showModal();
}

// Actions

async function run(action, entries) {
  const single = entries[0];
  switch (action) {
    case "download":
      window.location.href = downloadLink(single.name);
      break;
    case "preview":
      preview(single);
      break;
    case "edit":
      openEditor(single);
      break;
    case "rename": {
      const to = await askFor("Rename", "New name", single.name, "Rename", nameProblem);
      if (to && to !== single.name) {
        act("rename", { name: single.name, to }, `Renamed to ${to}.`);
      }
      break;
    }
    case "move":
    case "copy": {
      const verb = action === "move" ? "Move" : "Copy";
      const target = await askFor(`${verb} ${entries.length === 1 ? single.name : entries.length + " items"}`,
        "To folder", folder, verb, folderProblem);
      if (target) {
        show(verb === "Move" ? "Moving… You stay signed in while it runs." : "Copying… You stay signed in while it runs.");
        act(action, { names: names(entries), target }, `${verb === "Move" ? "Moved" : "Copied"} to ${target}.`);
      }
      break;
    }
    case "zip": {
      const suggestion = (entries.length === 1 ? single.name.replace(/\.[^.]*$/, "") || single.name : "archive") + ".zip";
      const archive = await askFor("Zip", "Archive name", suggestion, "Zip", nameProblem);
      if (archive) {
        show("Zipping…");
        act("zip", { names: names(entries), archive }, `Made ${/\.zip$/i.test(archive) ? archive : archive + ".zip"}.`);
      }
      break;
    }
    case "unzip":
      show("Unzipping…");
      act("unzip", { name: single.name }, `Unpacked ${single.name}.`);
      break;
    case "delete": {
      const what = entries.length === 1 ? `“${single.name}”` : `these ${entries.length} items`;
      if (!window.confirm(`Delete ${what}? This cannot be undone.`)) {
        break;
      }
      act("delete", {
        folders: names(entries.filter((entry) => entry.dir)),
        files: names(entries.filter((entry) => !entry.dir)),
      }, entries.length === 1 ? `Deleted ${single.name}.` : `Deleted ${entries.length} items.`);
      break;
    }
    default:
      runShare(action, single);
      break;
  }
}


document.getElementById("newfolder").addEventListener("click", async () => {
  const name = await askFor("New folder", "Folder name", "", "Create", nameProblem);
  if (name) {
    act("mkdir", { name }, `Made folder ${name}.`);
  }
});

document.getElementById("newfile").addEventListener("click", async () => {
  const name = await askFor("New file", "File name", "new.txt", "Create", nameProblem);
  if (name) {
    act("newfile", { name }, `Made file ${name}.`);
  }
});

// Bookmarks

const star = document.getElementById("bookmark");

function showBookmarks(list) {
  const items = list.map((path) => {
    const link = element("a", { href: folderLink(path), textContent: path });
    const remove = element("button", { type: "button", className: "link", textContent: "Remove" });
    remove.setAttribute("aria-label", "Remove bookmark " + path);
    remove.addEventListener("click", async () => {
      const answer = await apiFor(path, "unbookmark");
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
  star.innerHTML = marked ? "&#9733; Bookmarked" : "&#9734; Bookmark";
  star.title = marked ? "Remove the bookmark of this folder" : "Bookmark this folder";
}

async function apiFor(path, action) {
  const form = new URLSearchParams({ action, path });
  try {
    const response = await fetch("/api.html", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Requested-With": "files" },
      body: form,
    });
    return await response.json();
  } catch {
    return { ok: false };
  }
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
  list.replaceChildren(...answer.results.map((path) => {
    const cut = path.lastIndexOf("/");
    const where = cut > 0 ? path.slice(0, cut) : "/";
    const name = path.slice(cut + 1);
    const file = element("a", { href: downloadLink(name, where), textContent: path, className: "found" });
    const open = element("a", { href: folderLink(where), textContent: "Open folder", className: "hint" });
    return element("li", {}, [file, open]);
  }));
});
document.getElementById("closesearch").addEventListener("click", () => {
  results.hidden = true;
});

// Uploads: each file in a request of its own, so each has its own progress bar.

const uploads = document.getElementById("uploads");
const uploadList = document.getElementById("uploadlist");
const dropzone = document.getElementById("dropzone");
let uploading = Promise.resolve();

function uploadUrl(query = "") {
  return "/upload.html?nowpath=" + encodeURIComponent(folder) + (query ? "&" + query : "");
}

function sendFile(file, bar) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open("POST", uploadUrl());
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) {
        bar.max = event.total;
        bar.value = event.loaded;
      }
    };
    request.onload = () => {
      try {
        resolve(JSON.parse(request.responseText));
      } catch {
        resolve(null);
      }
    };
    request.onerror = () => resolve(null);
    request.onabort = () => resolve(null);
    const form = new FormData();
    form.append("files", file, file.name);
    request.send(form);
  });
}

// Why the server closed an upload without an answer, as the session recorded it.
async function refusalReason() {
  try {
    const response = await fetch(uploadUrl("status=1"), { credentials: "same-origin" });
    const status = await response.json();
    return status.message || "The upload was refused.";
  } catch {
    return "The connection was lost.";
  }
}

async function uploadOne(file) {
  const bar = element("progress", { max: Math.max(file.size, 1), value: 0 });
  bar.setAttribute("aria-label", "Upload of " + file.name);
  const state = element("span", { className: "hint", textContent: "Waiting" });
  const item = element("li", {}, [element("span", { className: "uploadname", textContent: file.name }), bar, state]);
  item.dataset.name = file.name;
  uploadList.append(item);
  uploads.hidden = false;
  await uploading;
  state.textContent = sizeText(file.size);
  const answer = await sendFile(file, bar);
  if (answer && answer.done) {
    bar.value = bar.max;
    state.textContent = "Done";
    item.classList.add("done");
    return true;
  }
  state.textContent = answer && answer.message ? answer.message : await refusalReason();
  state.className = "message error";
  item.classList.add("failed");
  return false;
}

async function uploadAll(files) {
  if (files.length === 0) {
    return;
  }
  const results = [];
  for (const file of files) {
    const result = uploadOne(file);
    uploading = result;
    results.push(result);
  }
  const outcome = await Promise.all(results);
  await refresh();
  const failed = outcome.filter((done) => !done).length;
  if (failed) {
    show(failed === 1 ? "One file could not be uploaded; see Uploads." : `${failed} files could not be uploaded; see Uploads.`, true);
  } else {
    show(files.length === 1 ? "1 file uploaded." : `${files.length} files uploaded.`);
  }
}

const uploadInput = document.getElementById("uploadinput");
document.getElementById("uploadbutton").addEventListener("click", () => uploadInput.click());
uploadInput.addEventListener("change", () => {
  const files = Array.from(uploadInput.files);
  uploadInput.value = "";
  uploadAll(files);
});
document.getElementById("closeuploads").addEventListener("click", () => {
  uploads.hidden = true;
  uploadList.replaceChildren();
});

function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types || []).includes("Files");
}

let dragDepth = 0;
document.addEventListener("dragenter", (event) => {
  if (carriesFiles(event)) {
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
document.addEventListener("drop", (event) => {
  if (!carriesFiles(event)) {
    return;
  }
  event.preventDefault();
  dragDepth = 0;
  dropzone.hidden = true;
  // A dropped folder is no file to send: it is left out.
  const files = [];
  for (const item of event.dataTransfer.items) {
    const entry = item.kind === "file" && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    const file = item.kind === "file" ? item.getAsFile() : null;
    if (file && !(entry && entry.isDirectory)) {
      files.push(file);
    }
  }
  uploadAll(files);
});

// Start

// The menu and the selection bar follow what becomes known of the selected items.
function refreshActions() {
  updateSelection();
  const entries = selected().map(entryOf);
  const wanted = actionsFor(entries).map(([name]) => name).join(" ");
  const shown = Array.from(menu.querySelectorAll("button")).map((button) => button.dataset.action).join(" ");
  if (!menu.hidden && entries.length && wanted !== shown) {
    const focused = document.activeElement?.dataset?.action;
    menu.replaceChildren(...actionsFor(entries).map((action) => {
      const button = actionButton(action, entries, closeMenu);
      button.setAttribute("role", "menuitem");
      return button;
    }));
    menu.querySelector(`button[data-action="${focused}"]`)?.focus();
  }
}
initEditor({ api, show, folder, refresh, onKindKnown: refreshActions });
initShare({ api, show, onSharesKnown: () => { markShared(rows()); refreshActions(); } });
for (const row of rows()) {
  if (IMAGE.test(row.dataset.name) && !row.classList.contains("folder")) {
    row.dataset.image = "1";
  }
}
updateSelection();
loadThumbnails();
api("bookmarks").then((answer) => {
  if (answer.ok) {
    showBookmarks(answer.bookmarks);
  }
});
