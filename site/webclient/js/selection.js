// The selection: the picked rows, the bar of actions for them, and what a click on a row does.
// It builds on the listing and the menu; the actions come from the page (initSelection).

import { entries, picked, rendered, selected } from "./listing.js";
import { openMenu } from "./menu.js";

const body = document.getElementById("listing").tBodies[0];

// The actions for a list of entries, a button of one, the enabling of what became known, and
// running one.
const actions = { actionsFor: () => [], actionButton: null, enableKnown: () => {}, run: () => {} };
export function initSelection(given) {
  Object.assign(actions, given);
}

function setPicked(entry, on) {
  if (on) {
    picked.add(entry.key);
  } else {
    picked.delete(entry.key);
  }
  if (entry.row) {
    entry.row.querySelector(".pick").checked = on;
    entry.row.classList.toggle("selected", on);
  }
}

const pickAll = document.getElementById("pickall");
const bar = document.getElementById("selectionbar");
const barActions = document.getElementById("selectionactions");

// The bar is drawn once per selection; later calls for the same one only enable what became known.
let barDrawnFor = "";

export function updateSelection() {
  const list = selected();
  pickAll.checked = list.length > 0 && list.length === entries.length;
  pickAll.indeterminate = list.length > 0 && list.length < entries.length;
  bar.hidden = list.length === 0;
  if (list.length === 0) {
    barDrawnFor = "";
    return;
  }
  document.getElementById("selectioncount").textContent =
    list.length === 1 ? "1 selected" : `${list.length} selected`;
  const offered = actions.actionsFor(list);
  const drawnFor = list.map((entry) => entry.key).join("\n") + "\n\n" + offered.map(([name]) => name).join(" ");
  if (drawnFor === barDrawnFor) {
    actions.enableKnown(barActions, offered);
    return;
  }
  barDrawnFor = drawnFor;
  barActions.replaceChildren(...offered.map((action) => actions.actionButton(action, list)));
}

pickAll.addEventListener("change", () => {
  if (pickAll.checked) {
    for (const entry of entries) {
      picked.add(entry.key);
    }
  } else {
    picked.clear();
  }
  for (let index = 0; index < rendered; index += 1) {
    const row = entries[index].row;
    row.querySelector(".pick").checked = pickAll.checked;
    row.classList.toggle("selected", pickAll.checked);
  }
  updateSelection();
});

body.addEventListener("change", (event) => {
  if (event.target.classList.contains("pick")) {
    setPicked(event.target.closest("tr").entry, event.target.checked);
    updateSelection();
  }
});

body.addEventListener("click", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  if (event.target.closest("button.menu")) {
    const box = event.target.getBoundingClientRect();
    openMenu(box.left, box.bottom, row, event.target.closest("button.menu"));
    return;
  }
  if (event.target.closest("img.thumb")) {
    actions.run("preview", [row.entry]);
    return;
  }
  if (event.target.closest("a, input, button")) {
    return;
  }
  setPicked(row.entry, !picked.has(row.entry.key));
  updateSelection();
});

body.addEventListener("contextmenu", (event) => {
  const row = event.target.closest("tr");
  if (!row) {
    return;
  }
  if (openMenu(event.clientX, event.clientY, row, row.querySelector("button.menu"))) {
    event.preventDefault();
  }
});
