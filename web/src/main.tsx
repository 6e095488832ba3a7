// The interface's start: the stored colour mode, the reload guard, the
// report of a crashed previous render process, then the root once the
// preloaded fonts are in.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
import "@fontsource/inter/800.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { installReloadGuard } from "./app/reload-guard";
import { captureException, reportPreviousRenderCrash } from "./shell/crash-report";
import { preloadFonts } from "./shell/fonts";
import { applyThemeMode, DEFAULT_MODE, readStoredMode } from "./theme/mode";

function whenIdle(run: () => void) {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 5000 });
  else setTimeout(run, 3000);
}

whenIdle(() => reportPreviousRenderCrash());
installReloadGuard();
applyThemeMode(readStoredMode() ?? DEFAULT_MODE);

const element = document.getElementById("root");
if (!element) throw new Error("Missing #root element");
const report = (error: unknown) => captureException(error);
const root = createRoot(element, {
  onUncaughtError: report,
  onCaughtError: report,
  onRecoverableError: report,
});

preloadFonts().finally(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
