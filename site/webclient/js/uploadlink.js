// The guest upload page: each chosen or dropped file goes in a request of its own with its own
// progress. The server closes a refused upload without an answer; the page then asks why.

import { element, postWithProgress, sizeText } from "./transfer.js";

const link = document.body.dataset.link;
const form = document.getElementById("uploadform");
const input = document.getElementById("files-input");
const chosen = document.getElementById("chosen");
const start = document.getElementById("start");
const result = document.getElementById("result");
const drop = document.getElementById("droparea");
const password = document.getElementById("linkpassword");
const needsPassword = !document.getElementById("passwordbox").hidden;
let files = [];

function choose(list) {
  for (const file of list) {
    const bar = element("progress", { max: Math.max(file.size, 1), value: 0 });
    bar.setAttribute("aria-label", "Upload of " + file.name);
    const state = element("span", { className: "hint", textContent: sizeText(file.size) });
    const item = element("li", {}, [element("span", { className: "uploadname", textContent: file.name }), bar, state]);
    item.dataset.name = file.name;
    chosen.append(item);
    files.push({ file, bar, state, item });
  }
  start.disabled = files.length === 0;
  result.hidden = true;
}

function send(entry) {
  let target = "/uploadlink.html?UID=" + encodeURIComponent(link);
  if (needsPassword) {
    target += "&password=" + encodeURIComponent(password.value);
  }
  const body = new FormData();
  body.append("files", entry.file, entry.file.name);
  return postWithProgress(target, body, {
    onProgress: (loaded, total) => {
      entry.bar.max = total;
      entry.bar.value = loaded;
    },
  });
}

async function reason(entry) {
  try {
    const response = await fetch(`/uploadlink.html?UID=${encodeURIComponent(link)}&check=${encodeURIComponent(entry.file.name)}&size=${entry.file.size}`);
    const answer = await response.json();
    if (answer.message) {
      return answer.message;
    }
  } catch {
    return "The connection was lost. Try again.";
  }
  return needsPassword ? "The upload was refused. Check the password and try again." : "The upload was refused.";
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (needsPassword && !password.value) {
    result.textContent = "Type the password of the link first.";
    result.className = "message error";
    result.hidden = false;
    password.focus();
    return;
  }
  start.disabled = true;
  const batch = files;
  files = [];
  let failed = 0;
  for (const entry of batch) {
    entry.state.textContent = "Sending…";
    const answer = await send(entry);
    if (answer && answer.done) {
      entry.bar.value = entry.bar.max;
      entry.state.textContent = "Received";
      entry.item.classList.add("done");
    } else {
      failed += 1;
      entry.state.textContent = (answer && answer.message) || await reason(entry);
      entry.state.className = "message error";
      entry.item.classList.add("failed");
    }
  }
  const sent = batch.length - failed;
  result.textContent = failed === 0
    ? (sent === 1 ? "1 file was uploaded. Thank you." : `${sent} files were uploaded. Thank you.`)
    : `${sent} of ${batch.length} files were uploaded; see the list for the others.`;
  result.className = failed === 0 ? "message notice" : "message error";
  result.hidden = false;
});

input.addEventListener("change", () => {
  choose(Array.from(input.files));
  input.value = "";
});

for (const name of ["dragenter", "dragover"]) {
  drop.addEventListener(name, (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
}
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  choose(Array.from(event.dataTransfer.files));
});
