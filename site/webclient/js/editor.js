// The text editor. Only files the server finds to be text are offered; Save writes only when
// the text changed, in the file's own line ends. Text not yet saved is kept in the browser until
// it is saved, so an ended session, a closed tab or a sign-in loses nothing: the editor signs in
// in place and saves, and a later visit to the folder brings the text back. Signing out removes
// what was kept.
//
// A save carries the version of the file the text began from (the server's digest of it); the
// server refuses it when the file has changed since, from another tab, another program or
// another protocol, and the editor then offers to look at the newer version, to save the text
// under a new name, or to replace the file. A kept text remembers its version in the same way.
// A file renamed or deleted since it was opened leaves the text in the editor: it may be saved
// as a new file (under the old name, when that is free again), or, when the server shows where
// the file went, to the file under its new name.

import { DRAFT_PREFIX } from "./drafts.js";

const DRAFT_DAYS = 7;

const editor = document.getElementById("editor");
const editorText = document.getElementById("editortext");
const editorError = document.getElementById("editorerror");
const editorState = document.getElementById("editorstate");
const signIn = document.getElementById("editorsignin");
const signInPassword = document.getElementById("signinpassword");
const saveButton = document.getElementById("editorsave");
const conflict = document.getElementById("editorconflict");
const conflictNote = document.getElementById("conflictnote");
const newerBox = document.getElementById("newerbox");
const newerText = document.getElementById("editornewer");
const newerButton = document.getElementById("shownewer");
const saveAsBox = document.getElementById("saveasbox");
const saveAsName = document.getElementById("saveasname");
const mine = document.getElementById("editormine");
const conflictHint = document.getElementById("conflicthint");
const replaceButton = document.getElementById("replacenewer");
const renamedButton = document.getElementById("saverenamed");
const saveAsNewButton = document.getElementById("saveasnew");

// How many files new in the folder, of the size of a file gone from it, are read to find the
// one it was renamed to.
const RENAME_CANDIDATES = 4;

let context = null;
let editing = null;
const kinds = new Map();
// Why a file the editor cannot take is not offered, as the server said.
const reasons = new Map();
const probing = new Set();

function user() {
  return document.getElementById("user")?.textContent || "";
}

function draftKey(name) {
  return `${DRAFT_PREFIX}${user()}:${context.folder === "/" ? "" : context.folder}/${name}`;
}

function keepDraft() {
  if (!editing) {
    return;
  }
  try {
    if (editorText.value === editing.saved) {
      localStorage.removeItem(draftKey(editing.name));
    } else {
      localStorage.setItem(draftKey(editing.name), JSON.stringify({
        text: editorText.value, time: Date.now(), version: editing.version,
        size: editing.size, crlf: editing.crlf, encoding: editing.encoding,
      }));
    }
  } catch {
    // Storage may be full or switched off; the text is still in the page.
  }
}

function dropDraft(name) {
  try {
    localStorage.removeItem(draftKey(name));
  } catch {
    // Nothing was kept.
  }
}

function draftOf(name) {
  try {
    const draft = JSON.parse(localStorage.getItem(draftKey(name)) || "null");
    if (draft && typeof draft.text === "string" && Date.now() - draft.time < DRAFT_DAYS * 86400000) {
      return draft;
    }
  } catch {
    // A damaged entry is no draft.
  }
  return null;
}

// Forgets what is known of the files' contents, after the folder changed.
export function forgetKinds() {
  kinds.clear();
  reasons.clear();
}

async function probe(name) {
  if (probing.has(name)) {
    return;
  }
  probing.add(name);
  const answer = await context.api("kind", { name }, { keepPage: true });
  probing.delete(name);
  if (answer.ok) {
    kinds.set(name, answer.text === true);
    reasons.set(name, [answer.reason || "", answer.brief || ""]);
    context.onKindKnown(name);
  }
}

// The Edit action of a file: enabled when the file is text, null until the server has said; asks
// the server once.
export function editAction(entry) {
  if (!kinds.has(entry.name)) {
    probe(entry.name);
    return ["edit", "Edit", null];
  }
  return ["edit", "Edit", kinds.get(entry.name), ...(reasons.get(entry.name) || [])];
}

function setError(text) {
  editorError.textContent = text;
  editorError.hidden = !text;
}

// The file on the server is not the version the text began from: the choices are shown, with
// the version there now (and its text, once known), which is what Replace replaces.
function showConflict(note, version, text = null) {
  editing.newer = { version, text };
  editing.gone = null;
  conflictNote.textContent = note;
  conflictHint.textContent = "Nothing was saved yet. See the newer version, save your text as a new file, or replace the file with your text.";
  renamedButton.hidden = true;
  newerButton.hidden = false;
  replaceButton.hidden = false;
  openChoices();
}

function openChoices() {
  newerBox.hidden = true;
  newerButton.textContent = "See the newer version";
  saveAsBox.hidden = true;
  conflict.hidden = false;
  mine.hidden = false;
  editor.classList.add("conflict");
  markPrimary();
}

// One action at a time is the primary one: the save-as box's once it is open; for a file
// changed on the server or gone from it, the choice that keeps the text (Save, which could only
// be refused again, is not offered then); otherwise Save.
function markPrimary() {
  const savingAs = !conflict.hidden && !saveAsBox.hidden;
  const gone = editing?.gone;
  const changed = Boolean(editing?.newer);
  renamedButton.classList.toggle("primary", !savingAs);
  saveAsNewButton.classList.toggle("primary", !savingAs && (changed || (Boolean(gone) && !gone.renamed)));
  saveButton.classList.toggle("primary", !savingAs);
  saveButton.hidden = !editing?.writable || Boolean(gone) || changed;
}

// The primary choice of a file changed on the server or gone from it, where the keyboard goes
// once it is shown.
function conflictChoice() {
  return editing?.gone?.renamed ? renamedButton : saveAsNewButton;
}

// The file is no longer where the editor opened it. gone: { renamed, over, free } as found by
// whereItWent; kept: the text is one kept in this browser, not one typed since the file opened.
function showGone(gone, kept = false) {
  editing.newer = null;
  editing.gone = gone;
  const name = `“${editing.name}”`;
  const since = kept ? "since you began these changes, which were kept in this browser" : "since you opened it";
  if (gone.renamed) {
    conflictNote.textContent = `${name} was renamed on the server ${since}: it is now “${gone.renamed}”. Your text is still here.`;
    conflictHint.textContent = "Nothing was saved yet. Save your text to the file under its new name, or as a new file.";
    renamedButton.textContent = `Save to “${gone.renamed}”`;
  } else {
    conflictNote.textContent = `${name} was deleted or renamed on the server ${since}. Your text is still here.`;
    conflictHint.textContent = gone.free
      ? `Nothing was saved yet. Save your text as a new file to keep it; it may take the name ${name} again.`
      : "Nothing was saved yet. Save your text as a new file to keep it.";
  }
  renamedButton.hidden = !gone.renamed;
  newerButton.hidden = true;
  replaceButton.hidden = true;
  openChoices();
}

async function nameIsFree(name) {
  const answer = await context.api("present", { names: name }, { keepPage: true });
  return answer.ok === true && answer.entries.length === 0;
}

// Where the file went, when the server can tell cheaply: a file new in the folder since the
// editor opened, of the file's size and holding a version the text may be saved over (a rename
// keeps both). over: the version the person chose to replace, if any.
async function whereItWent(over = null) {
  const gone = { renamed: null, over: null, free: await nameIsFree(editing.name) };
  if (!editing.before || !(editing.size >= 0) || !await context.refresh()) {
    return gone;
  }
  const versions = new Set([editing.version, editing.newer?.version, over].filter(Boolean));
  const candidates = context.listed().filter((entry) => !entry.dir && entry.size === editing.size &&
    !editing.before.has(entry.name)).slice(0, RENAME_CANDIDATES);
  for (const entry of candidates) {
    const answer = await context.api("read", { name: entry.name }, { keepPage: true });
    if (answer.ok && versions.has(answer.version)) {
      // Saved there, the text replaces it only if that is the version the person chose to
      // replace; otherwise the server says it changed, and the choices come back.
      return { ...gone, renamed: entry.name, over: answer.version === over ? over : null };
    }
  }
  return gone;
}

async function fileGone(over = null) {
  editorState.textContent = "Not saved";
  setError("");
  const gone = await whereItWent(over);
  if (editing) {
    showGone(gone);
    conflictChoice().focus();
  }
}

function hideConflict() {
  if (editing) {
    editing.newer = null;
    editing.gone = null;
  }
  conflict.hidden = true;
  mine.hidden = true;
  editor.classList.remove("conflict");
  markPrimary();
}

function differentVersion(draftVersion) {
  return draftVersion
    ? "These are changes you had not saved, kept in this browser. The file has changed on the server since you began them."
    : "These are changes you had not saved, kept in this browser before it noted which version of the file they began from, so the file may have changed on the server since.";
}

// The files whose text is on its way: the server paces a read by the account's download speed,
// so a large file may take a while, and asking again would only read it twice.
const opening = new Set();

export async function openEditor(entry, draft = draftOf(entry.name)) {
  if (opening.has(entry.name)) {
    context.show(`Still opening “${entry.name}”…`);
    return;
  }
  opening.add(entry.name);
  context.show(`Opening “${entry.name}”…`);
  let answer;
  try {
    answer = await context.api("read", { name: entry.name });
  } finally {
    opening.delete(entry.name);
  }
  if (answer.ok || (draft && answer.code === -2)) {
    context.show("");
  }
  if (!answer.ok && draft && answer.code === -2) {
    // The file of a kept text is gone: the text is not lost with it.
    await openKept(entry.name, draft);
    return;
  }
  if (!answer.ok) {
    context.show(answer.message, true);
    return;
  }
  kinds.set(entry.name, true);
  document.getElementById("editortitle").textContent = entry.name;
  // The text area turns CR LF into LF; the file's own line ends are put back on saving.
  editorText.value = answer.text;
  editing = {
    name: entry.name,
    crlf: answer.text.includes("\r\n"),
    saved: editorText.value,
    version: answer.version || "",
    encoding: answer.encoding || 0,
    newer: null,
    gone: null,
    size: typeof answer.size === "number" ? answer.size : -1,
    // The folder's names when the file opened: a file it is renamed to is not among them.
    before: new Set(context.listed().map((listed) => listed.name)),
    writable: answer.writable === true,
  };
  editorText.readOnly = !answer.writable;
  signIn.hidden = true;
  editor.classList.remove("signing");
  hideConflict();
  setError("");
  editorState.textContent = answer.writable ? "" : "Read only";
  if (draft && answer.writable && draft.text !== editing.saved) {
    editorText.value = draft.text;
    editorState.textContent = "Restored changes you had not saved";
    // A kept text of another version, or of one not known (kept before texts noted it), is
    // never saved over the file as it is now without the person's word.
    const began = typeof draft.version === "string" ? draft.version : "";
    if (began !== editing.version) {
      editing.version = began;
      showConflict(differentVersion(began), answer.version || "", answer.text);
    }
  }
  if (!editor.open) {
    editor.showModal();
  }
  editorText.focus();
}

// A kept text whose file is no longer there, with the choices of a file gone.
async function openKept(name, draft) {
  document.getElementById("editortitle").textContent = name;
  editorText.value = draft.text;
  editing = {
    name,
    crlf: draft.crlf === true,
    saved: "",
    version: typeof draft.version === "string" ? draft.version : "",
    encoding: draft.encoding === 1 ? 1 : 0,
    newer: null,
    gone: null,
    size: -1,
    before: null,
    writable: true,
  };
  editorText.readOnly = false;
  signIn.hidden = true;
  editor.classList.remove("signing");
  setError("");
  editorState.textContent = "Restored changes you had not saved";
  showGone(await whereItWent(), true);
  if (!editor.open) {
    editor.showModal();
  }
  editorText.focus();
}

function inFileLineEnds(text) {
  return editing.crlf ? text.replace(/\r?\n/g, "\r\n") : text;
}

// over: the version of the file that Replace replaces, in place of the one the text began from.
async function save(over = null) {
  const text = editorText.value;
  if (text === editing.saved && over === null && !editing.newer && !editing.gone) {
    editorState.textContent = "No changes to save";
    return;
  }
  editorState.textContent = "Saving…";
  keepDraft();
  const answer = await context.api("save",
    { name: editing.name, text: inFileLineEnds(text), version: over ?? editing.version }, { keepPage: true });
  if (answer.expired) {
    editorState.textContent = "Not saved";
    setError("Your session has ended. Your changes are kept: sign in to save them.");
    signIn.hidden = false;
    editor.classList.add("signing");
    signInPassword.value = "";
    signInPassword.focus();
    return;
  }
  if (answer.changed) {
    editorState.textContent = "Not saved";
    setError("");
    showConflict(over !== null
      ? "The file changed on the server again while you decided. Your text is still here."
      : `${answer.message} Your text is still here.`, answer.version || "");
    conflictChoice().focus();
    return;
  }
  if (answer.code === -2) {
    await fileGone(over);
    return;
  }
  if (!answer.ok) {
    editorState.textContent = "Not saved";
    setError(`${answer.message} Your changes are still here.`);
    return;
  }
  editing.saved = text;
  editing.version = answer.version || editing.version;
  hideConflict();
  dropDraft(editing.name);
  setError("");
  editorState.textContent = answer.unchanged ? "No changes to save" : "Saved";
  context.refresh();
}

async function showNewer() {
  if (!newerBox.hidden) {
    newerBox.hidden = true;
    newerButton.textContent = "See the newer version";
    return;
  }
  if (editing.newer.text === null) {
    const answer = await context.api("read", { name: editing.name }, { keepPage: true });
    if (answer.code === -2) {
      await fileGone();
      return;
    }
    if (!answer.ok) {
      setError(answer.message || "The newer version could not be read.");
      return;
    }
    // What is shown is what Replace replaces.
    editing.newer = { version: answer.version || "", text: answer.text };
  }
  newerText.value = editing.newer.text;
  newerBox.hidden = false;
  newerButton.textContent = "Hide the newer version";
}

// "notes.txt" → "notes (my changes).txt"
function suggestedName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? `${name.slice(0, dot)} (my changes)${name.slice(dot)}` : `${name} (my changes)`;
}

async function saveAs() {
  const name = saveAsName.value.trim();
  if (!name || /[\/\\*?]/.test(name) || name === "." || name === "..") {
    setError("Type a name without / \\ * or ? for the new file.");
    saveAsName.focus();
    return;
  }
  const text = editorText.value;
  editorState.textContent = "Saving…";
  const answer = await context.api("saveas",
    { name, text: inFileLineEnds(text), encoding: editing.encoding }, { keepPage: true });
  if (!answer.ok) {
    editorState.textContent = "Not saved";
    setError(answer.expired ? "Your session has ended. Sign in again in another tab, then save once more; your text is still here."
      : `${answer.message} Your text is still here.`);
    return;
  }
  dropDraft(editing.name);
  editing.name = name;
  editing.saved = text;
  editing.version = answer.version || "";
  document.getElementById("editortitle").textContent = name;
  hideConflict();
  setError("");
  editorState.textContent = `Saved as “${name}”`;
  context.refresh();
}

// The text saved to the file under the name it was renamed to.
async function saveToRenamed() {
  const { renamed, over } = editing.gone;
  dropDraft(editing.name);
  editing.name = renamed;
  document.getElementById("editortitle").textContent = renamed;
  hideConflict();
  await save(over);
}

// Signs in without leaving the page; the sign-in form comes back when it is refused.
async function signInAndSave() {
  const fields = new URLSearchParams({
    username: document.getElementById("signinuser").value,
    password: signInPassword.value,
    next: location.pathname + location.search,
  });
  let page;
  try {
    const response = await fetch("/login.html", { method: "POST", body: fields, credentials: "same-origin" });
    page = await response.text();
  } catch {
    setError("The server could not be reached. Your changes are kept; try again.");
    return;
  }
  const answer = new DOMParser().parseFromString(page, "text/html");
  const form = answer.querySelector('form[action="/login.html"] input[name="password"]');
  if (form) {
    const refusal = answer.getElementById("message");
    setError((refusal && refusal.textContent.trim()) || "The sign-in was refused.");
    signInPassword.focus();
    return;
  }
  signIn.hidden = true;
  editor.classList.remove("signing");
  setError("");
  await save();
}

function closeEditor(event) {
  // A file gone from the server leaves its text only here, typed or not.
  const question = editing?.gone ? `“${editing.name}” is no longer on the server. Close and lose the text shown here?`
    : "Close without saving your changes?";
  const losing = editing && (editorText.value !== editing.saved || (editing.gone && editorText.value !== ""));
  if (losing && !window.confirm(question)) {
    event?.preventDefault();
    return;
  }
  if (editing) {
    dropDraft(editing.name);
  }
  editing = null;
  editor.close();
}

export function initEditor(options) {
  context = options;
  document.getElementById("signinuser").value = user();
  document.getElementById("editorform").addEventListener("submit", (event) => {
    event.preventDefault();
    if (!editing) {
      return;
    }
    if (!signIn.hidden) {
      signInAndSave();
    } else {
      save();
    }
  });
  document.getElementById("signinbutton").addEventListener("click", signInAndSave);
  newerButton.addEventListener("click", showNewer);
  replaceButton.addEventListener("click", () => save(editing.newer.version));
  renamedButton.addEventListener("click", saveToRenamed);
  saveAsNewButton.addEventListener("click", () => {
    saveAsBox.hidden = false;
    markPrimary();
    // A file gone from the server leaves its name free: the text may take it again.
    saveAsName.value = editing.gone?.free ? editing.name : suggestedName(editing.name);
    saveAsName.focus();
    saveAsName.setSelectionRange(0, saveAsName.value.lastIndexOf(".") > 0 ? saveAsName.value.lastIndexOf(".") : saveAsName.value.length);
  });
  document.getElementById("saveasok").addEventListener("click", saveAs);
  saveAsName.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      saveAs();
    }
  });
  document.getElementById("editorclose").addEventListener("click", closeEditor);
  editor.addEventListener("cancel", closeEditor);
  let pending = 0;
  editorText.addEventListener("input", () => {
    if (!editing) {
      return;
    }
    editorState.textContent = editorText.value === editing.saved ? "" : "Changed";
    clearTimeout(pending);
    pending = setTimeout(keepDraft, 400);
  });
  window.addEventListener("pagehide", keepDraft);
  // Text left unsaved in this folder (an ended session, a closed tab) is offered again.
  const prefix = `${DRAFT_PREFIX}${user()}:${context.folder === "/" ? "" : context.folder}/`;
  try {
    for (let index = 0; index < localStorage.length; index += 1) {
      const key = localStorage.key(index);
      if (key.startsWith(prefix) && !key.slice(prefix.length).includes("/")) {
        const name = key.slice(prefix.length);
        if (draftOf(name)) {
          openEditor({ name, dir: false });
          break;
        }
      }
    }
  } catch {
    // No storage: nothing to offer.
  }
}
