// Hides the rows of a table.filterable whose first cell does not contain the filter text.

const filter = document.getElementById("filter");
if (filter) {
  filter.addEventListener("input", () => {
    const text = filter.value.trim().toLowerCase();
    for (const table of document.querySelectorAll("table.filterable")) {
      for (const row of table.tBodies[0].rows) {
        row.hidden = text !== "" && !row.cells[0].textContent.toLowerCase().includes(text);
      }
    }
  });
}
