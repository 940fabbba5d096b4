// Starting uploads: the Upload buttons and drag and drop, a question before anything already
// there is replaced, and the empty folders of a dropped tree.

import { writable } from "./folder.js";
import { sync } from "./listing.js";
import { keyOf, post } from "./requests.js";
import { show, toast } from "./toast.js";
import { breakableName, element } from "./transfer.js";
import { entryAt, folderKeyOf, obstacleOf, startsAs, stepsOf, targetFolderKey, whatIsThere } from "./upload-checks.js";
import { queueUpload, running, setState, uploadJobs, uploadList, uploadRow, uploads } from "./uploads.js";

const dropzone = document.getElementById("dropzone");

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
