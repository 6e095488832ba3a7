// The change notices through which the home page's tabs refresh each other.
import { listen } from "../host/host";
import { insideDesktop } from "../host/shell-services";

export interface TrovelExportsChangedEvent {
  projectId?: string | null;
  exportId?: string | null;
  reason: string;
}

export function subscribeExportsChanged(callback: (event: TrovelExportsChangedEvent) => void): () => void {
  if (!insideDesktop()) return () => {};
  return listen<TrovelExportsChangedEvent>("trovel-exports-changed", ({ payload }) => callback(payload));
}

export const OWNERS_CHANGED = "trovel-owners-changed";

export function emitOwnersChanged(): void {
  window.dispatchEvent(new Event(OWNERS_CHANGED));
}

export function subscribeOwnersChanged(callback: () => void): () => void {
  window.addEventListener(OWNERS_CHANGED, callback);
  return () => window.removeEventListener(OWNERS_CHANGED, callback);
}
