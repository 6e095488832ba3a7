// The two notices through which the home page's tabs follow each other:
// the native `trovel-exports-changed` and the page's own
// `trovel-owners-changed`.
import { listen } from "../host/host";
import { insideDesktop } from "../host/shell-services";

export interface ExportsChangedEvent {
  projectId: string | null;
  exportId: string | null;
  reason: string;
}

export function subscribeExportsChanged(callback: (event: ExportsChangedEvent) => void): () => void {
  if (!insideDesktop()) return () => {};
  return listen<ExportsChangedEvent>("trovel-exports-changed", (e) =>
    callback((e.payload ?? {}) as ExportsChangedEvent),
  );
}

export const OWNERS_CHANGED = "trovel-owners-changed";

export function emitOwnersChanged(): void {
  window.dispatchEvent(new Event(OWNERS_CHANGED));
}

export function subscribeOwnersChanged(callback: () => void): () => void {
  window.addEventListener(OWNERS_CHANGED, callback);
  return () => window.removeEventListener(OWNERS_CHANGED, callback);
}
