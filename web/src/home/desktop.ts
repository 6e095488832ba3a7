// Whether the page runs inside the desktop program (its shell is present).
export function insideDesktop(): boolean {
  return (globalThis as { __HALVEX_SHELL__?: unknown }).__HALVEX_SHELL__ !== undefined;
}
