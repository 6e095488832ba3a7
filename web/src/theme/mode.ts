// The stored colour mode and how a mode is applied to the document.
import { z } from "zod";
import { themes, type ThemeMode } from "./tokens";

export const THEME_STORAGE_KEY = "trovel-theme";
export const DEFAULT_MODE: ThemeMode = "dark";

const storedMode = z.enum(["dark", "light"]);

// The stored mode, or null when none is stored or the value is not a mode
// (or storage is unavailable).
export function readStoredMode(storage: Storage | undefined = globalThis.localStorage): ThemeMode | null {
  try {
    const parsed = storedMode.safeParse(storage?.getItem(THEME_STORAGE_KEY));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

export function storeMode(mode: ThemeMode, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(THEME_STORAGE_KEY, mode);
  } catch {
    // A full or blocked storage keeps the mode for this page only.
  }
}

export function applyThemeMode(mode: ThemeMode, doc: Document = document): void {
  const tokens = themes[mode];
  doc.documentElement.setAttribute("data-theme", mode);
  doc.documentElement.style.colorScheme = mode;
  if (doc.body) {
    doc.body.style.background = tokens.background.primary;
    doc.body.style.color = tokens.text.primary;
  }
  doc.querySelector('meta[name="theme-color"]')?.setAttribute("content", tokens.background.primary);
}
