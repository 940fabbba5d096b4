// Uploads: each file in a request of its own, one after another, each with its progress bar
// and a Cancel button. A file that stopped half-way keeps its bytes on the server; the user is
// told and can continue it or remove it.

import { folder } from "./folder.js";
import { sync } from "./listing.js";
import { keyOf, post } from "./requests.js";
import { clearOfToast, show, toast } from "./toast.js";
import { breakableName, element, postWithProgress, sizeText } from "./transfer.js";
import { askUpload, crcOfStart, obstacleOf, startsAs, targetFolderKey, uploadUrl, whatIsThere } from "./upload-checks.js";

export const uploads = document.getElementById("uploads");
export const uploadList = document.getElementById("uploadlist");

let uploading = Promise.resolve();
export let running = 0;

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

// A refusal of the folder names it when it is not the one the page shows: a file of a folder
// upload goes into a folder of its own below this one.
function folderRefusal(job, message) {
  const parts = job.relative ? job.relative.split("/").filter(Boolean).slice(0, -1) : [];
  if (parts.length === 0) {
    return message || "You may not upload into this folder.";
  }
  return `You may not upload into ${(folder === "/" ? "" : folder) + "/" + parts.join("/")}.`;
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
  if (status.code === "0") {
    return folderRefusal(job, status.message);
  }
  return status.message || "The upload did not finish; the connection may have been lost. Try again.";
}

export function setState(job, text, kind = "") {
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
export const uploadJobs = [];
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
    uploadSummary.textContent = `${done} of ${uploadJobs.length} file${uploadJobs.length === 1 ? "" : "s"} done` +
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
  const told = answer?.code === "0" ? folderRefusal(job, answer.message)
    : answer?.code !== "-6" ? answer?.message : "";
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
export function uploadRow(file, relative) {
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

export function queueUpload(file, relative, resume = false) {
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
