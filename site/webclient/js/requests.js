// Requests to the server's page for the file manager. Names travel as keys (their bytes
// percent-encoded), so a name that is not UTF-8 reaches the server as it is on disk.

import { folderKey } from "./folder.js";

// Percent-encoding of a form value or a key, as the server's pages encode: letters, digits and
// "-_.~" stay.
export function encodeText(text) {
  return Array.from(new TextEncoder().encode(String(text)), (byte) =>
    (byte >= 48 && byte <= 57) || (byte >= 65 && byte <= 90) || (byte >= 97 && byte <= 122) ||
    byte === 45 || byte === 95 || byte === 46 || byte === 126
      ? String.fromCharCode(byte)
      : "%" + byte.toString(16).toUpperCase().padStart(2, "0")).join("");
}

export const keyOf = encodeText;

// Values given as { key } are sent as they are: they already are the name's bytes, encoded.
function formBody(fields) {
  return Object.entries(fields)
    .map(([name, value]) => encodeText(name) + "=" + (typeof value === "object" ? value.key : encodeText(value)))
    .join("&");
}

// A list of names, each ended by a NUL byte: a name on disk may hold a line break, never a NUL,
// and the server reads a list that holds one so.
export function keysOf(entries) {
  return { key: entries.map((entry) => entry.key + "%00").join("") };
}

let leaving = false;

// keepPage: an ended session is left to the caller instead of going to the sign-in. Requests the
// page makes by itself (thumbnails, kinds, shares) keep it, so that a sign-out elsewhere never
// takes the page away from under what the person is typing.
export async function post(fields, { keepPage = false } = {}) {
  let answer;
  try {
    const response = await fetch("/api.html", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Requested-With": "files" },
      body: formBody(fields),
      credentials: "same-origin",
    });
    answer = await response.json();
  } catch {
    return { ok: false, message: "The server could not be reached. Check your connection and try again." };
  }
  // The first request that finds the session ended leads to the sign-in; the ones after it (the
  // list's refresh after a change) would take away what it says.
  if (answer.expired && !keepPage && !leaving) {
    leaving = true;
    const unsent = keepUnsent(fields);
    window.location.href = "/login.html?next=" +
      encodeURIComponent(location.pathname + (unsent ? withUnsent(location.search) : location.search)) +
      (answer.why ? "&why=" + encodeURIComponent(answer.why) : "");
  }
  return answer;
}

// A change sent after the session ended (a sign-out in another tab, a restart) was not made. It
// is kept in this tab while the user signs in, and the page that comes back offers it again: a
// name typed for a new folder or file is filled in once more; any other change is named as not
// done. The address says so to the sign-in page with "unsent=1".
const UNSENT = "unsent-change";
export const UNSENT_WORDS = {
  mkdir: "making the folder", newfile: "making the file", rename: "the rename", move: "the move",
  copy: "the copy", zip: "the zip", unzip: "the unzip", delete: "the deletion",
};

function keepUnsent(fields) {
  if (!UNSENT_WORDS[fields.action]) {
    return false;
  }
  try {
    sessionStorage.setItem(UNSENT, JSON.stringify({
      page: location.pathname + location.search,
      action: fields.action,
      name: typeof fields.name === "string" ? fields.name : "",
    }));
  } catch {
    // Without storage the sign-in page still says that nothing was done.
  }
  return true;
}

function withUnsent(search) {
  return (search ? search + "&" : "?") + "unsent=1";
}

// The change kept for this page, once: null when there is none.
export function takeUnsent() {
  const search = location.search.replace(/([?&])unsent=1(&|$)/, (_, before, after) => (after ? before : ""));
  if (search === location.search) {
    return null;
  }
  history.replaceState(history.state, "", location.pathname + search + location.hash);
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(UNSENT) || "null");
    sessionStorage.removeItem(UNSENT);
  } catch {
    kept = null;
  }
  return kept && kept.page === location.pathname + search ? kept : { action: "" };
}

export function api(action, fields = {}, options = {}) {
  return post({ action, path: { key: folderKey }, ...fields }, options);
}
