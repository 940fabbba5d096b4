// Where the editor keeps texts not yet saved, and their removal when the user signs out.

export const DRAFT_PREFIX = "tulf-draft:";

export function forgetAllDrafts() {
  try {
    for (let index = localStorage.length - 1; index >= 0; index -= 1) {
      const key = localStorage.key(index);
      if (key && key.startsWith(DRAFT_PREFIX)) {
        localStorage.removeItem(key);
      }
    }
  } catch {
    // No storage: nothing was kept.
  }
}
