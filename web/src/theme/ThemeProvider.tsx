// The colour-mode provider: starts from the stored mode (else the given
// default), applies every change to the document before paint and stores it.
import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { applyThemeMode, DEFAULT_MODE, readStoredMode, storeMode } from "./mode";
import { themes, type ThemeMode, type ThemeTokens } from "./tokens";

export interface ThemeContextValue {
  theme: ThemeTokens;
  mode: ThemeMode;
  toggleTheme: () => void;
  setTheme: (mode: ThemeMode) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({
  defaultMode = DEFAULT_MODE,
  children,
}: {
  defaultMode?: ThemeMode;
  children: ReactNode;
}) {
  const [mode, setMode] = useState<ThemeMode>(() => readStoredMode() ?? defaultMode);

  useLayoutEffect(() => {
    applyThemeMode(mode);
    storeMode(mode);
  }, [mode]);

  const toggleTheme = useCallback(() => setMode((m) => (m === "dark" ? "light" : "dark")), []);
  const value = useMemo(() => ({ theme: themes[mode], mode, toggleTheme, setTheme: setMode }), [mode, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}
