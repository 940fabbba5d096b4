// Bookmarks: the star of this folder and the list of bookmarked folders.

import { folder, folderLink } from "./folder.js";
import { api, keyOf, post } from "./requests.js";
import { show } from "./toast.js";
import { element } from "./transfer.js";

// The bookmarked folders, which the Move and Copy dialog offers as targets too.
export let bookmarked = [];

const star = document.getElementById("bookmark");

export function showBookmarks(list) {
  bookmarked = list;
  const items = list.map((path) => {
    const link = element("a", { href: folderLink(keyOf(path)), textContent: path });
    const remove = element("button", { type: "button", className: "link", textContent: "Remove" });
    remove.setAttribute("aria-label", "Remove bookmark " + path);
    remove.addEventListener("click", async () => {
      const answer = await post({ action: "unbookmark", path });
      if (answer.ok) {
        showBookmarks(answer.bookmarks);
      }
    });
    return element("li", {}, [link, remove]);
  });
  document.getElementById("bookmarklist").replaceChildren(...items);
  document.getElementById("nobookmarks").hidden = list.length > 0;
  const marked = list.includes(folder);
  star.setAttribute("aria-pressed", String(marked));
  star.textContent = marked ? "\u2605 Bookmarked" : "\u2606 Bookmark";
  star.title = marked ? "Remove the bookmark of this folder" : "Bookmark this folder";
}

star.addEventListener("click", async () => {
  const marked = star.getAttribute("aria-pressed") === "true";
  const answer = await api(marked ? "unbookmark" : "bookmark");
  if (answer.ok) {
    showBookmarks(answer.bookmarks);
    show(marked ? "Bookmark removed." : "Folder bookmarked.");
  } else {
    show(answer.message, true);
  }
});
