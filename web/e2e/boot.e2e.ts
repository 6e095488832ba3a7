import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { openApp, screenshot, startPageServer, type OpenApp } from "./support/page";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), startPageServer()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const logged = (app: OpenApp, message: string) =>
  app.host.callsOf("frontend_startup_log").filter((c) => c.args.message === message);

test("the page boots: handshake, splash removed once, first route", async () => {
  const app = await openApp(browser, server, { path: "/" });
  const ready = await app.host.waitForCall("frontend_ready");
  expect(ready.args.sessionId).toMatch(/^frontend-[0-9a-f-]{36}$/);
  await app.page.getByTestId("title-bar").waitFor();
  await app.host.waitForCall("frontend_startup_log", (a) => a.message === "interactive route committed");
  expect(new URL(app.page.url()).pathname).toBe("/trovel");
  expect(await app.page.locator("#halvex-boot-shell").count()).toBe(0);
  // Later routes do not mark again.
  await app.page.getByRole("button", { name: "Minimize" }).waitFor();
  await app.page.evaluate(() => history.pushState(null, "", "/auth"));
  await app.page.evaluate(() => (window as any).__HALVEX_MARK_INTERACTIVE__("auth"));
  const marks = logged(app, "interactive route committed");
  expect(marks).toHaveLength(1);
  expect(JSON.parse(marks[0].args.details)).toMatchObject({ route: "trovel-home" });
  expect(logged(app, "frontend bootstrap started")[0].args.details).toBe(server.url + "/");
  // The bundled faces were loaded before the first render.
  const faces = await app.page.evaluate(() =>
    ["400 48px Anton", "italic 900 48px Montserrat", "900 48px Poppins", "800 48px Inter"].filter(
      (f) => !document.fonts.check(f, "Zażółć"),
    ),
  );
  expect(faces).toEqual([]);
  await app.close();
});

test("the splash shows its stall text at 20 s when no page arrives", async () => {
  const app = await openApp(browser, server, {
    beforeLoad: async (page) => {
      // A stopped clock: only runFor moves page time.
      await page.clock.install({ time: 0 });
      await page.clock.pauseAt(1000);
      // Without its main module the page never marks itself interactive.
      await page.route(/\/assets\/index-[^/]+\.js$/, (route) => route.abort());
    },
  });
  const fallback = app.page.locator(".boot-fallback");
  await app.page.clock.runFor(19_999);
  expect(await fallback.isVisible()).toBe(false);
  await app.page.clock.runFor(1);
  await fallback.waitFor({ state: "visible" });
  expect(await fallback.textContent()).toBe(
    "Startup is taking longer than expected. Close and reopen Halvex if this screen does not disappear.",
  );
  const style = await fallback.evaluate((e) => {
    const s = getComputedStyle(e);
    return [s.fontSize, s.fontWeight, s.color, s.marginTop, s.maxWidth].join(" ");
  });
  expect(style).toBe("14px 500 rgb(148, 163, 184) 18px 360px");
  await app.host.waitForCall(
    "frontend_startup_log",
    (a) => a.message === "boot shell still visible after startup timeout",
  );
  await screenshot(app.page, "boot-stalled");
  await app.close();
});

describe("reload keys", () => {
  let app: OpenApp;
  beforeAll(async () => {
    app = await openApp(browser, server);
    await app.page.getByTestId("title-bar").waitFor();
    // What the page's own listeners get to see.
    await app.page.evaluate(() => {
      (window as any).seen = [];
      document.addEventListener("keydown", (e) => {
        if (!["Control", "Shift"].includes(e.key)) (window as any).seen.push(e.key);
      });
      (window as any).marker = "still here";
    });
  });
  afterAll(() => app.close());

  test.each([
    ["F5", false],
    ["Control+R", false],
    ["Control+Shift+R", false],
    ["r", true],
    ["F6", true],
  ])("%s reaches the page: %s", async (key, passes) => {
    await app.page.evaluate(() => ((window as any).seen = []));
    await app.page.keyboard.press(key);
    const seen = await app.page.evaluate(() => (window as any).seen as string[]);
    expect(seen.length > 0).toBe(passes);
    expect(await app.page.evaluate(() => (window as any).marker)).toBe("still here");
  });
});

test.each([
  ["text that is not JSON", "{not json", "render-process-exited", undefined],
  ["a marker with its kind", '{"kind":"oom","at":"2026-12-16T00:00:00Z"}', "oom", "2026-12-16T00:00:00Z"],
])("a crash marker with %s is reported and removed", async (_name, raw, kind, at) => {
  const app = await openApp(browser, server, { sessionStorage: { hx_webview_crash: raw } });
  const report = await app.host.waitForCall(
    "frontend_startup_log",
    (a) => a.message === "WebView2 render process exited",
  );
  expect(report.args.level).toBe("error");
  expect(JSON.parse(report.args.details)).toEqual({
    tags: { webview_crash: "true", kind },
    extra: { raw, ...(at ? { at } : {}) },
  });
  expect(await app.page.evaluate(() => sessionStorage.getItem("hx_webview_crash"))).toBeNull();
  await app.close();
});

test("the title bar's buttons drive the window through the host", async () => {
  let maximized = false;
  const app = await openApp(browser, server, {
    commands: {
      "plugin:window|is_maximized": () => maximized,
      "plugin:window|toggle_maximize": () => {
        maximized = !maximized;
      },
    },
  });
  const { page, host } = app;
  await page.getByRole("button", { name: "Minimize" }).click();
  await host.waitForCall("plugin:window|minimize");
  await page.getByRole("button", { name: "Maximize" }).click();
  await page.getByRole("button", { name: "Restore" }).waitFor();
  // Restored by other means: the resized event brings the label back.
  maximized = false;
  await host.emit("window://resized", { width: 1100, height: 700 });
  await page.getByRole("button", { name: "Maximize" }).waitFor();
  // A double click on the bar's empty part maximizes; one on a button does not.
  const toggles = () => host.callsOf("plugin:window|toggle_maximize").length;
  const before = toggles();
  await page.getByRole("button", { name: "Minimize" }).dblclick();
  expect(toggles()).toBe(before);
  // Right of the tab switcher, left of the window buttons.
  await page.getByTestId("title-bar").dblclick({ position: { x: 800, y: 25 } });
  await host.waitForCall("plugin:window|toggle_maximize", () => toggles() > before);
  expect(host.callsOf("plugin:window|start_dragging").length).toBeGreaterThan(0);
  await page.getByRole("button", { name: "Close" }).click();
  await host.waitForCall("plugin:window|close");
  await app.close();
});

test.each([
  ["dark", "rgb(1, 4, 9)"],
  ["light", "rgb(254, 249, 231)"],
])("the %s theme: stored choice applied, screenshot written", async (mode, background) => {
  const app = await openApp(browser, server, { localStorage: { "trovel-theme": mode } });
  await app.page.getByTestId("title-bar").waitFor();
  const applied = await app.page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    background: getComputedStyle(document.body).backgroundColor,
    meta: document.querySelector('meta[name="theme-color"]')?.getAttribute("content"),
  }));
  expect(applied).toEqual({ theme: mode, background, meta: mode === "dark" ? "#010409" : "#FEF9E7" });
  await screenshot(app.page, `home-${mode}`);
  await app.close();
});
