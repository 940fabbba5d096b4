// What the server holds where uploads go, as its upload page and the file manager's page tell:
// the names already there or in the way, and whether a file there starts as the chosen one.

import { folderKey } from "./folder.js";
import { keyOf, post } from "./requests.js";

export function uploadUrl(query = "", pathKey = folderKey) {
  return "/upload.html?nowpath=" + pathKey + (query ? "&" + query : "");
}

// The key of the folder a chosen file goes to: this one, or the one its path below it names.
export function targetFolderKey(relative) {
  return folderKeyOf(relative ? relative.split("/").slice(0, -1) : []);
}

// The page's answer about uploads in a folder; null when the server could not be reached.
export async function askUpload(query, pathKey = folderKey) {
  try {
    const response = await fetch(uploadUrl(query, pathKey), { credentials: "same-origin" });
    return await response.json();
  } catch {
    return null;
  }
}

// CRC-32 as zlib computes it, of the first bytes of a local file, read a piece at a time.
const CRC_TABLE = Array.from({ length: 256 }, (_, index) => {
  let value = index;
  for (let bit = 0; bit < 8; bit += 1) {
    value = value & 1 ? 0xEDB88320 ^ (value >>> 1) : value >>> 1;
  }
  return value >>> 0;
});
const CRC_PIECE = 4 << 20;

export async function crcOfStart(file, bytes) {
  let crc = 0xFFFFFFFF;
  for (let at = 0; at < bytes; at += CRC_PIECE) {
    const data = new Uint8Array(await file.slice(at, Math.min(bytes, at + CRC_PIECE)).arrayBuffer());
    for (let index = 0; index < data.length; index += 1) {
      crc = CRC_TABLE[(crc ^ data[index]) & 0xFF] ^ (crc >>> 8);
    }
  }
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

// The server's checksum answer. While its checksum threads are busy it answers 503: the page
// asks again after the pause the server names, a few times, before it gives up (null).
const CHECKSUM_TRIES = 4;
async function askChecksum(query, pathKey) {
  for (let tries = 1; ; tries += 1) {
    try {
      const response = await fetch(uploadUrl(query, pathKey), { credentials: "same-origin" });
      if (response.status !== 503) {
        return await response.json();
      }
      if (tries === CHECKSUM_TRIES) {
        return null;
      }
      const pause = Math.min(Number(response.headers.get("Retry-After")) || 5, 30);
      await new Promise((resolve) => { setTimeout(resolve, pause * 1000); });
    } catch {
      return null;
    }
  }
}

// True only when the file's first bytes on the server are known to be the start of the chosen
// file, by their checksum against the chosen file's: only then may the rest be added to them.
// Null when the server gave no checksum (unreachable, or still busy with checksums).
export async function startsAs(file, pathKey, present) {
  if (!(present >= 0 && present < file.size)) {
    return false;
  }
  if (present === 0) {
    return true;
  }
  const answer = await askChecksum(`crc=${keyOf(file.name)}&bytes=${present}`, pathKey);
  if (answer === null) {
    return null;
  }
  if (!/^[0-9A-F]{1,8}$/i.test(answer.crc || "")) {
    return false;
  }
  return parseInt(answer.crc, 16) === await crcOfStart(file, present);
}

// The names an item's path below this folder passes through: its folders, then its own name
// (the file's, or an empty folder's last).
export function stepsOf(item) {
  const parts = item.relative ? item.relative.split("/").filter(Boolean) : [];
  return item.file ? [...parts.slice(0, -1), item.file.name] : parts;
}

export function folderKeyOf(parts) {
  let key = folderKey;
  for (const part of parts) {
    key = (key === "%2F" ? "" : key) + "%2F" + keyOf(part);
  }
  return key;
}

// What the server holds at every name the items would take: folder key → (name key → entry),
// hidden names included, as the server itself tells (a listing leaves hidden ones out); an entry
// is unknown where the server does not tell (a hidden name in a folder the account may not
// list). A folder that is not there, that a file stands in for or that is unknown is not asked
// about. Resolves with the answer instead when the server could not be asked (unreachable, or
// busy with a job of the session): nothing is sent that might replace a file unasked.
const PRESENT_BATCH = 400;
export async function whatIsThere(items, options = {}) {
  const asked = new Map();
  for (const item of items) {
    const steps = stepsOf(item);
    steps.forEach((name, index) => {
      const key = folderKeyOf(steps.slice(0, index));
      if (!asked.has(key)) {
        asked.set(key, { depth: index, parent: index > 0 ? folderKeyOf(steps.slice(0, index - 1)) : "", own: index > 0 ? keyOf(steps[index - 1]) : "", names: new Set() });
      }
      asked.get(key).names.add(keyOf(name));
    });
  }
  const found = new Map();
  const folders = Array.from(asked.entries()).sort((a, b) => a[1].depth - b[1].depth);
  for (const [key, { depth, parent, own, names }] of folders) {
    found.set(key, new Map());
    if (depth > 0 && !found.get(parent)?.get(own)?.dir) {
      continue;
    }
    const list = Array.from(names);
    for (let start = 0; start < list.length; start += PRESENT_BATCH) {
      const answer = await post({ action: "present", path: { key },
        names: { key: list.slice(start, start + PRESENT_BATCH).join("%0A") } }, options);
      if (!answer.ok) {
        return answer;
      }
      for (const entry of answer.entries) {
        found.get(key).set(entry.key, entry);
      }
    }
  }
  return found;
}

// What is at the item's own name: the server's entry, undefined when nothing is there, or an
// unknown entry when the server does not tell of it or of a folder on the way to it.
export function entryAt(item, found) {
  const steps = stepsOf(item);
  for (let index = 0; index < steps.length; index += 1) {
    const entry = found.get(folderKeyOf(steps.slice(0, index)))?.get(keyOf(steps[index]));
    if (!entry || entry.unknown || index === steps.length - 1) {
      return entry;
    }
    if (!entry.dir) {
      return undefined;
    }
  }
  return undefined;
}

// Why an item cannot go where it should, from what is there: a file where one of its folders
// should be, or (for a file) a folder of its name. "" when nothing is in the way, or when the
// server does not tell what is there.
export function obstacleOf(item, found) {
  const steps = stepsOf(item);
  const folders = item.file ? steps.length - 1 : steps.length;
  for (let index = 0; index < steps.length; index += 1) {
    const entry = found.get(folderKeyOf(steps.slice(0, index)))?.get(keyOf(steps[index]));
    if (!entry || entry.unknown) {
      return "";
    }
    const path = steps.slice(0, index + 1).join("/");
    if (index < folders && !entry.dir) {
      return `A file named “${path}” is where a folder of that name should go, so ${item.file ? "this file could not be stored" : "this folder could not be made"}. Rename or move that file, then try again.`;
    }
    if (index === folders && item.file && entry.dir) {
      return `A folder named “${path}” is already here, so this file cannot be stored under its name. Rename one of them, then try again.`;
    }
  }
  return "";
}
