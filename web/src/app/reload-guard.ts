// The page must not be reloaded by keyboard: F5, Ctrl+R and Ctrl+Shift+R
// are swallowed before anything else sees them.
export function isReloadKey(e: Pick<KeyboardEvent, "key" | "ctrlKey">): boolean {
  return e.key === "F5" || (e.ctrlKey && (e.key === "r" || e.key === "R"));
}

export function installReloadGuard(target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!isReloadKey(e)) return;
    e.preventDefault();
    e.stopPropagation();
  };
  target.addEventListener("keydown", onKey, true);
  return () => target.removeEventListener("keydown", onKey, true);
}
