// Builds the page once for the whole page-test run.
import { build } from "vite";
import { PAGE_DIST, WEB_DIR } from "./paths";

export default async function setup() {
  await build({
    root: WEB_DIR,
    configFile: `${WEB_DIR}/vite.config.ts`,
    logLevel: "warn",
    build: { outDir: PAGE_DIST, emptyOutDir: true },
  });
}
