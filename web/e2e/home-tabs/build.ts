// Builds the home-tabs test page once per test file.
import path from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { afterAll, beforeAll } from "vitest";
import { launchChromium } from "../support/chromium";
import { REPO_DIR, WEB_DIR } from "../support/paths";
import { startStaticServer } from "../support/static-server";

export const HOME_TABS_DIST = path.join(REPO_DIR, "build", "web-e2e", "home-tabs");

export async function buildHomeTabsPage(): Promise<string> {
  await build({
    root: path.join(WEB_DIR, "e2e", "home-tabs"),
    configFile: false,
    plugins: [react()],
    logLevel: "warn",
    base: "/",
    publicDir: path.join(WEB_DIR, "public"),
    build: { outDir: HOME_TABS_DIST, emptyOutDir: true },
  });
  return HOME_TABS_DIST;
}

// One Chromium and one server of the home-tabs page for a test file.
export function homeTabsSession() {
  const session: {
    browser?: import("playwright-core").Browser;
    server?: import("../support/static-server").StaticServer;
  } = {};
  beforeAll(async () => {
    const [browser, dist] = await Promise.all([launchChromium(), buildHomeTabsPage()]);
    session.browser = browser;
    session.server = await startStaticServer(dist);
  });
  afterAll(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session as {
    browser: import("playwright-core").Browser;
    server: import("../support/static-server").StaticServer;
  };
}
