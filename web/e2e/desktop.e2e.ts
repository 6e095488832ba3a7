// The real program through WebDriver: the page boots in the real window,
// reaches the host, and the title bar's buttons drive the real window.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { REPO_DIR, SCREENSHOT_DIR } from "./support/paths";
import { desktopUnavailable, projectDataDir, startDesktop, type Desktop, type Session } from "./support/desktop";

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

// The first family of a computed font list, without its quotes.
const firstFamily = (css: string) =>
  app.execute<string>(
    `const el = document.querySelector(arguments[0]);
     return el ? getComputedStyle(el).fontFamily.split(",")[0].trim().replace(/^["']|["']$/g, "") : "";`,
    css,
  );

async function shoot(name: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(path.join(SCREENSHOT_DIR, `${name}.png`), await app.screenshot());
}

async function goTo(pathname: string) {
  await app.command("POST", "/url", { url: new URL(pathname, await app.url()).href });
}

const chipReady = `document.querySelector('[data-testid="title-bar"] [data-testid="account-chip"] button')`;

test.skipIf(missing)("the page's text and the tab switcher are set in Inter, which the page has loaded", async () => {
  await app.waitInPage(`document.querySelector('button[aria-pressed="true"]')`);
  expect(await firstFamily("body")).toBe("Inter");
  expect(await firstFamily('button[aria-pressed="true"]')).toBe("Inter");
  expect(await app.execute<boolean>(`return document.fonts.check("600 13px Inter")`)).toBe(true);
});

test.skipIf(missing)(
  "the account chip: Log in when signed out, the guest guard, the signed-in chip and its logout dialog",
  async () => {
    await app.waitInPage(chipReady, 30_000);
    const login = await app.find('[data-testid="account-chip"] button');
    expect(await app.text(login)).toBe("Log in");
    expect(await app.attribute(login, "title")).toBe("Log in to use integrations");
    await shoot("frame-signed-out-dark");
    await app.click(login);
    await app.waitInPage(`location.pathname === "/auth" && document.querySelector('[data-testid="google-sign-in"]')`);
    expect(await app.execute(`return sessionStorage.getItem("halvex-auth-return-path")`)).toBe("/trovel");
    expect(await app.execute(`return document.querySelector('[data-testid="account-chip"]')`)).toBeNull();

    // A signed-in user (the stored profile of an earlier session, offline
    // here) is sent on from the sign-in page to the projects.
    const seeded = await app.executeAsync<number[]>(
      `const done = arguments[arguments.length - 1];
       const put = (namespace, key, payload) => fetch("ipc://localhost/local_record_put", { method: "POST",
         headers: { "Content-Type": "application/json" }, body: JSON.stringify({ namespace, key, projectId: null, payload }) })
         .then((r) => r.status);
       localStorage.setItem("halvex_has_session", "true");
       Promise.all([
         put("auth-profile", "u1", { id: "u1", email: "ada@example.com", firstName: "Ada", lastName: "Lovelace" }),
         put("auth-state", "active", { activeUserId: "u1" }),
       ]).then(done);`,
    );
    expect(seeded).toEqual([200, 200]);
    await app.command("POST", "/refresh", {});
    await app.waitInPage(
      `location.pathname === "/trovel" && document.querySelector('[data-testid="account-name"]')?.textContent === "Ada Lovelace"`,
      30_000,
    );
    expect(await app.execute(`return document.querySelector('[data-testid="account-avatar"]').textContent`)).toBe("AL");
    const logout = await app.find('[data-testid="account-chip"] button[aria-label="Log out"]');
    expect(await app.attribute(logout, "title")).toBe("Sign out (ada@example.com)");
    await goTo("/auth");
    await app.waitInPage(`location.pathname === "/trovel" && document.querySelector('[data-testid="account-name"]')`);

    const dialogOpen = `[...document.querySelectorAll('[role="dialog"] h2')].some((h) => h.textContent === "Log out?")`;
    const look = () =>
      app.execute<{ blur: string; radius: string; image: string }>(
        `const paper = document.querySelector('[role="dialog"]');
         const backdrop = document.querySelector(".MuiBackdrop-root");
         const b = getComputedStyle(backdrop);
         return { blur: b.backdropFilter || b.webkitBackdropFilter, radius: getComputedStyle(paper).borderRadius,
                  image: getComputedStyle(paper).backgroundImage };`,
      );
    for (const mode of ["light", "dark"]) {
      await app.execute(`localStorage.setItem("trovel-theme", arguments[0])`, mode);
      await app.command("POST", "/refresh", {});
      await app.waitInPage(`document.querySelector('[data-testid="account-name"]')`, 30_000);
      await shoot(`frame-signed-in-${mode}`);
      await app.click(await app.find('[data-testid="account-chip"] button[aria-label="Log out"]'));
      await app.waitInPage(dialogOpen);
      expect(await app.execute(`return document.querySelector('[role="dialog"]').textContent`)).toContain(
        "You'll need to sign in again to use integrations and cloud features.",
      );
      const seen = await look();
      expect(seen.blur).toBe("blur(12px)");
      expect(seen.radius).toBe("16px");
      expect(seen.image).toMatch(/^linear-gradient\(145deg/);
      await app.waitInPage(
        `[".MuiBackdrop-root", ".MuiDialog-container"].every((css) => document.querySelector(css) && getComputedStyle(document.querySelector(css)).opacity === "1")`,
      );
      await shoot(`frame-logout-dialog-${mode}`);
      if (mode === "light")
        await app.execute(
          `[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Cancel").click()`,
        );
    }
    await app.execute(
      `[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Log out").click()`,
    );
    await app.waitInPage(
      `!document.querySelector('[role="dialog"]') && document.querySelector('[data-testid="account-chip"] button')?.textContent === "Log in"`,
      30_000,
    );
    expect(await app.execute(`return localStorage.getItem("halvex_has_session")`)).toBeNull();
  },
);

// Runs one of the program's commands from the page, as the page does: the
// answer's status and text, or status 0 when no answer came.
function command(name: string, args: unknown) {
  return app.executeAsync<{ status: number; text: string }>(
    `const done = arguments[arguments.length - 1];
     fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(arguments[1]) })
       .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`,
    name,
    args,
  );
}

test.skipIf(missing)(
  "a Parakeet model of valid ONNX files that are no speech model: the probe and the transcription say so, and the program lives on",
  async () => {
    // The speech library ends the process that loads such files.
    const folder = path.join(desktop.env.XDG_DATA_HOME, "com.halvex.app", "models", "nemo-parakeet-tdt-0.6b-v3-int8");
    const generated = mkdtempSync(path.join(os.tmpdir(), "halvex-wrong-model-"));
    try {
      execFileSync("/usr/bin/python3", [path.join(REPO_DIR, "tests", "support", "onnx_models.py"), generated]);
      mkdirSync(folder, { recursive: true });
      for (const f of ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"])
        copyFileSync(path.join(generated, "identity.onnx"), path.join(folder, f));
      writeFileSync(path.join(folder, "tokens.txt"), "a 0\nb 1\n");
    } finally {
      rmSync(generated, { recursive: true, force: true });
    }
    // One second of 16 kHz mono silence inside the projects.
    const data = projectDataDir(desktop, "p1");
    mkdirSync(data, { recursive: true });
    const wav = Buffer.alloc(44 + 32000);
    wav.write("RIFF", 0);
    wav.writeUInt32LE(36 + 32000, 4);
    wav.write("WAVEfmt ", 8);
    wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20);
    wav.writeUInt16LE(1, 22);
    wav.writeUInt32LE(16000, 24);
    wav.writeUInt32LE(32000, 28);
    wav.writeUInt16LE(2, 32);
    wav.writeUInt16LE(16, 34);
    wav.write("data", 36);
    wav.writeUInt32LE(32000, 40);
    writeFileSync(path.join(data, "talk.wav"), wav);

    expect(await command("probe_parakeet_transcription", {})).toEqual({
      status: 200,
      text: '{"available":false,"provider":"cpu","modelInstalled":true,"reason":"Failed to start Parakeet inference."}',
    });
    const direct = await command("transcribe_parakeet_local", { request: { audioPath: path.join(data, "talk.wav") } });
    expect(direct.status).not.toBe(200);
    expect(JSON.parse(direct.text)).toBe(
      `Failed to load model: The files in ${folder} are not a Parakeet model the speech library can load (a test load ended with exit status 255).`,
    );
    // Still the same program, answering.
    const status = await command("get_parakeet_model_status", {});
    expect(status.status).toBe(200);
    expect(JSON.parse(status.text)).toMatchObject({ installed: true, loaded: false, source: "cache" });
    expect(await app.title()).toBe("Halvex");
  },
);
