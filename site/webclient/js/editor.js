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
      localStorage.setItem(draftKey(editing.name),
        JSON.stringify({ text: editorText.value, time: Date.now(), version: editing.version }));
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
  conflictNote.textContent = note;
  newerBox.hidden = true;
  newerButton.textContent = "See the newer version";
  saveAsBox.hidden = true;
  conflict.hidden = false;
  mine.hidden = false;
  editor.classList.add("conflict");
}

function hideConflict() {
  if (editing) {
    editing.newer = null;
  }
  conflict.hidden = true;
  mine.hidden = true;
  editor.classList.remove("conflict");
}

function differentVersion(draftVersion) {
  return draftVersion
    ? "These are changes you had not saved, kept in this browser. The file has changed on the server since you began them."
    : "These are changes you had not saved, kept in this browser before it noted which version of the file they began from, so the file may have changed on the server since.";
}

export async function openEditor(entry, draft = draftOf(entry.name)) {
  const answer = await context.api("read", { name: entry.name });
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
  };
  editorText.readOnly = !answer.writable;
  saveButton.hidden = !answer.writable;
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

function inFileLineEnds(text) {
  return editing.crlf ? text.replace(/\r?\n/g, "\r\n") : text;
}

// over: the version of the file that Replace replaces, in place of the one the text began from.
async function save(over = null) {
  const text = editorText.value;
  if (text === editing.saved && over === null && !editing.newer) {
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
  if (editing && editorText.value !== editing.saved &&
      !window.confirm("Close without saving your changes?")) {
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
  document.getElementById("replacenewer").addEventListener("click", () => save(editing.newer.version));
  document.getElementById("saveasnew").addEventListener("click", () => {
    saveAsBox.hidden = false;
    saveAsName.value = suggestedName(editing.name);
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
