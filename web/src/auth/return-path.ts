// Where the user goes back to after signing in: an in-app path kept in
// session storage. Only plain in-app paths are kept.

export const RETURN_PATH_KEY = "halvex-auth-return-path";
const DEFAULT_PATH = "/trovel";

type SessionStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function isValidReturnPath(path: string | null | undefined): path is string {
  if (!path || !path.startsWith("/") || path.startsWith("//") || path.includes("\\")) return false;
  // No address of the scheme that runs script when navigated to.
  return !path.toLowerCase().includes("javascript:");
}

export function setReturnPath(path: string, storage: SessionStore | undefined = globalThis.sessionStorage): void {
  if (isValidReturnPath(path)) storage?.setItem(RETURN_PATH_KEY, path);
}

export function peekReturnPath(
  fallback = DEFAULT_PATH,
  storage: SessionStore | undefined = globalThis.sessionStorage,
): string {
  const stored = storage?.getItem(RETURN_PATH_KEY);
  return isValidReturnPath(stored) ? stored : fallback;
}

export function consumeReturnPath(
  fallback = DEFAULT_PATH,
  storage: SessionStore | undefined = globalThis.sessionStorage,
): string {
  const path = peekReturnPath(fallback, storage);
  storage?.removeItem(RETURN_PATH_KEY);
  return path;
}
