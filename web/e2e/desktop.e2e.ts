// The real program through WebDriver: the page boots in the real window,
// reaches the host, and the title bar's buttons drive the real window.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { SCREENSHOT_DIR } from "./support/paths";
import { desktopUnavailable, startDesktop, type Desktop, type Session } from "./support/desktop";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program smoke test: ${missing}`);

let desktop: Desktop;
let app: Session;

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  app = await desktop.startProgram();
});
afterAll(async () => {
  await desktop?.stop();
});

let windowId = "";

// The program's top-level window: the one the window manager manages.
async function findWindow(): Promise<string> {
  for (const id of (await desktop.xTool(["xdotool", "search", "--name", "^Halvex$"])).trim().split("\n"))
    if (/window state:/.test(await desktop.xTool(["xprop", "-id", id, "WM_STATE"]))) return id;
  throw new Error("no managed Halvex window");
}

// The X window's state as the window manager keeps it.
async function windowState(): Promise<{ iconic: boolean; maximized: boolean }> {
  const props = await desktop.xTool(["xprop", "-id", windowId, "WM_STATE", "_NET_WM_STATE"]);
  return {
    iconic: /window state: Iconic/.test(props),
    maximized: /_NET_WM_STATE_MAXIMIZED_VERT/.test(props) && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(props),
  };
}

// Waits for the window manager to apply a state change, against a deadline.
async function untilWindow(pred: (s: { iconic: boolean; maximized: boolean }) => boolean, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let state = await windowState();
  while (!pred(state)) {
    if (Date.now() > deadline) throw new Error(`window state stayed ${JSON.stringify(state)}`);
    await new Promise((r) => setTimeout(r, 50));
    state = await windowState();
  }
  return state;
}

test.skipIf(missing)("the page boots in the real window and reaches the host", async () => {
  await desktop.output.waitFor(/frontend_ready received; session_id=frontend-[0-9a-f-]{36}/);
  await app.waitInPage(
    `document.querySelector('[data-testid="title-bar"]') && !document.getElementById("halvex-boot-shell")`,
  );
  expect(await app.title()).toBe("Halvex");
  expect(new URL(await app.url()).pathname).toBe("/trovel");
  await desktop.output.waitFor("interactive route committed");
  expect(desktop.output.count("WebDriver automation allowed on the web context")).toBe(1);
});

test.skipIf(missing)("the title bar's buttons minimise, maximise and restore the window", async () => {
  await app.waitInPage(`document.querySelector('button[aria-label="Minimize"]')`);
  windowId = await findWindow();
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(path.join(SCREENSHOT_DIR, "desktop-home.png"), await app.screenshot());
  expect(await windowState()).toEqual({ iconic: false, maximized: false });

  // Clicked from a script: a WebDriver click waits for the page's next frame,
  // which a minimised window may never draw.
  await app.execute(`document.querySelector('button[aria-label="Minimize"]').click()`);
  await untilWindow((s) => s.iconic);
  // Brought back by the window manager, as the user would from the task bar.
  await desktop.xTool(["xdotool", "windowactivate", windowId]);
  await untilWindow((s) => !s.iconic);

  await app.click(await app.find('button[aria-label="Maximize"]'));
  await untilWindow((s) => s.maximized);
  // The window's own resize events turn the button into "Restore".
  await app.waitInPage(`document.querySelector('button[aria-label="Restore"]')`);
  await app.click(await app.find('button[aria-label="Restore"]'));
  await untilWindow((s) => !s.maximized);
  await app.waitInPage(`document.querySelector('button[aria-label="Maximize"]')`);
});

test.skipIf(missing)("--automation is refused without HALVEX_AUTOMATION=1", async () => {
  const program = await desktop.spawnProgram(["--automation"], { HALVEX_AUTOMATION: undefined });
  try {
    await program.output.waitFor(/frontend_ready received/);
    expect(program.output.count("automation")).toBe(0);
  } finally {
    await program.stop();
  }
});
