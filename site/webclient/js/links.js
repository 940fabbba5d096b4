// The Links page: Copy puts a link's address on the clipboard and says so; removing asks first;
// an upload link's password shows only when asked.

import { revealer } from "./transfer.js";

async function copyText(input) {
  input.select();
  try {
    await navigator.clipboard.writeText(input.value);
    return true;
  } catch {
    return document.execCommand("copy");
  }
}

for (const button of document.querySelectorAll("button.reveal")) {
  revealer(button);
}

for (const card of document.querySelectorAll("article.link")) {
  const input = card.querySelector("input.address");
  const said = card.querySelector(".copied");
  card.querySelector("button.copy").addEventListener("click", async () => {
    said.textContent = (await copyText(input)) ? "Copied" : "Select the address and copy it";
  });
  card.querySelector("form.removeform").addEventListener("submit", (event) => {
    const what = card.dataset.kind === "upload" ? "upload link" : "download link";
    if (!window.confirm(`Remove the ${what} of ${card.dataset.path}? Its address stops working.`)) {
      event.preventDefault();
    }
  });
}

export { copyText };
