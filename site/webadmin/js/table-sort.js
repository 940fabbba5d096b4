// Sorts a table.sortable by the column whose header button is pressed, using each cell's
// data-sort value (numbers compare as numbers); a second press reverses the order.

function sortValue(cell) {
  const text = cell.dataset.sort ?? cell.textContent;
  const number = Number(text);
  return text !== "" && !Number.isNaN(number) ? number : text.toLowerCase();
}

function sortBy(table, column, header) {
  const body = table.tBodies[0];
  const ascending = header.getAttribute("aria-sort") !== "ascending";
  const rows = Array.from(body.rows);
  rows.sort((a, b) => {
    const x = sortValue(a.cells[column]);
    const y = sortValue(b.cells[column]);
    const order = x < y ? -1 : x > y ? 1 : 0;
    return ascending ? order : -order;
  });
  for (const other of table.tHead.rows[0].cells) {
    other.removeAttribute("aria-sort");
  }
  header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
  body.append(...rows);
}

// Listens on the document so tables a page swaps in later sort as well.
document.addEventListener("click", (event) => {
  const button = event.target.closest("table.sortable thead th button");
  if (!button) {
    return;
  }
  const header = button.closest("th");
  sortBy(button.closest("table"), header.cellIndex, header);
});
