// Builds the home-tabs test page once per test file.
import path from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { REPO_DIR, WEB_DIR } from "../support/paths";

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
