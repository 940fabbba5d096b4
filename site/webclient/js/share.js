// Sharing from the file manager: a download link for a file or folder, an upload link for a
// folder, and "Stop sharing" for an item that has either. Links are changed on the Links page.

import { element, revealer } from "./transfer.js";

let context = null;
let shared = new Set();
let sharesKnown = false;
const webLinks = document.body.dataset.webLinks !== "off";
const uploadLinks = document.body.dataset.uploadLinks !== "off";
// Upload links are made only where the account may write.
const writable = document.body.dataset.writable !== "off";

const dialog = document.getElementById("share");
const address = document.getElementById("shareurl");
const copied = document.getElementById("sharecopied");

export function isShared(name) {
  return shared.has(name);
}

// Marks the rows of shared items; runs again after each listing.
export function markShared(rows) {
  for (const row of rows) {
    row.classList.toggle("shared", shared.has(row.dataset.name));
  }
}

export async function loadShares() {
  const answer = await context.api("shares", {}, { keepPage: true });
  if (answer.ok) {
    shared = new Set(answer.names);
    sharesKnown = true;
    context.onSharesKnown();
  }
}

export function shareActions(single) {
  if (!single) {
    return [];
  }
  // A link names its item on a line of its own: a name with a control character cannot be carried.
  const odd = single.odd ? [false, "Its name holds a line break, a tab or another control character, which a link cannot carry. Rename it first.", "rename first"] : [];
  const list = [["share", "Share link", ...odd]];
  if (single.dir) {
    list.push(["uploadlink", "Upload link", ...odd]);
  }
  // Only an item that may carry a link this account can make is offered it: a file takes only
  // download links, a folder upload links too where the account may write.
  if (webLinks || (single.dir && uploadLinks && writable)) {
    list.push(["unshare", "Stop sharing", sharesKnown ? shared.has(single.name) : null]);
  }
  return list;
}

function showLink(entry, answer, upload) {
  document.getElementById("sharetitle").textContent = upload ? "Upload link" : "Share link";
  document.getElementById("sharename").textContent = entry.name;
  address.value = answer.url;
  const facts = document.getElementById("sharefacts");
  if (upload && answer.password) {
    // The owner passes this password on, so it can be shown, but only when asked.
    const show = element("button", { type: "button", className: "reveal", textContent: "Show" });
    show.setAttribute("aria-pressed", "false");
    revealer(show);
    facts.replaceChildren("Password: ", element("span", {}, [
      element("span", { className: "masked", textContent: "set" }),
      element("code", { className: "secret", hidden: true, textContent: answer.password }),
      " ", show]), `. Expires: ${answer.expiry}.`);
  } else {
    facts.textContent = `${answer.password ? "Password protected" : "No password"}. Expires: ${answer.expiry}.`;
  }
  const who = answer.password ? "Anyone with this address and the password" : "Anyone with this address";
  document.getElementById("sharehint").textContent = upload
    ? `${who} can upload files into this folder, without an account.`
    : `${who} can download it.`;
  copied.textContent = "";
  dialog.showModal();
  address.select();
}

// True when the action was one of sharing.
export async function runShare(action, entry) {
  if (action === "share" || action === "uploadlink") {
    const answer = await context.api(action, { name: entry.name });
    if (!answer.ok) {
      context.show(answer.message, true);
      return true;
    }
    showLink(entry, answer, action === "uploadlink");
    loadShares();
    return true;
  }
  if (action === "unshare") {
    if (!window.confirm(`Stop sharing “${entry.name}”? Its links stop working.`)) {
      return true;
    }
    const answer = await context.api("unshare", { name: entry.name });
    context.show(answer.message, !answer.ok);
    loadShares();
    return true;
  }
  return false;
}

export function initShare(options) {
  context = options;
  document.getElementById("sharecopy").addEventListener("click", async () => {
    address.select();
    let done = true;
    try {
      await navigator.clipboard.writeText(address.value);
    } catch {
      done = document.execCommand("copy");
    }
    copied.textContent = done ? "Copied" : "Select the address and copy it";
  });
  loadShares();
}
