// Pieces the file manager and both upload pages share: sizes for people, small element
// building, and a multipart POST that reports its progress.

// Sizes count in 1024s, as everywhere on this server, and say so by their units' names.
export function sizeText(size) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

export function element(tag, properties = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, properties);
  node.append(...children);
  return node;
}

// Posts body to url. Resolves with the JSON answer (a refusal's may carry no message: the server
// keeps its reason), with null when the connection ended without one, or with
// { cancelled: true } when the request was aborted. A non-null offset asks the server to continue
// at that byte. onStart receives the request, so that a caller can abort it.
export function postWithProgress(url, body, { offset = null, onProgress = () => {}, onStart = () => {} } = {}) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    onStart(request);
    request.open("POST", url);
    if (offset !== null) {
      request.setRequestHeader("Range", `bytes=${offset}-`);
    }
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) {
        onProgress(event.loaded, event.total);
      }
    };
    request.onload = () => {
      try {
        resolve(JSON.parse(request.responseText));
      } catch {
        resolve(null);
      }
    };
    request.onerror = () => resolve(null);
    request.onabort = () => resolve({ cancelled: true });
    request.send(body);
  });
}

// A name as text with break chances after its dashes and underscores and before its dots, so a
// long name wraps between its words rather than anywhere.
export function breakableName(name) {
  const parts = String(name).split(/(?<=[_\-])|(?=\.)/).filter((part) => part !== "");
  return parts.flatMap((part, index) => (index === 0 ? [part] : [document.createElement("wbr"), part]));
}

// A Show button for a password kept hidden beside it (.secret), in place of a mark (.masked).
export function revealer(button) {
  button.addEventListener("click", () => {
    const shown = button.getAttribute("aria-pressed") !== "true";
    const box = button.parentElement;
    box.querySelector(".secret").hidden = !shown;
    box.querySelector(".masked").hidden = shown;
    button.setAttribute("aria-pressed", String(shown));
    button.textContent = shown ? "Hide" : "Show";
  });
}
