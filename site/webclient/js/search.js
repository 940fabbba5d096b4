// The search form and its results, which open the files found and the folders they are in.

import { downloadLink, folderLink } from "./folder.js";
import { api, keyOf } from "./requests.js";
import { element } from "./transfer.js";

const results = document.getElementById("searchresults");
document.getElementById("searchform").addEventListener("submit", async (event) => {
  event.preventDefault();
  const query = document.getElementById("query").value;
  const list = document.getElementById("resultlist");
  list.replaceChildren(element("li", { className: "hint", textContent: "Searching…" }));
  results.hidden = false;
  const answer = await api("search", { query });
  if (!answer.ok) {
    list.replaceChildren(element("li", { className: "message error", textContent: answer.message }));
    return;
  }
  if (answer.results.length === 0) {
    list.replaceChildren(element("li", { className: "hint", textContent: "Nothing found." }));
    return;
  }
  // A folder's path ends in a slash: its result opens it.
  const folders = answer.results.filter((path) => path.endsWith("/")).length;
  const found = answer.results.map((path) => {
    if (path.endsWith("/")) {
      const folder = path.slice(0, -1);
      return element("li", {}, [element("a", { href: folderLink(keyOf(folder)), textContent: path,
        className: "found folder", title: "Open this folder" })]);
    }
    const cut = path.lastIndexOf("/");
    const where = cut > 0 ? path.slice(0, cut) : "/";
    const name = path.slice(cut + 1);
    const file = element("a", { href: downloadLink(keyOf(name), keyOf(where)), textContent: path, className: "found" });
    const open = element("a", { href: folderLink(keyOf(where)), textContent: "Open folder", className: "hint" });
    return element("li", {}, [file, open]);
  });
  const count = answer.results.length.toLocaleString("en");
  const files = answer.results.length - folders;
  const counted = (n, one, many) => (n === 1 ? `1 ${one}` : `${n.toLocaleString("en")} ${many}`);
  const total = folders === 0 ? counted(files, "file", "files")
    : files === 0 ? counted(folders, "folder", "folders")
      : `${counted(files, "file", "files")} and ${counted(folders, "folder", "folders")}`;
  const summary = answer.cut
    ? element("li", { id: "searchcut", className: "message notice",
      textContent: `The search stopped after ${count} ${folders ? "files and folders" : "files"}, the most it lists at once; there may be more. ` +
        "These are the first it came upon, sorted by name: not the first by name. " +
        "Search in a sub-folder or add words to see the rest." })
    : element("li", { id: "searchcount", className: "hint",
      textContent: `${total} found.` });
  list.replaceChildren(summary, ...found);
});
document.getElementById("closesearch").addEventListener("click", () => {
  results.hidden = true;
});
