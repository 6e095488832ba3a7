// Headless Chromium for page tests: Debian's browser driven by playwright-core.
// The flags keep the browser off the network and out of first-run work.
import { chromium, type Browser } from "playwright-core";

export const CHROMIUM_PATH = process.env.HALVEX_CHROMIUM ?? "/usr/bin/chromium";

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
