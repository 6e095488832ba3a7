// The component toolkit's theme: the brand scale and the interface's fonts,
// in the current colour mode.
import { createTheme, ThemeProvider as MuiThemeProvider } from "@mui/material/styles";
import { useMemo, type ReactNode } from "react";
import { brandScale, fontStack } from "./tokens";
import { useTheme } from "./ThemeProvider";

export function ToolkitProvider({ children }: { children: ReactNode }) {
  const { mode, theme } = useTheme();
  const muiTheme = useMemo(
    () =>
      createTheme({
        palette: {
          mode,
          primary: { main: brandScale[500], light: brandScale[300], dark: brandScale[700], ...brandScale },
          background: { default: theme.background.primary, paper: theme.background.card },
          text: { primary: theme.text.primary, secondary: theme.text.muted },
        },
        typography: { fontFamily: fontStack },
        shape: { borderRadius: 8 },
      }),
    [mode, theme],
  );
  return <MuiThemeProvider theme={muiTheme}>{children}</MuiThemeProvider>;
}
