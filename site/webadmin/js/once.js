// A message that a redirect asked for ("created", "deleted") is shown once: the flag leaves the
// address, so a reload or a bookmark does not repeat it.
(() => {
  const url = new URL(window.location.href);
  let changed = false;
  for (const name of ["created", "deleted"]) {
    if (url.searchParams.has(name)) {
      url.searchParams.delete(name);
      changed = true;
    }
  }
  if (changed) {
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  }
})();
