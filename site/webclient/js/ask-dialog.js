// The dialog that asks for a name or a folder, and the checks of what is typed in it.

import { bookmarked } from "./bookmarks.js";
import { folder } from "./folder.js";
import { entries } from "./listing.js";
import { menu, menuOpener } from "./menu.js";
import { element } from "./transfer.js";

// The name dialog: resolves with the text typed, or null when cancelled. check returns an
// error text for a value that cannot be used.
const ask = document.getElementById("ask");
export function askFor(title, label, value, ok, check, note = "") {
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
// The rule for names, in the words the server says it with at every door.
export const CONTROL_IN_NAME = "A name cannot hold a line break, a tab or another control character.";

export function nameProblem(text) {
  if (!text) {
    return "Type a name.";
  }
  if (/[\u0000-\u001f\u007f]/.test(text)) {
    return CONTROL_IN_NAME;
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

export function folderProblem(text) {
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

export function offerFolders(list) {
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
export function intoItself(list, target, verb) {
  const path = target.replace(/\/+$/, "") || "/";
  const inside = list.find((entry) => {
    const own = (folder === "/" ? "" : folder) + "/" + entry.name;
    return entry.dir && (path === own || path.startsWith(own + "/"));
  });
  return inside ? `A folder cannot be ${verb === "Move" ? "moved" : "copied"} into itself: “${inside.name}” holds ${path}. Choose a folder outside it.` : "";
}

export function nameList(list) {
  return list.map((entry) => `“${entry.name}”`).join(", ");
}
