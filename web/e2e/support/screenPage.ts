// A bare page for one bundled screen module, served from a routed address so
// that the stand-in host is installed before the bundle runs (React reads
// process.env, which a library bundle leaves to its page):
//
//   const { page, host } = await openScreenPage(browser, bundle, "HxScreens", { commands });
import type { Browser, Page } from "playwright-core";
import type { BrowserBundle } from "./browserBundle";
import { installStandInHost, type CommandTable, type StandInHost } from "./stand-in-host";

const ADDRESS = "http://halvex.screen.test/";

export async function openScreenPage(
  browser: Browser,
  bundle: BrowserBundle,
  options: { commands?: CommandTable; viewport?: { width: number; height: number }; timezoneId?: string } = {},
): Promise<{ page: Page; host: StandInHost }> {
  const page = await browser.newPage({
    viewport: options.viewport ?? { width: 900, height: 720 },
    timezoneId: options.timezoneId,
  });
  const host = await installStandInHost(page, { commands: options.commands });
  const html = `<!doctype html><meta charset="utf-8"><style>body{margin:0;font:16px sans-serif}${bundle.styles}</style><div id="root"></div><script>window.process={env:{NODE_ENV:"development"}}</script><script src="/bundle.js"></script>`;
  await page.route(`${ADDRESS}**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/bundle.js") return route.fulfill({ contentType: "text/javascript", body: bundle.script });
    return route.fulfill({ contentType: "text/html", body: html });
  });
  await page.goto(ADDRESS);
  return { page, host };
}
