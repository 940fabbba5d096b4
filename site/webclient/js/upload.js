// The upload form: the chosen files (or a folder's files, each with its relative path) go in one
// multipart request, with a progress bar. With "continue" ticked each file goes alone and sends
// only what the server does not have yet, announced with a Range header.

import { postWithProgress, sizeText } from "./transfer.js";

const form = document.getElementById("uploadform");
const filesInput = document.getElementById("files-input");
const folderInput = document.getElementById("folder-input");
const resumeBox = document.getElementById("resume");
const progressBox = document.getElementById("progressbox");
const progress = document.getElementById("progress");
const progressText = document.getElementById("progresstext");
const result = document.getElementById("result");
const uploadedList = document.getElementById("uploaded");
const folder = form.dataset.folder || "/";

function pageUrl(query) {
  return "/upload.html?nowpath=" + encodeURIComponent(folder) + (query ? "&" + query : "");
}

function show(message, isError) {
  result.textContent = message;
  result.classList.toggle("error", Boolean(isError));
  result.hidden = !message;
}

// Sends one request; resolves with the page's answer, or null when the server closed the
// connection (a refusal, whose reason the session keeps).
function send(body, range, onProgress) {
  return postWithProgress(pageUrl(""), body, { offset: range, onProgress });
}

async function askJson(query) {
  const response = await fetch(pageUrl(query), { credentials: "same-origin" });
  return response.json();
}

function listUploaded(files) {
  for (const item of files) {
    const entry = document.createElement("li");
    const link = document.createElement("a");
    const name = item.name;
    const path = item.relative ? item.relative.slice(0, -name.length) : "";
    const target = (folder.endsWith("/") ? folder : folder + "/") + path;
    link.href = "/main.html?download&filename=" + encodeURIComponent(name) +
      "&nowpath=" + encodeURIComponent(target);
    link.textContent = (item.relative || name);
    link.className = "download";
    entry.append(link, ` (${sizeText(item.size)})`);
    uploadedList.append(entry);
  }
}

function chosenFiles() {
  const chosen = [];
  for (const file of filesInput.files) {
    chosen.push({ file, name: file.name, relative: "", size: file.size });
  }
  for (const file of folderInput.files) {
    chosen.push({ file, name: file.name, relative: file.webkitRelativePath || "", size: file.size });
  }
  return chosen;
}

async function reasonOfRefusal() {
  try {
    const status = await askJson("status=1");
    return status.message || "The upload was refused.";
  } catch {
    return "The connection was lost.";
  }
}

function progressTo(loaded, total) {
  progress.value = total > 0 ? Math.round((loaded * 100) / total) : 0;
  progressText.textContent = `${sizeText(loaded)} of ${sizeText(total)}`;
}

async function uploadTogether(chosen) {
  const body = new FormData();
  for (const item of chosen) {
    if (item.relative) {
      body.append("rpath", item.relative);
    }
    body.append("files", item.file, item.name);
  }
  const answer = await send(body, null, progressTo);
  if (!answer || !answer.done) {
    show(answer && answer.message ? answer.message : await reasonOfRefusal(), true);
    return false;
  }
  listUploaded(chosen);
  return true;
}

async function uploadContinued(chosen) {
  for (const item of chosen) {
    const present = (await askJson("size=" + encodeURIComponent(item.name))).size || 0;
    let offset = present > 0 && present < item.size ? present : null;
    if (present === item.size && item.size > 0) {
      listUploaded([item]);
      continue;
    }
    const body = new FormData();
    if (item.relative) {
      body.append("rpath", item.relative);
    }
    body.append("files", offset === null ? item.file : item.file.slice(offset), item.name);
    const answer = await send(body, offset, (loaded, total) =>
      progressTo(loaded + (offset || 0), total + (offset || 0)));
    if (!answer || !answer.done) {
      show(`${item.name}: ${answer && answer.message ? answer.message : await reasonOfRefusal()}`, true);
      return false;
    }
    listUploaded([item]);
  }
  return true;
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  const chosen = chosenFiles();
  if (chosen.length === 0) {
    show("Please choose files or a folder first.", true);
    return;
  }
  show("");
  progressBox.hidden = false;
  progressTo(0, chosen.reduce((sum, item) => sum + item.size, 0));
  document.getElementById("start").disabled = true;
  const done = resumeBox.checked ? await uploadContinued(chosen) : await uploadTogether(chosen);
  document.getElementById("start").disabled = false;
  if (done) {
    progress.value = 100;
    show(chosen.length === 1 ? "1 file uploaded." : `${chosen.length} files uploaded.`, false);
    filesInput.value = "";
    folderInput.value = "";
  }
});
