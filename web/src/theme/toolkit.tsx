// The component toolkit's theme: the brand scale and the interface's fonts
// (also the page body's), in the current colour mode.
import GlobalStyles from "@mui/material/GlobalStyles";
import { createTheme, ThemeProvider as MuiThemeProvider } from "@mui/material/styles";
import { useMemo, type ReactNode } from "react";
import { brandScale, fontStack } from "./tokens";
import { useTheme } from "./ThemeProvider";

// The page's text is set in the interface's fonts; form controls, which
// browsers give a face of their own, take the text's.
const pageFonts = {
  body: { fontFamily: fontStack },
  "button, input, select, textarea": { fontFamily: "inherit" },
};

export function ToolkitProvider({ children }: { children: ReactNode }) {
  const { mode, theme } = useTheme();
  const muiTheme = useMemo(
    () =>
      createTheme({
        palette: {
          mode,
          // On the light pages the brand blue is taken darker, so that it
          // reads as text and as an outline there.
          primary:
            mode === "light"
              ? { main: brandScale[800], light: brandScale[600], dark: brandScale[900], ...brandScale }
              : { main: brandScale[500], light: brandScale[300], dark: brandScale[700], ...brandScale },
          // Labels on filled controls take the colour that reads at 4.5:1.
          contrastThreshold: 4.5,
          background: { default: theme.background.primary, paper: theme.background.card },
          text: { primary: theme.text.primary, secondary: theme.text.muted },
        },
        // Buttons read as their texts are written, not in capitals.
        typography: { fontFamily: fontStack, button: { textTransform: "none" } },
        // Menus and tooltips open over the shared dialog (z-index 9999), as
        // later layers of the same height or above it.
        zIndex: { modal: 9999, tooltip: 10001 },
        shape: { borderRadius: 8 },
      }),
    [mode, theme],
  );
  return (
    <MuiThemeProvider theme={muiTheme}>
      <GlobalStyles styles={pageFonts} />
      {children}
    </MuiThemeProvider>
  );
}
