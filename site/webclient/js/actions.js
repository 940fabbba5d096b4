// The actions on entries: which fit a selection, their buttons, and what each does.

import { askFor, folderProblem, intoItself, nameList, nameProblem, offerFolders } from "./ask-dialog.js";
import { editAction, openEditor } from "./editor.js";
import { downloadLink, writable } from "./folder.js";
import { act, entries, picked, redrawRow, sync } from "./listing.js";
import { api, keyOf, keysOf, takeUnsent, UNSENT_WORDS } from "./requests.js";
import { updateSelection } from "./selection.js";
import { runShare, shareActions } from "./share.js";
import { preview } from "./thumbnails.js";
import { show } from "./toast.js";
import { element } from "./transfer.js";

// Where the account may not write, only reading actions are offered (the server tells the page
// so before anything is drawn), and Copy only to an account that may write somewhere. Sharing
// switched off in the domain is not offered at all.
const switchedOff = new Set([
  document.body.dataset.webLinks === "off" ? "share" : "",
  document.body.dataset.uploadLinks === "off" ? "uploadlink" : "",
  document.body.dataset.copyable === "off" ? "copy" : "",
  ...(writable ? [] : ["rename", "move", "zip", "unzip", "uploadlink", "delete"]),
]);

const IMAGE = /\.(png|jpe?g|gif)$/i;

// An item whose name on disk holds a control character (an archive or a program made it): it is
// downloaded, renamed, moved and deleted as any other, but takes no link and makes no folder.
export const ODD_NAME = "Its name holds a line break, a tab or another control character.";

// The actions that fit the entries, in menu order: [name, label, enabled], enabled null while the
// server has yet to say (a file's kind, the share list). Which actions are listed depends on the
// entries alone, so no item moves under the pointer when such an answer arrives.
export function actionsFor(list) {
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
    actions.push(single.odd ? ["unzip", "Unzip", false, `${ODD_NAME} It would be unpacked into a folder of that name. Rename it first.`, "rename first"]
      : ["unzip", "Unzip"]);
  }
  actions.push(...shareActions(single));
  actions.push(["delete", "Delete"]);
  return actions.filter(([name]) => !switchedOff.has(name));
}

export function actionButton([name, label, enabled = true, reason = "", brief = ""], list, afterwards) {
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

export function enableKnown(holder, actions) {
  const known = new Map(actions.map(([name, , on = true, ...why]) => [name, [on, ...why]]));
  for (const button of holder.querySelectorAll("button")) {
    setEnabled(button, ...(known.get(button.dataset.action) || [false]));
  }
}

async function rename(entry) {
  // A name with control characters is offered with blanks in their place, as a name it may take.
  const suggestion = entry.odd ? entry.name.replace(/[\u0000-\u001f\u007f]+/g, " ") : entry.name;
  const to = await askFor("Rename", "New name", suggestion, "Rename", nameProblem);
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
  entry.odd = false;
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

export async function run(action, list) {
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
export function offerUnsent() {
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
