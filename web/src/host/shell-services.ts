// The window shell's page interfaces beside the command channel: opening
// addresses in the system browser and the deep links that reached the
// program. Each is absent outside the desktop program.

export interface ShellOpener {
  openUrl(url: string): Promise<void>;
}

export interface ShellDeepLink {
  getCurrent(): Promise<string[] | null>;
  onOpenUrl(handler: (urls: string[]) => void): (() => void) | Promise<() => void>;
}

interface ShellGlobal {
  opener?: ShellOpener;
  deepLink?: ShellDeepLink;
}

function shell(): ShellGlobal | undefined {
  return (globalThis as { __HALVEX_SHELL__?: ShellGlobal }).__HALVEX_SHELL__;
}

// Whether the page runs inside the desktop program (its shell is present).
export function insideDesktop(): boolean {
  return shell() !== undefined;
}

export function shellOpener(): ShellOpener | undefined {
  return shell()?.opener;
}

export function shellDeepLink(): ShellDeepLink | undefined {
  return shell()?.deepLink;
}

// Opens an address in the user's default browser; without the host's opener,
// a plain new window that cannot reach this page.
export async function openExternal(url: string): Promise<void> {
  const opener = shellOpener();
  if (opener) {
    await opener.openUrl(url);
    return;
  }
  globalThis.open?.(url, "_blank", "noopener,noreferrer");
}
