// The context menu of a row, opened by its ⋯ button or a right click, and used with the
// keyboard. It builds on the listing; the actions it offers come from the page (initMenu).

import { picked, selected } from "./listing.js";

export const menu = document.getElementById("menu");

// The actions for a list of entries, and a button of one of them.
const actions = { actionsFor: () => [], actionButton: null };
export function initMenu({ actionsFor, actionButton }) {
  actions.actionsFor = actionsFor;
  actions.actionButton = actionButton;
}

export let menuList = [];
// The control the menu was opened from, where the keyboard returns when it is dismissed.
export let menuOpener = null;

// The row the menu was opened on, marked while it is open.
let menuRow = null;

function closeMenu() {
  menu.hidden = true;
  menuRow?.classList.remove("menuopen");
  menuRow = null;
}

// The menu of a selected row acts on the whole selection; that of another row on the row alone,
// leaving the selection as it was: the selection bar neither appears nor changes, so nothing on
// the page moves under the menu.
// False, and nothing opened, when no action fits.
export function openMenu(x, y, row, opener = null) {
  const list = picked.has(row.entry.key) ? selected() : [row.entry];
  closeMenu();
  const offered = actions.actionsFor(list);
  if (offered.length === 0) {
    return false;
  }
  menuRow = row;
  row.classList.add("menuopen");
  menuList = list;
  menuOpener = opener;
  menu.replaceChildren(...offered.map((action) => {
    const button = actions.actionButton(action, list, closeMenu);
    button.setAttribute("role", "menuitem");
    return button;
  }));
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x, document.documentElement.clientWidth - width - 4)) + "px";
  menu.style.top = Math.max(4, Math.min(y, window.innerHeight - height - 4)) + "px";
  menu.querySelector("button:enabled")?.focus();
  return true;
}

document.addEventListener("click", (event) => {
  if (!menu.hidden && !menu.contains(event.target) && !event.target.closest("button.menu")) {
    closeMenu();
  }
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !menu.hidden) {
    closeMenu();
    menuOpener?.focus();
  }
});

// Arrow keys, Home and End move among the items that can be used; Tab leaves the menu.
menu.addEventListener("keydown", (event) => {
  const items = Array.from(menu.querySelectorAll("button:not(:disabled)"));
  const at = items.indexOf(document.activeElement);
  const target = {
    ArrowDown: items[(at + 1) % items.length],
    ArrowUp: items[at <= 0 ? items.length - 1 : at - 1],
    Home: items[0],
    End: items[items.length - 1],
  }[event.key];
  if (target) {
    event.preventDefault();
    target.focus();
  } else if (event.key === "Tab") {
    event.preventDefault();
    closeMenu();
    menuOpener?.focus();
  }
});
