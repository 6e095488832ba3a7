// One page of the built interface in headless Chromium with a stand-in host:
//
//   const app = await openApp(browser, { path: "/trovel", commands: { ... } });
//   ... app.page, app.host ...
//   await app.close();
//
// `beforeLoad` runs after the host is installed and before the page loads
// (fake clock, storage set-up, routes). Call startPageServer once per file.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { PAGE_DIST, SCREENSHOT_DIR } from "./paths";
import { installStandInHost, type CommandTable, type StandInHost } from "./stand-in-host";
import { startStaticServer, type StaticServer } from "./static-server";

export function startPageServer(): Promise<StaticServer> {
  return startStaticServer(PAGE_DIST);
}

export interface OpenAppOptions {
  path?: string;
  commands?: CommandTable;
  beforeLoad?: (page: Page) => Promise<void>;
  // Stored before the page's scripts run.
  localStorage?: Record<string, string>;
  sessionStorage?: Record<string, string>;
}

export interface OpenApp {
  page: Page;
  host: StandInHost;
  context: BrowserContext;
  close(): Promise<void>;
}

export async function openApp(browser: Browser, server: StaticServer, options: OpenAppOptions = {}): Promise<OpenApp> {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  const page = await context.newPage();
  const host = await installStandInHost(page, { commands: options.commands });
  if (options.localStorage || options.sessionStorage) {
    // Only on the first load, so a test can watch the page change them.
    await page.addInitScript(
      ([local, session]) => {
        if (sessionStorage.getItem("__stand_in_seeded")) return;
        sessionStorage.setItem("__stand_in_seeded", "1");
        for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
        for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
      },
      [options.localStorage ?? {}, options.sessionStorage ?? {}] as const,
    );
  }
  await options.beforeLoad?.(page);
  await page.goto(server.url + (options.path ?? "/"));
  // Route handlers still in flight when the test ends are let go rather
  // than failing on the closed page.
  const close = async () => {
    await page.unrouteAll({ behavior: "ignoreErrors" }).catch(() => {});
    await context.close();
  };
  return { page, host, context, close };
}

// Writes a screenshot to build/screenshots/<name>.png for review.
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}
