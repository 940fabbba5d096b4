// The folder the page shows, as the server described it in the page's data, and the addresses
// of what is in it.

export const folder = document.body.dataset.path || "/";
export const folderKey = document.body.dataset.pathKey || "%2F";

// The server tells the page before anything is drawn whether the account may write here.
export const writable = document.body.dataset.writable !== "off";
// A drop box: the account may upload into the folder but not list it, so there is no list to
// follow.
export const listable = document.body.dataset.listable !== "off";

export function childKey(key) {
  return (folderKey === "%2F" ? "" : folderKey) + "%2F" + key;
}

export function folderLink(pathKey) {
  return "/main.html?path=" + pathKey;
}

export function downloadLink(key, pathKey = folderKey) {
  return "/file?download&filename=" + key + "&nowpath=" + pathKey;
}
