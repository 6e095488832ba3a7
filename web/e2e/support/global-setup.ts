// Builds the page once for the whole page-test run.
import { build } from "vite";
import { PAGE_DIST, WEB_DIR } from "./paths";

export default async function setup() {
  // The test runner's NODE_ENV would give the libraries' development builds;
  // the pages under test are the ones the program ships.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  // A web editor address, so the page offers the Studio hand-off.
  process.env.VITE_HALVEX_STUDIO_URL ??= "https://studio.example/";
  try {
    await buildPage();
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
}

async function buildPage() {
  await build({
    root: WEB_DIR,
    mode: "production",
    configFile: `${WEB_DIR}/vite.config.ts`,
    logLevel: "warn",
    build: { outDir: PAGE_DIST, emptyOutDir: true },
  });
}
