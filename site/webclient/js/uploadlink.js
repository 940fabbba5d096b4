// The guest upload page: each chosen or dropped file goes in a request of its own with its own
// progress. The server answers an upload it refuses for the link without a reason (the page
// then asks why), and one that names no page of this site with the reason.

import { breakableName, element, postWithProgress, sizeText } from "./transfer.js";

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
    const name = element("span", { className: "uploadname", title: file.name }, breakableName(file.name));
    const item = element("li", {}, [name, bar, state]);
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

// Why a file was refused: the link's own reason when it has one; else, on a link with a
// password, the password (the server does not say, so that it cannot be guessed freely).
async function reason(entry) {
  try {
    const response = await fetch(`/uploadlink.html?UID=${encodeURIComponent(link)}&check=${encodeURIComponent(entry.file.name)}&size=${entry.file.size}`);
    const answer = await response.json();
    if (answer.message) {
      return { text: answer.message };
    }
  } catch {
    return { text: "The connection was lost. Try again." };
  }
  return needsPassword
    ? { text: "Not sent. Check the password.", password: true }
    : { text: "The upload was refused." };
}

// How many of the files sent were received, when not all were.
function uploadedText(sent, total) {
  if (sent === 0) {
    return total === 1 ? "The file was not uploaded." : `None of the ${total} files was uploaded.`;
  }
  return `${sent} of ${total} files ${sent === 1 ? "was" : "were"} uploaded.`;
}

function say(text, error) {
  result.textContent = text;
  result.className = error ? "message error" : "message notice";
  result.hidden = false;
}

// Files that were not received stay chosen, so the guest can correct the password or wait and
// press Upload again; received ones are not sent twice.
form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (files.length === 0) {
    return;
  }
  if (needsPassword && !password.value) {
    say("Type the password of the link first.", true);
    password.focus();
    return;
  }
  start.disabled = true;
  const batch = files.slice();
  let sent = 0;
  let renamedCount = 0;
  let passwordRefused = false;
  for (const entry of batch) {
    if (passwordRefused) {
      entry.state.textContent = "Waiting";
      entry.state.className = "hint";
      continue;
    }
    entry.state.textContent = "Sending…";
    entry.state.className = "hint";
    entry.item.classList.remove("failed");
    const answer = await send(entry);
    if (answer && answer.done) {
      entry.bar.value = entry.bar.max;
      // A file of this name was already there and is kept: say the name this one was stored as.
      const renamed = answer.name && answer.name !== entry.file.name ? answer.name : "";
      entry.state.textContent = renamed
        ? `Received and stored as “${renamed}”: a file named “${entry.file.name}” was already there.`
        : "Received";
      entry.item.classList.add("done");
      if (renamed) {
        entry.item.classList.add("renamed");
        renamedCount += 1;
      }
      files.splice(files.indexOf(entry), 1);
      sent += 1;
      continue;
    }
    const why = answer && answer.message ? { text: answer.message } : await reason(entry);
    entry.bar.value = 0;
    entry.state.textContent = why.text;
    entry.state.className = "message error";
    entry.item.classList.add("failed");
    passwordRefused = Boolean(why.password);
  }
  start.disabled = files.length === 0;
  const renamedNote = renamedCount === 0 ? ""
    : renamedCount === 1 ? " One was stored under another name, shown in the list."
      : ` ${renamedCount} were stored under other names, shown in the list.`;
  if (files.length === 0) {
    say((sent === 1 ? "1 file was uploaded. Thank you." : `${sent} files were uploaded. Thank you.`) + renamedNote, false);
  } else if (passwordRefused) {
    say(`${uploadedText(sent, batch.length)} The password was not accepted: ` +
        "check it and press Upload again. Your files are still chosen.", true);
    password.focus();
    password.select();
  } else {
    const left = batch.length - sent;
    const why = sent === 0 && batch.length === 1 ? "the list says why" : sent === 0
      ? "the list says why for each" : left === 1 ? "the list says why the other was not"
        : "the list says why the others were not";
    say(`${uploadedText(sent, batch.length)} ${why[0].toUpperCase()}${why.slice(1)}. ` +
        (files.length === 1 ? "Press Upload to try it again." : "Press Upload to try them again.") + renamedNote, true);
  }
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
