// The toast at the foot of the window that tells the outcome of an action, and the room it takes
// there.

export const toast = document.getElementById("toast");
const message = document.getElementById("message");

// Outcomes appear in a toast at the foot of the window, where the eye is after an action.
let toastTimer = 0;
export function show(text, error = false) {
  clearTimeout(toastTimer);
  delete toast.dataset.about;
  message.textContent = text;
  toast.classList.toggle("error", error);
  message.classList.toggle("error", error);
  toast.setAttribute("role", error ? "alert" : "status");
  toast.hidden = !text;
  keepToastRoom();
  clearRowsOfToast();
  if (text && !error) {
    toastTimer = setTimeout(() => { toast.hidden = true; keepToastRoom(); }, 8000);
  }
}
document.getElementById("toastclose").addEventListener("click", () => show(""));

// While the toast shows, the foot of the window it takes is kept out of the page's view for
// scrolling: whatever is brought into view (a focused button, a row) stops above it.
function keepToastRoom() {
  let room = 0;
  if (!toast.hidden) {
    const gap = parseFloat(getComputedStyle(toast).bottom) || 0;
    room = Math.ceil(toast.getBoundingClientRect().height + gap + 8);
  }
  document.documentElement.style.scrollPaddingBottom = room ? `${room}px` : "";
}
new ResizeObserver(keepToastRoom).observe(toast);

// An upload row whose buttons the toast would cover is brought out from under it: the first
// such row, since the toast lies over one place of the page.
function clearRowsOfToast() {
  if (toast.hidden) {
    return;
  }
  const covered = Array.from(document.querySelectorAll("#uploadlist li.failed .uploadbuttons"))
    .find((buttons) => buttons.childElementCount > 0 && overToast(buttons));
  clearOfToast(covered?.closest("li"));
}
// Rows move as the panel's summary and their texts grow and shrink.
new ResizeObserver(clearRowsOfToast).observe(document.getElementById("uploads"));

function overToast(target) {
  const over = toast.getBoundingClientRect();
  const box = target.getBoundingClientRect();
  return box.bottom > over.top && box.top < over.bottom;
}

// Brings out from under the toast what it would cover; what lies elsewhere stays where it is.
export function clearOfToast(target) {
  if (toast.hidden || !target) {
    return;
  }
  if (overToast(target)) {
    target.scrollIntoView({ block: "nearest" });
  }
}
